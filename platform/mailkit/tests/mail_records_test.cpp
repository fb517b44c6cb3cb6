// The mail service's records as dictionaries, and its store file at start.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/mailkit/mail_daemon.h"
#include "platform/mailkit/mail_wire.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace mk = platform::mailkit;
using platform::Value;

// The good record the tests start from. Fields not set here keep their defaults and are still
// written to the dictionary.
Value message() {
    mk::TMKMessage m;
    m.messageId = "m1";
    m.from = "ann@example.com";
    m.subject = "The plan";
    m.to = {"me@example.com"};
    m.cc = {"bo@example.com"};
    m.dateReceived = 1.5;
    m.status = mk::kTMKMessageStateUnread | mk::kTMKMessageDeletionStateTrashed;
    return mk::messageToValue(m);
}

TEST(MailRecordsTest, RecordsReadBackAsWrittenAndEntriesOfAnotherTypeRefuseTheWholeRecord) {
    auto m = mk::messageFromValue(message());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cc, std::vector<std::string>{"bo@example.com"});
    // Unread is 1 and trashed is 512, so both bits together read back as 513.
    EXPECT_EQ(m->status, 513u);
    // Comparing whole dictionaries also covers the fields that message() left at their defaults.
    EXPECT_EQ(mk::messageToValue(*m), message());

    // Each row spoils one entry of an otherwise good message, so a refusal can only come from that
    // entry. The empty identifier has the right type and fails for being empty; the cc row is a
    // proper list with a number inside.
    const struct {
        const char *key;
        Value value;
    } bad[] = {
        {"messageId", Value("")},          {"messageId", Value(int64_t(1))}, {"to", Value("me@example.com")},
        {"cc", Value(Value::Array{Value(int64_t(2))})}, {"status", Value(int64_t(-1))}, {"dateSent", Value("today")},
    };
    for (const auto &b : bad) {
        Value v = message();
        v.set(b.key, b.value);
        EXPECT_FALSE(mk::messageFromValue(v)) << b.key << " " << b.value.description();
    }
    // The first entry is good, so this shows that one bad entry refuses the whole list.
    EXPECT_FALSE(mk::messagesFromValue(Value(Value::Array{message(), Value("no record")})));

    mk::TMKMessageContent content;
    content.messageId = "m1";
    content.textData = mk::archiveMessageText("Body");
    Value c = mk::contentToValue(content);
    ASSERT_TRUE(mk::contentFromValue(c));
    EXPECT_EQ(*mk::unarchiveMessageText(mk::contentFromValue(c)->textData), "Body");
    // Replaces the bytes with a string in a record that was just accepted, leaving the type as the
    // only reason for refusal.
    c.set("textData", Value("not data"));
    EXPECT_FALSE(mk::contentFromValue(c));
    EXPECT_FALSE(mk::accountFromValue(Value::dictionary()));  // no identifier
}

