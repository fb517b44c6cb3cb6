// The update services' shared IPC: dispatch by prefix and entitlement,
// marshalled errors, reply reading and the logging routine.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "software/update/update_ipc.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
using corvel::testing::waitUntil;

// The listener and the client both use this name, so each test talks to itself over a real
// connection.
constexpr const char *kService = "com.ovrin.test.update-ipc";

// Runs server and client in one process. A request goes from the client to the peer's handler and
// on to dispatch_update_command, which picks a table entry and calls answer. The reply returns to
// the client's handler, which appends it to the inbox where roundTrip waits for it.
class UpdateDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // Three kinds of grant for the dispatcher to tell apart: boolean true, the string "true"
        // and boolean false. allow-absent is left out on purpose, and only the first kind lets a
        // command through.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self,
                     {{"allow-bool", Value(true)}, {"allow-string", Value("true")}, {"allow-false", Value(false)}}}}));
        // The handlers share what they use, never the fixture: a message can
        // still be on its way when the test ends.
        auto table = std::make_shared<const std::vector<UpdateCommand>>(std::vector<UpdateCommand>{
            {"Ping", answer, "allow-bool"},
            {"Str", answer, "allow-string"},
            {"False", answer, "allow-false"},
            {"Absent", answer, "allow-absent"},
            {"Open", answer, nullptr},
        });
        listener_ = platform::ipc::Listener::create(kService, nullptr);
        ASSERT_TRUE(listener_);
        listener_->setEventHandler([table](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            // The peer owns its handler, so a strong pointer captured in it would keep the peer
            // alive for good. The handler takes a strong one only while it handles a message.
            std::weak_ptr<Connection> weak = event.peer;
            event.peer->setEventHandler([table, weak](const Value &message) {
                auto peer = weak.lock();
                if (peer && message.isDictionary()) dispatch_update_command(peer, message, table->data(), table->size());
            });
            // Activated after its handler is set, so that no message arrives without one. The
            // listener and the client below follow the same order.
            event.peer->activate();
        });
        listener_->activate();
        client_ = Connection::createForService(kService, nullptr);
        // The handler holds its own share of the inbox, so a late reply still has somewhere to go
        // after the fixture is destroyed.
        client_->setEventHandler([inbox = inbox_](const Value &event) {
            // Connection errors, such as the one that may follow a cancel, are not replies and
            // must not shift the positions roundTrip counts on.
            if (!event.isDictionary() || platform::ipc::isErrorEvent(event)) return;
            std::lock_guard lock(inbox->mutex);
            inbox->received.push_back(event);
        });
        client_->activate();
    }
    void TearDown() override {
        client_->cancel();
        listener_->cancel();
    }

    // Answers with the command it was given and the parameters it saw.
    static void answer(const std::shared_ptr<Connection> &connection, const Value &request, const Value &parameters) {
        Value results(Value::Dictionary{{"Command", *request.get("Command")}, {"Parameters", parameters}});
        send_update_results(connection, &request, &results);
    }

    // Notes how many replies there are, sends, then waits for the one at that position. This pairs
    // request and reply only while one answered request is under way at a time. If no reply
    // arrives in time, the expectation fails and a null Value is returned.
    Value roundTrip(Value request) {
        size_t before;
        {
            // The lock is given up before sending, since the client's handler needs the same mutex
            // to store the reply.
            std::lock_guard lock(inbox_->mutex);
            before = inbox_->received.size();
        }
        EXPECT_TRUE(client_->send(request));
        Value got;
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(inbox_->mutex);
            if (inbox_->received.size() <= before) return false;
            got = inbox_->received[before];
            return true;
        }));
        return got;
    }

    corvel::testing::TempRoot root_;
    struct Inbox {
        std::mutex mutex;
        std::vector<Value> received;
    };
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<Connection> client_;
};

