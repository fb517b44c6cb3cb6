// The relay in process, its clients raw IPC connections speaking the wire
// as the platform's distributed centres do.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/notify/registrar.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "system/services/globalnoticed/client_of_local_note_server.h"
#include "system/services/globalnoticed/globalnoticed.h"
#include "system/services/globalnoticed/message_description.h"
#include "system/services/globalnoticed/qfdnnbx_connection.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace ipc = platform::ipc;
namespace notify = platform::notify;

constexpr const char *kService = "com.ovrin.globalnoticed.test";
// Option bits of a registration. A post uses the same key with other meanings: there 1 is
// DeliverImmediately and 2 is PostToAllSessions.
constexpr uint64_t kImmediate = 1, kDrop = 2, kCoalesce = 4, kHold = 8;

// The version becomes 1 only if extra does not set one, so a test can ask for version 2. The
// method overwrites whatever extra holds under that key.
Value request(const char *method, Value::Dictionary extra = {}) {
    Value m(std::move(extra));
    m.set(notify::kDistributedKeyMethod, method);
    if (!m.get(notify::kDistributedKeyVersion)) m.set(notify::kDistributedKeyVersion, uint64_t(1));
    return m;
}

// A null name or object leaves the key out, which registers for any name or any object.
// observerClient() finds the relay's client by the "raw-client" given here.
Value registration(uint64_t token, const char *name, uint64_t options, const char *object = nullptr) {
    Value m = request("register", {{"token", token}, {"options", options}, {"pn", "raw-client"}});
    if (name) m.set("name", name);
    if (object) m.set("object", object);
    return m;
}

// Defaults to any object and no options, so a test spells out only what it varies. Without a
// userinfo in extra the key stays absent.
Value post(const char *name, Value::Dictionary extra = {}) {
    Value m = request("post", std::move(extra));
    m.set("name", name);
    if (!m.get("object")) m.set("object", notify::kNotificationAnyObject);
    if (!m.get("options")) m.set("options", uint64_t(0));
    return m;
}

// One client process's connection, as the platform speaks it.
class RawClient {
  public:
    RawClient() : state_(std::make_shared<State>()) {
        queue_ = platform::dispatch::Queue::createSerial("com.ovrin.globalnoticed.test.client");
        conn_ = ipc::Connection::createForService(kService, queue_);
        // The handler captures the state and not the client, so an event still under way when the
        // client is destroyed finds its mutex and list alive.
        auto state = state_;
        conn_->setEventHandler([state](const Value &event) {
            // Keeps errors out of the list, so that tests can compare it with the expected
            // deliveries one by one.
            if (ipc::isErrorEvent(event)) return;
            std::lock_guard lock(state->mutex);
            state->received.push_back(event);
            state->changed.notify_all();
        });
        conn_->activate();
    }
    ~RawClient() { conn_->cancel(); }