TEST(MailRecordsTest, AStoreThatDoesNotReadIsKeptAsideAndANewOneBegun) {
    corvel::testing::TempRoot root;
    const std::string path = platform::paths::resolve(mk::kMailStoreFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the server starts and reads it.
    std::ofstream(path) << "not a property list";
    mk::MailServer server;
    // The unreadable file was moved and not copied, and starting up alone writes no new store in
    // its place.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(corvel::testing::readFile(path + ".unreadable"), "not a property list");
}

// The mail service on a listener of its own, with an empty store, this
// process entitled as its client and its control; it stops with the object.
struct ServedMail {
    // The process identifier in the name keeps test runs going on at the same time from claiming
    // the same service.
    explicit ServedMail(const std::string &name) : service(name + "." + std::to_string(::getpid())) {
        std::error_code ec;
        // The entitlement policy is keyed by executable path, so the test needs the path of its
        // own binary.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        entitled = corvel::testing::writeEntitlementPolicy(
            corvel::testing::processTempRoot(),
            {{self, {{mk::kMailClientEntitlement, Value(true)}, {mk::kMailControlEntitlement, Value(true)}}}});
        // Must come before the server is made, because its constructor reads the store and would
        // pick up messages left by an earlier test.
        std::filesystem::remove_all(platform::paths::resolve(mk::kMailStoreFile), ec);
        server = std::make_shared<mk::MailServer>();
        listener = platform::ipc::Listener::create(service, queue, &error);
        // Leaves peers null and the reason in error; tests must assert on listener before they go
        // on.
        if (!listener) return;
        // The handler holds its own reference to the server, so the server lives as long as the
        // handler may be called.
        peers = platform::ipc::PeerSet::serve(*listener, queue, [server = server](const auto &peer, const Value &m) {
            server->handle(peer, m);
        });
        // Activated last, once the handler that serves peers is in place.
        listener->activate();
    }
    // Either pointer may be null after an early return from the constructor. The listener is
    // cancelled first so that no new peer arrives while the present ones are ended.
    ~ServedMail() {
        if (listener) listener->cancel();
        if (peers) peers->end();
    }
    const std::string service;
    // Declared ahead of the server, listener and peers, so it is ready when the constructor's body
    // uses it and is destroyed after them.
    const std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("test.maild");
    bool entitled = false;
    platform::Error error;
    std::shared_ptr<mk::MailServer> server;
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<platform::ipc::PeerSet> peers;
};

// A subscriber hears of what changed in the mailbox, and of nothing else:
// a status sent for a message already deleted changes nothing.
TEST(MailServerTest, ASubscriberHearsNoUpdateOfADeletedMessage) {
    ServedMail mail("com.ovrin.test.maild");
    ASSERT_TRUE(mail.entitled);
    ASSERT_TRUE(mail.listener) << mail.error.description();
    const std::string &service = mail.service;
    platform::Error error;

    // The connection's handler may still run after it is cancelled.
    struct Events {
        std::mutex m;
        std::vector<Value> seen;
    };
    // Shared with the event handler, which keeps it alive if it runs after the test has returned;
    // the two references below are only shorthand for the test's own body.
    auto heard = std::make_shared<Events>();
    std::mutex &m = heard->m;
    std::vector<Value> &events = heard->seen;
    auto c = platform::ipc::Connection::createForService(service, nullptr, &error);
    ASSERT_TRUE(c) << error.description();
    c->setEventHandler([heard](const Value &event) {
        std::lock_guard<std::mutex> g(heard->m);
        heard->seen.push_back(event);
    });
    c->activate();
    // Waits for each reply before the next request goes out, which fixes the order in which the
    // server sees the changes.
    auto ask = [&](Value request) {
        Value reply = c->sendWithReplySync(request, std::chrono::seconds(30));
        EXPECT_TRUE(reply.get("ok") && reply.get("ok")->boolValue()) << reply.description();
    };
    auto op = [](const char *name, Value::Dictionary fields) {
        fields["op"] = Value(name);
        return Value(std::move(fields));
    };
    Value m2 = message();
    m2.set("messageId", "m2");
    // Added before the subscription, so no "added" event is expected for m1.
    ask(op("add", {{"message", message()}}));
    ask(op("subscribe", {}));
    ask(op("deleteMessage", {{"id", Value("m1")}}));
    // From here m1 is gone: this status and the deletion after it are both answered with ok, yet
    // neither may produce an event.
    ask(op("updateStatus", {{"messages", Value(Value::Array{message()})}}));
    ask(op("delete", {{"messages", Value(Value::Array{message()})}}));
    // Serves as an end mark: a stray event from the two requests before it would come ahead of
    // this "added" and show up in the list.
    ask(op("add", {{"message", m2}}));
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard<std::mutex> g(m);
        return !events.empty() && events.back().get("event") && events.back().get("event")->stringValue() == "added";
    }));
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> told;
    // An event without a name becomes "?", so it fails the comparison and is not dereferenced.
    for (const Value &e : events) told.push_back(e.get("event") ? e.get("event")->stringValue() : "?");
    EXPECT_EQ(told, (std::vector<std::string>{"deleted", "added"}));
    c->cancel();
}

}  // namespace