// A table entry matches when its name is a prefix of the command: "PingAndMore" is served by
// "Ping" and still sees its full name, while "Pin" is shorter than any entry and is unknown. An
// entry with a null entitlement is open to all clients. Refusals travel back as marshalled errors,
// so the client sees the same domain, code and text.
TEST_F(UpdateDispatchTest, ChoosesByPrefixAndRefusesWithoutBooleanEntitlement) {
    struct Case {
        const char *command;
        const char *status;
        const char *text;  // the answer's command, or the error's description
    } cases[] = {
        {"Ping", "Complete", "Ping"},
        {"PingAndMore", "Complete", "PingAndMore"},
        {"Open", "Complete", "Open"},
        {"Str", "Error", "Client does not have entitlement allow-string"},
        {"False", "Error", "Client does not have entitlement allow-false"},
        {"AbsentX", "Error", "Client does not have entitlement allow-absent"},
        {"Pin", "Error", "Unknown command 'Pin'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const Value reply = roundTrip(Value(Value::Dictionary{{"Command", Value(c.command)}}));
        ASSERT_EQ(reply.get("IPCStatus")->stringValue(), c.status);
        if (std::string(c.status) == "Complete") {
            EXPECT_EQ(reply.get("Results")->get("Command")->stringValue(), c.text);
            // The request had no CommandParameters, and the handler is then given a null Value.
            EXPECT_TRUE(reply.get("Results")->get("Parameters")->isNull());
            continue;
        }
        auto error = unmarshal_update_error(*reply.get("ErrorInfo"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUpdateErrorDomain);
        EXPECT_EQ(error->code(), kUpdateErrorBadRequest);
        EXPECT_EQ(error->localizedDescription(), c.text);
    }
}

TEST_F(UpdateDispatchTest, HandsParametersAndDropsRequestsWithoutCommand) {
    // The command is a number, so the message is a dictionary and reaches the dispatcher but names
    // no command. It gets no reply, not even an error; one would arrive first and be taken for the
    // answer to the request below.
    EXPECT_TRUE(client_->send(Value(Value::Dictionary{{"Command", Value(7)}})));
    const Value reply = roundTrip(Value(Value::Dictionary{
        {"Command", Value("Open")}, {"CommandParameters", Value(Value::Dictionary{{"Size", Value(5)}})}}));
    // The first answer is to the second request: the first was dropped.
    EXPECT_EQ(reply.get("Results")->get("Command")->stringValue(), "Open");
    EXPECT_EQ(reply.get("Results")->get("Parameters")->get("Size")->intValue(), 5);
}

// Three errors inside one another, with codes 7, 2 and 12 from outside in, go through marshalling
// and back. The outer one also carries a target and an extra entry, which end up side by side in
// its user info.
TEST(UpdateErrorTest, NestedErrorsRoundTrip) {
    const Error inner = make_update_error("StavelErrorDomain", 12, nullptr, nullptr, nullptr, "inner %d", 1);
    const Error middle = make_update_error(platform::kPOSIXErrorDomain, 2, &inner, nullptr, nullptr, "middle");
    const Value target("2B200");
    const Value::Dictionary start{{"extra", Value(3)}};
    const Error outer = make_update_error(kUpdateErrorDomain, 7, &middle, &target, &start, "outer");
    EXPECT_EQ(outer.userInfo().at("extra"), Value(3));
    EXPECT_EQ(outer.userInfo().at(kTargetUpdateKey), target);

    auto marshalled = marshal_update_error(outer);
    ASSERT_TRUE(marshalled);
    EXPECT_EQ(marshalled->get("Code")->intValue(), 7);
    // The underlying error is itself marshalled into a dictionary, at every level, so the
    // innermost code can be reached by keys alone.
    const Value *nested = marshalled->get("UserInfo")->get(Error::kUnderlyingKey);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->get("Domain")->stringValue(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(nested->get("UserInfo")->get(Error::kUnderlyingKey)->get("Code")->intValue(), 12);

    auto back = unmarshal_update_error(*marshalled);
    ASSERT_TRUE(back);
    // Compares the whole error with the original, nested errors and user info included.
    EXPECT_EQ(*back, outer);
    EXPECT_EQ(back->underlying()->underlying()->localizedDescription(), "inner 1");
}

TEST(UpdateErrorTest, ErrorWithoutDetailsMarshalsWithoutUserInfo) {
    auto marshalled = marshal_update_error(Error("D", 4));
    ASSERT_TRUE(marshalled);
    EXPECT_FALSE(marshalled->contains("UserInfo"));
}

// Each value fails at a different check, and the logged text shows which one, since the caller
// only gets an empty result. A Code that is present but a string counts as not convertible, not as
// missing.
TEST(UpdateErrorTest, IncompleteMarshalledErrorsAreRefused) {
    // The sink is not emptied between cases, so the expected texts have to differ from one
    // another.
    platform::log::MemorySink sink;
    const Value info(Value::Dictionary{});
    struct Case {
        Value marshalled;
        const char *logged;
    } cases[] = {
        {Value("text"), "marshalled cferror is not a dictionary."},
        {Value(Value::Dictionary{{"Domain", Value("D")}, {"UserInfo", info}}), "missing code."},
        {Value(Value::Dictionary{{"Code", Value("1")}, {"Domain", Value("D")}, {"UserInfo", info}}),
         "code not convert cfnumber code to cfindex"},
        {Value(Value::Dictionary{{"Code", Value(1)}, {"UserInfo", info}}), "missing domain."},
        {Value(Value::Dictionary{{"Code", Value(1)}, {"Domain", Value("D")}}), "missing \"UserInfo\"."},
        {Value(Value::Dictionary{{"Code", Value(1)}, {"Domain", Value("D")}, {"UserInfo", Value(3)}}),
         "code not create mutable copy of userInfo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_FALSE(unmarshal_update_error(c.marshalled));
        EXPECT_TRUE(sink.contains(c.logged));
    }
}

// Complete fills the results and Callback fills the status, and both return true. Error returns
// false with the unmarshalled error. A reply that is null, has no status or has an unknown one
// also returns false, with an internal error made on the client's side.
TEST(UpdateReplyTest, ReadsEachStatus) {
    const Value marshalled = *marshal_update_error(Error::make("D", 5, "stalled"));
    Value results, status;
    std::optional<Error> error;

    EXPECT_TRUE(read_update_reply(Value(Value::Dictionary{{"IPCStatus", Value("Complete")}, {"Results", Value(9)}}),
                                  &results, &status, &error));
    EXPECT_EQ(results, Value(9));

    EXPECT_TRUE(read_update_reply(
        Value(Value::Dictionary{{"IPCStatus", Value("Callback")},
                                {"CallbackStatus", Value(Value::Dictionary{{"StallError", marshalled}})}}),
        &results, &status, &error));
    // The error inside the callback status stays marshalled; the reader hands it over and the
    // caller unpacks it.
    EXPECT_EQ(Error::fromValue(*status.get("StallError"))->code(), 5);

    EXPECT_FALSE(read_update_reply(Value(Value::Dictionary{{"IPCStatus", Value("Error")}, {"ErrorInfo", marshalled}}),
                                   &results, &status, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_FALSE(read_update_reply(Value(Value::Dictionary{{"IPCStatus", Value("Error")}}), &results, &status, &error));
    // The error still held code 5 from the call before, so being empty here shows that the call
    // clears it. A false result can therefore come without an error when the reply has no
    // ErrorInfo.
    EXPECT_FALSE(error);

    struct Case {
        Value reply;
        const char *text;
    } failures[] = {
        {Value(), "No reply from daemon"},
        {Value(Value::Dictionary{}), "No status key in reply from daemon"},
        {Value(Value::Dictionary{{"IPCStatus", Value("Later")}}), "Unexpected IPC status Later in reply hander"},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(read_update_reply(c.reply, &results, &status, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorInternal);
        EXPECT_EQ(error->localizedDescription(), c.text);
    }
}

// Each message is logged behind an eight-digit hex prefix and " : ". The first argument decides
// whether the finished line also goes to the copier.
TEST(UpdateLogTest, WritesThreadAndMessageAndCopiesWhenAsked) {
    platform::log::MemorySink sink;
    std::vector<std::string> copied;
    std::mutex m;
    // The copier refers to copied and m on this test's stack, so it has to be removed before they
    // go out of scope.
    set_update_log_copier([&](const std::string &line) {
        std::lock_guard lock(m);
        copied.push_back(line);
    });
    log_update_message(true, "hello %d\n", 42);
    log_update_message(false, "quiet\n");
    set_update_log_copier(nullptr);
    bool found = false;
    for (const auto &r : sink.records())
        if (r.subsystem == kUpdateLogSubsystem && r.category == "Info" && r.level == platform::log::Level::Info &&
            std::regex_search(r.message, std::regex("^[0-9a-f]{8} : hello 42")))
            found = true;
    EXPECT_TRUE(found);
    // Two messages were logged and one was copied: "quiet" was passed with false.
    ASSERT_EQ(copied.size(), 1u);
    // The whole line has to match, which shows that the copy keeps its final newline. The search
    // in the records above leaves the end of the message open.
    EXPECT_TRUE(std::regex_match(copied[0], std::regex("[0-9a-f]{8} : hello 42\n")));
}

}  // namespace