    void send(const Value &m) { conn_->send(m); }
    // Once acknowledged, what the message did is done: the relay handles
    // one client's messages in order, the acknowledged probe after it.
    void sendHandled(Value m) {
        m.set(notify::kNeedsAcknowledgementKey, true);
        EXPECT_FALSE(ipc::isErrorEvent(conn_->sendWithReplySync(m, 20s)));
        // The relay replies before it handles a message, so the first reply proves only that m was
        // received. This ping is taken up after m, so its reply shows that m is through.
        Value ping = request("ping", {{notify::kNeedsAcknowledgementKey, true}});
        EXPECT_FALSE(ipc::isErrorEvent(conn_->sendWithReplySync(ping, 20s)));
    }
    // Every delivery up to and including the first of the name; the ones
    // before it are returned, all are taken.
    std::vector<Value> takeUntil(const std::string &name) {
        std::unique_lock lock(state_->mutex);
        std::vector<Value> before;
        const bool seen = state_->changed.wait_for(lock, 20s, [&] {
            for (const Value &m : state_->received)
                if (m.get("name") && m.get("name")->stringValue() == name) return true;
            return false;
        });
        EXPECT_TRUE(seen) << "no delivery of " << name;
        // Messages behind the named one stay for the next call. After a timeout the loop empties
        // the list, with the failure already recorded above.
        while (!state_->received.empty()) {
            Value m = std::move(state_->received.front());
            state_->received.erase(state_->received.begin());
            if (m.get("name") && m.get("name")->stringValue() == name) break;
            before.push_back(std::move(m));
        }
        return before;
    }
    // Returns a copy and takes nothing, so a second call counts the earlier messages again. The
    // result can be longer than count, and shorter after a timeout, since EXPECT_TRUE does not
    // stop the test.
    std::vector<Value> waitFor(size_t count) {
        std::unique_lock lock(state_->mutex);
        EXPECT_TRUE(state_->changed.wait_for(lock, 20s, [&] { return state_->received.size() >= count; }));
        return state_->received;
    }
    pid_t relayPid() const { return conn_->peer().pid(); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Value> received;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> conn_;
};

// A message without user info, without "i" or with an "i" that is no integer gives -1, so it shows
// up as a mismatch instead of vanishing from the list.
std::vector<int64_t> numbers(const std::vector<Value> &messages) {
    std::vector<int64_t> out;
    for (const Value &m : messages) {
        const Value *info = m.get("userinfo");
        const Value *i = info ? info->get("i") : nullptr;
        out.push_back(i ? i->asInt().value_or(-1) : -1);
    }
    return out;
}

class GlobalNoticedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        server_ = sys::startGlobalNoticeServer(kService);
        ASSERT_TRUE(server_->isListening());
    }
    void TearDown() override {
        // The server holds a reference to itself, so dropping server_ alone would leave it
        // listening under the name that the next test wants.
        server_->invalidate();
        platform::log::setStderrEnabled(true);
    }
    // The relay's object for the one raw client that registered.
    std::shared_ptr<sys::ClientOfLocalNoteServer> observerClient() {
        std::shared_ptr<sys::ClientOfLocalNoteServer> found;
        // Polls, because a client has the name "raw-client" only once its registration has been
        // handled.
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            // The list is in the order of connecting and the last match wins. A test that makes a
            // new observer per round so gets the current one, even if the previous round's client
            // has not been removed yet.
            for (const auto &c : server_->allClients())
                if (c->processName() == "raw-client") found = c;
            return found != nullptr;
        }, 20s));
        return found;
    }
    // Reads the count on the client's own queue, behind whatever is already waiting there. Calling
    // this from that queue would deadlock.
    size_t held(const std::shared_ptr<sys::ClientOfLocalNoteServer> &client) {
        size_t n = 0;
        client->dispatchQueue()->sync([&] { n = client->heldMessageCount(); });
        return n;
    }

    // Declared before server_, so it is set up before the server starts and destroyed after
    // server_ is released.
    corvel::testing::TempRoot root_;
    std::shared_ptr<sys::_QFDNNBXServer> server_;
};

TEST_F(GlobalNoticedTest, ASuspendedClientHoldsCoalescesOrDropsByItsRegistration) {
    struct Case {
        uint64_t options;
        size_t held;
        std::vector<int64_t> received;  // by the time it has unsuspended
    };
    // Posts 1 to 5 arrive while the observer is suspended. Coalesce keeps one message, the latest,
    // so 1 is held and 5 is received; Hold keeps all five; Drop and no option keep none. Immediate
    // also holds none, but because the five have already been sent.
    const Case cases[] = {
        {kCoalesce, 1, {5}},
        {kHold, 5, {1, 2, 3, 4, 5}},
        {kDrop, 0, {}},
        {0, 0, {}},
        {kImmediate, 0, {1, 2, 3, 4, 5}},  // sent while suspended
        {kCoalesce | kDrop, 1, {5}},       // only Drop alone drops
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        RawClient observer, poster;
        observer.sendHandled(registration(1, "n", c.options));
        // "mark" is a fence. It is posted after the unsuspend, so whatever came for "n" lies
        // before it, and an empty list for Drop is shown without waiting for a timeout.
        observer.sendHandled(registration(2, "mark", kHold));
        observer.sendHandled(request("suspend"));
        auto client = observerClient();
        ASSERT_TRUE(client);
        // Each post is handled before the next one is sent, so the order 1 to 5 is certain, and
        // with it that 5 is the one Coalesce keeps.
        for (int64_t i = 1; i <= 5; ++i) poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", i}}}}));
        // The posts reached the observer's queue before its probe.
        observer.sendHandled(request("ping"));
        EXPECT_EQ(held(client), c.held);
        observer.sendHandled(request("unsuspend"));
        EXPECT_EQ(held(client), 0u);
        poster.sendHandled(post("mark"));
        EXPECT_EQ(numbers(observer.takeUntil("mark")), c.received);
    }
}