// A change the store cannot take (a full disk, here a folder where the
// store file goes) is refused and undone: the tool is not told it was kept
// when a restart would lose it.
TEST(MailServerTest, AChangeTheStoreCannotTakeIsRefusedAndUndone) {
    ServedMail mail("com.ovrin.test.maild.full");
    ASSERT_TRUE(mail.entitled);
    ASSERT_TRUE(mail.listener) << mail.error.description();
    const std::string &service = mail.service;
    const std::string store = platform::paths::resolve(mk::kMailStoreFile);
    std::error_code ec;
    platform::Error error;
    auto c = platform::ipc::Connection::createForService(service, nullptr, &error);
    ASSERT_TRUE(c) << error.description();
    c->setEventHandler([](const Value &) {});
    c->activate();
    // Unlike the helper in the test above, this returns the reply unchecked, since most requests
    // here are meant to fail.
    auto ask = [&](const char *name, Value::Dictionary fields) {
        fields["op"] = Value(name);
        return c->sendWithReplySync(Value(std::move(fields)), std::chrono::seconds(30));
    };
    auto ok = [](const Value &reply) { return reply.get("ok") && reply.get("ok")->boolValue(); };

    ASSERT_TRUE(ok(ask("add", {{"message", message()}})));
    ASSERT_TRUE(ok(ask("content", {{"id", Value("m1")}, {"text", Value("First body")}})));
    // The store file cannot be replaced from here on.
    std::filesystem::remove(store, ec);
    // A folder with something in it cannot be replaced by a file, so every later write of the
    // store fails.
    std::filesystem::create_directories(store + "/held", ec);

    Value m2 = message();
    m2.set("messageId", "m2");
    // Covers the requests of both the control and the clients. Each would leave a visible trace if
    // kept: a second message, another body, a status of 8 or 0, or a deletion.
    const struct {
        const char *op;
        Value::Dictionary fields;
    } refused[] = {
        {"add", {{"message", m2}}},
        {"content", {{"id", Value("m1")}, {"text", Value("Second body")}}},
        {"update", {{"id", Value("m1")}, {"status", Value(uint64_t(8))}}},
        {"deleteMessage", {{"id", Value("m1")}}},
        {"updateStatus", {{"messages", Value(Value::Array{[] {
             Value v = message();
             v.set("status", Value(uint64_t(0)));
             return v;
         }()})}}},
        {"delete", {{"messages", Value(Value::Array{message()})}}},
    };
    // All the requests go to one server, so the checks after the loop see anything that any of
    // them failed to undo.
    for (const auto &r : refused) {
        Value reply = ask(r.op, r.fields);
        EXPECT_FALSE(ok(reply)) << r.op << " " << reply.description();
        // A reply without an error entry compares as an empty string and so fails too.
        EXPECT_EQ(reply.get("error") ? reply.get("error")->stringValue() : "", "the mail store cannot be written")
            << r.op;
    }
    // What is served is what the store holds.
    EXPECT_FALSE(ask("message", {{"id", Value("m2")}}).get("message"));
    Value shown = ask("show", {{"id", Value("m1")}});
    ASSERT_TRUE(shown.get("message")) << shown.description();
    // Still 513, neither the 8 nor the 0 that the refused requests carried.
    EXPECT_EQ(shown.get("message")->get("status")->uintValue(), message().get("status")->uintValue());
    // Neither form of deletion may have left its mark on m1.
    EXPECT_FALSE(shown.get("deleted")->boolValue());
    Value read = ask("message", {{"id", Value("m1")}});
    ASSERT_TRUE(read.get("content")) << read.description();
    auto content = mk::contentFromValue(*read.get("content"));
    ASSERT_TRUE(content);
    // Compared as optionals, so a body that does not unarchive fails the check and is not
    // dereferenced.
    EXPECT_EQ(mk::unarchiveMessageText(content->textData), std::optional<std::string>("First body"));

    // Takes the folder away again, with what it holds, so the store path is free for whatever runs
    // next.
    std::filesystem::remove_all(store, ec);
    c->cancel();
}