TEST_F(GlobalNoticedTest, AnImmediatePostSendsTheHeldQueueFirstInOrder) {
    RawClient observer, poster;
    observer.sendHandled(registration(1, "n", kHold));
    observer.sendHandled(request("suspend"));
    for (int64_t i = 1; i <= 3; ++i) poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", i}}}}));
    // Option 1 sends this post although the observer is suspended. The three held ones must leave
    // first, so the observer sees 1, 2, 3, 4 and not 4 ahead of the rest.
    poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", 4}}}, {"options", uint64_t(1)}}));
    auto got = observer.waitFor(4);
    EXPECT_EQ(numbers(got), (std::vector<int64_t>{1, 2, 3, 4}));
    // got[0] below needs at least one element. The comparison is exact, so a delivery that also
    // carried the post's options would fail it.
    ASSERT_FALSE(got.empty());
    // The delivery carries exactly the registration's token and the post.
    EXPECT_EQ(got[0], Value(Value::Dictionary{{"method", "post_token"},
                                              {"version", uint64_t(1)},
                                              {"token", uint64_t(1)},
                                              {"name", "n"},
                                              {"object", notify::kNotificationAnyObject},
                                              {"userinfo", Value::Dictionary{{"i", 1}}}}));
}

TEST_F(GlobalNoticedTest, TheFiveHundredthHeldMessageSendsTheWholeQueue) {
    RawClient observer, poster;
    observer.sendHandled(registration(1, "n", kHold));
    observer.sendHandled(request("suspend"));
    auto client = observerClient();
    ASSERT_TRUE(client);
    // Sent without acknowledgement, so two fences follow: the poster's ping shows that the relay
    // has taken the posts, the observer's that its own queue is through with them.
    for (int64_t i = 1; i < 500; ++i) poster.send(post("n", {{"userinfo", Value::Dictionary{{"i", i}}}}));
    poster.sendHandled(request("ping"));
    observer.sendHandled(request("ping"));
    // One below the limit, so nothing has gone out. Post 500 then sends the whole queue, itself
    // included, and leaves 0 held although the observer is still suspended.
    EXPECT_EQ(held(client), 499u);
    poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", 500}}}}));
    auto got = observer.waitFor(500);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(numbers(got).front(), 1);
    EXPECT_EQ(numbers(got).back(), 500);
    EXPECT_EQ(held(client), 0u);
}

TEST_F(GlobalNoticedTest, MalformedOrUnknownRequestsChangeNothing) {
    RawClient observer, poster;
    observer.sendHandled(registration(1, "n", kHold));
    Value v2 = registration(3, "n", kHold);
    v2.set("version", uint64_t(2));
    // If the relay obeyed this suspend, the Hold registration would keep the good post at the end
    // and waitFor(1) would time out.
    Value suspend2 = request("suspend", {{"version", uint64_t(2)}});
    Value noVersion = registration(4, "n", kHold);
    // request() fills in a missing version, so it has to be taken out afterwards.
    noVersion.remove("version");
    Value tokenText = registration(5, "n", kHold);
    // Here and in the next message the key is right but the type of its value is wrong: text for a
    // token, a number for a name.
    tokenText.set("token", "5");
    Value nameNumber = registration(6, "n", kHold);
    nameNumber.set("name", 6);
    // sendHandled() works for these too, as the acknowledgement goes out before the contents are
    // looked at. The unregister requests name an unknown token, text in place of a token, or no
    // array at all, and must leave token 1 registered.
    for (const Value &m : {v2, suspend2, noVersion, tokenText, nameNumber, request("post_all"), request("explode"),
                           Value(Value::Dictionary{{"version", uint64_t(1)}}), request("unregister"),
                           request("unregister", {{"tokens", Value::Array{Value(uint64_t(77)), Value("x")}}}),
                           request("unregister", {{"tokens", "1"}})})
        observer.sendHandled(m);
    // A post without an object, or one of version 2, reaches nobody.
    Value noObject = post("n");
    noObject.remove("object");
    Value postV2 = post("n", {{"userinfo", Value::Dictionary{{"i", 9}}}});
    postV2.set("version", uint64_t(2));
    poster.sendHandled(noObject);
    poster.sendHandled(postV2);
    // Goes last on the same connection, so a refused post that got through would arrive ahead of
    // it and show as -1 for the one without user info or as 9 for version 2.
    poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", 1}}}}));
    auto got = observer.waitFor(1);
    EXPECT_EQ(numbers(got), std::vector<int64_t>{1});  // once: token 1 alone, not suspended
    EXPECT_EQ(got[0].get("token")->uintValue(), 1u);
}

TEST_F(GlobalNoticedTest, EveryMatchingRegistrationGetsItsOwnDelivery) {
    RawClient observer, poster;
    observer.sendHandled(registration(1, "n", kHold));
    observer.sendHandled(registration(2, nullptr, kHold, "o"));  // any name, one object
    observer.sendHandled(registration(3, "n", kHold, "other"));
    observer.sendHandled(registration(4, "m", kHold));
    // Matches token 1, which asks for no particular object, and token 2, which asks for no
    // particular name. Token 3 wants another object and token 4 another name, so two deliveries
    // are expected, in the order of registration.
    poster.sendHandled(post("n", {{"object", "o"}}));
    // Only token 2 can bring this one, through its object, so it marks the end without a
    // registration of its own.
    poster.sendHandled(post("end", {{"object", "o"}}));
    auto before = observer.takeUntil("end");
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].get("token")->uintValue(), 1u);
    EXPECT_EQ(before[1].get("token")->uintValue(), 2u);
    EXPECT_EQ(before[1].get("object")->stringValue(), "o");
    // A post without user info must be delivered without the key, not with an empty value.
    EXPECT_EQ(before[0].get("userinfo"), nullptr);
    // Unregistered, a token hears no more; the others still do.
    observer.sendHandled(request("unregister", {{"tokens", Value::Array{Value(uint64_t(1))}}}));
    poster.sendHandled(post("n", {{"object", "o"}}));
    poster.sendHandled(post("end", {{"object", "o"}}));
    // With token 1 gone, the same post now gives one delivery, the one for token 2.
    before = observer.takeUntil("end");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].get("token")->uintValue(), 2u);
}

TEST_F(GlobalNoticedTest, PostsSentAtOnceByManyClientsReachEveryObserverEachPostersInOrder) {
    constexpr int kPosters = 3, kObservers = 3, kPosts = 200;
    std::vector<std::unique_ptr<RawClient>> observers(kObservers), posters(kPosters);
    for (auto &o : observers) {
        o = std::make_unique<RawClient>();
        // Without a name and an object it hears everything, so each observer should get 3 times
        // 200, or 600, deliveries.
        o->sendHandled(registration(1, nullptr, kHold));
    }
    for (auto &p : posters) p = std::make_unique<RawClient>();
    // Unacknowledged, the posters' messages meet on the relay's queue.
    for (int i = 0; i < kPosts; ++i)
        for (int p = 0; p < kPosters; ++p)
            posters[p]->send(post(("p" + std::to_string(p)).c_str(), {{"userinfo", Value::Dictionary{{"i", int64_t(i)}}}}));
    for (auto &o : observers) {
        // The posters may be interleaved in any way. The loop below picks out one poster's
        // messages at a time and expects 0 to 199 in order, so a lost, doubled or swapped post
        // fails.
        const std::vector<Value> got = o->waitFor(kPosters * kPosts);
        ASSERT_EQ(got.size(), size_t(kPosters * kPosts));
        for (int p = 0; p < kPosters; ++p) {
            std::vector<Value> mine;
            for (const Value &m : got)
                if (m.get("name")->stringValue() == "p" + std::to_string(p)) mine.push_back(m);
            std::vector<int64_t> expected(kPosts);
            for (int i = 0; i < kPosts; ++i) expected[i] = i;
            EXPECT_EQ(numbers(mine), expected) << "poster " << p;
        }
    }
}

TEST_F(GlobalNoticedTest, ASandboxedClientCannotRegisterForEverythingNorPostUserInfoWhenDenied) {
    // Every connection of this process is the one sandboxed executable, allowed nothing.
    platform::Value::Dictionary policy{
        {std::filesystem::canonical("/proc/self/exe").string(), Value::Dictionary{{"sandboxed", true}}}};
    // The server is already running from SetUp(), but neither client has connected yet, so the
    // policy is in place before the relay has to judge them.
    const std::string policyPath = platform::paths::resolve(platform::sandbox::kSandboxPolicyFile);
    std::filesystem::create_directories(std::filesystem::path(policyPath).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(policyPath,
                                                     Value(policy), platform::plist::Format::Xml));
    RawClient observer, poster;
    // Tokens 1 and 2 both ask for everything, one by leaving out name and object, the other by
    // giving the two "any" constants. If either were accepted, more than one delivery would come
    // before "end".
    observer.sendHandled(registration(1, nullptr, kHold));
    observer.sendHandled(request("register", {{"token", uint64_t(2)},
                                              {"options", kHold},
                                              {"name", notify::kNotificationAnyName},
                                              {"object", notify::kNotificationAnyObject}}));
    // Registrations for a particular name are still allowed under the policy, and tokens 3 and 4
    // show it.
    observer.sendHandled(registration(3, "n", kHold));
    observer.sendHandled(registration(4, "end", kHold));
    auto client = observerClient();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->registerAllForbidden());
    EXPECT_TRUE(client->postingForbidden());
    // This post is refused for its user info, while the next one, the same without it, passes. Of
    // the two, token 3 therefore gets one.
    poster.sendHandled(post("n", {{"userinfo", Value::Dictionary{{"i", 1}}}}));
    poster.sendHandled(post("n"));
    poster.sendHandled(post("end"));
    auto before = observer.takeUntil("end");
    ASSERT_EQ(before.size(), 1u);  // token 3, the post without user info
    EXPECT_EQ(before[0].get("token")->uintValue(), 3u);
    EXPECT_EQ(before[0].get("userinfo"), nullptr);
}

TEST_F(GlobalNoticedTest, TheDumpShowsRegistrationsHeldMessagesAndRefusals) {
    platform::log::MemorySink sink;
    platform::log::setDebugEnabled(true);
    RawClient observer, poster;
    observer.sendHandled(registration(7, "n", kHold, "o"));
    observer.sendHandled(request("suspend"));
    poster.sendHandled(post("n", {{"object", "o"}}));
    // Makes sure the post has reached the observer's queue, so that the count below and the dump
    // find it held.
    observer.sendHandled(request("ping"));
    EXPECT_EQ(held(observerClient()), 1u);
    ASSERT_EQ(server_->allClients().size(), 2u);
    sys::writeDiagnosticDump(*server_);
    platform::log::setDebugEnabled(false);
    // The relay and both clients run in this process, so each client is listed with the same pid.
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(sink.contains("Registrations: <raw-client (" + pid + ") alive>"));
    EXPECT_TRUE(sink.contains("Registrations: <(unknown) (" + pid + ") alive>"));  // the poster never registered
    // The 8 is Hold, printed as a number and not by name.
    EXPECT_TRUE(sink.contains("    name: n object: o token: 7 options: 8"));
    EXPECT_TRUE(sink.contains("    Message Queue: "));
    // No sandbox policy is written in this test, so the dump must report no refusal.
    EXPECT_FALSE(sink.contains("Forbidden"));
}

TEST_F(GlobalNoticedTest, AClientsRegistrationsAndHeldBytesAreBounded) {
    RawClient observer, poster;
    // Goes five past the limit. If the limit were 10, tokens 1 to 15 would be sent and 11 to 15
    // refused. The registration after the loop is one more over the limit, and its acknowledged
    // ping shows that the unacknowledged ones have been handled.
    for (uint64_t token = 1; token <= sys::ClientOfLocalNoteServer::kMaxRegistrations + 5; ++token)
        observer.send(registration(token, "filler", kHold));
    observer.sendHandled(registration(0, "n", kHold));
    auto client = observerClient();
    ASSERT_TRUE(client);
    size_t registrations = 0;
    // Read on the client's queue, as held() does for the message count.
    client->dispatchQueue()->sync([&] { registrations = client->registrationCount(); });
    EXPECT_EQ(registrations, sys::ClientOfLocalNoteServer::kMaxRegistrations);

    // Large held posts are sent once they reach the byte bound, well before 500.
    RawClient heavy;
    // A fresh client is needed, since observer has no room left for another registration.
    heavy.sendHandled(registration(1, "big", kHold));
    heavy.sendHandled(request("suspend"));
    const size_t each = 1024 * 1024;
    // Each post carries 1 MiB of data. If the bound were 8 MiB, count would be 8, and the eighth
    // post would bring the queue to the bound.
    const size_t count = sys::ClientOfLocalNoteServer::kMaxHeldBytes / each;
    for (size_t i = 1; i <= count; ++i)
        poster.sendHandled(post("big", {{"userinfo", Value::Dictionary{{"i", int64_t(i)}, {"d", platform::Bytes(each)}}}}));
    // heavy is not unsuspended, so its deliveries can come only from reaching the byte bound. The
    // post that reaches it must be among them, which the check of the last number shows.
    auto got = heavy.waitFor(count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(numbers(got).back(), int64_t(count));
}

TEST_F(GlobalNoticedTest, TheConnectionWrapperSpeaksToAServiceByName) {
    // An empty name gives null before a connection is made.
    EXPECT_FALSE(sys::_QFDNNBXConnection::createWithServiceNamePrivileged("", false));
    auto wrapper = sys::_QFDNNBXConnection::createWithServiceNamePrivileged(kService, true);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->flavor(), sys::_QFDNNBXConnection::kFlavorService);
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Value> messages;
        std::vector<int64_t> numbers;
        bool invalid = false;
    };
    // Shared with both handlers, so one that still runs when the test body ends does not touch a
    // destroyed mutex.
    auto seen = std::make_shared<Seen>();
    // Has to come before start(), as setHandleMessage() asserts that the wrapper has not been
    // started.
    wrapper->setHandleMessage([seen](const Value &m, int64_t n) {
        std::lock_guard lock(seen->mutex);
        seen->messages.push_back(m);
        seen->numbers.push_back(n);
        seen->changed.notify_all();
    });
    wrapper->addInvalidationHandler([seen] {
        std::lock_guard lock(seen->mutex);
        seen->invalid = true;
        seen->changed.notify_all();
    });
    wrapper->start();
    Value reg = registration(5, "w", kHold);
    wrapper->sendMessageWaitForAck(reg, true);
    EXPECT_EQ(reg.get(notify::kNeedsAcknowledgementKey), nullptr);  // taken out again
    RawClient poster;
    poster.sendHandled(post("w"));
    {
        std::unique_lock lock(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(lock, 20s, [&] { return !seen->messages.empty(); }));
        EXPECT_EQ(seen->messages[0].get("token")->uintValue(), 5u);
        // At least 1 and not exactly 1, because the wrapper numbers its events, and an error event
        // ahead of this message would have used up a number.
        EXPECT_GE(seen->numbers[0], 1);
    }
    // The handler runs later, from the invalid event on the wrapper's queue, hence the wait. The
    // same event makes the wrapper let go of itself, so without this call it would not be freed.
    wrapper->invalidate();
    std::unique_lock lock(seen->mutex);
    EXPECT_TRUE(seen->changed.wait_for(lock, 20s, [&] { return seen->invalid; }));
}

TEST(GlobalNoticedDescriptionTest, MessagesAreDescribedOnOneLine) {
    struct Case {
        Value message;
        std::string text;
    };
    // The method decides how options are read: 3 on a post gives both names and 2 only the second,
    // while 4 on a registration is Coalesce. The 16 names no registration option, so its text is
    // empty and two spaces are left before the token; a post_token without options looks the same.
    const Case cases[] = {
        {post("n", {{"object", "o"}, {"options", uint64_t(3)}}), "[ post v1 'n' 'o' DeliverImmediately|PostToAllSessions ]"},
        {post("n", {{"object", "o"}, {"options", uint64_t(2)}}), "[ post v1 'n' 'o' PostToAllSessions ]"},
        {registration(9, "n", kCoalesce, "o"), "[ register v1 'n' 'o' Coalesce 9 ]"},
        {registration(9, "n", 16, "o"), "[ register v1 'n' 'o'  9 ]"},
        {request("post_token", {{"name", "n"}, {"object", "o"}, {"token", uint64_t(4)}}),
         "[ post_token v1 'n' 'o'  4 ]"},
        {request("unsuspend"), "[ unsuspend v1 ]"},
        {request("ping", {{"version", uint64_t(2)}}), "[ ping v2 ]"},
    };
    for (const Case &c : cases) EXPECT_EQ(sys::messageDescription(c.message), c.text);
    // A dictionary without a method must still give some text; the test leaves open which.
    EXPECT_NE(sys::messageDescription(Value(Value::Dictionary{{"x", 1}})), "");
}

}  // namespace
