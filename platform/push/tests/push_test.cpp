// The push service in process: ports owned by one connection, topics and
// tokens, messages only to owners on their enabled topics, claiming a port
// only with the connection entitlement and sending only with the control
// entitlement.

#include "platform/push/push.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/dispatch/backlog.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/refusal_log.h"
#include "platform/log/log.h"
#include "platform/push/push_service.h"
#include "tests/support/test_support.h"

namespace platform::push {
namespace {

using corvel::testing::waitUntil;
using namespace std::chrono_literals;

struct Recorder : PushConnectionDelegate {
    std::mutex mutex;
    std::vector<std::string> topics;
    std::vector<Bytes> tokens;
    std::optional<Bytes> publicToken;
    void connectionDidReceivePublicToken(PushConnection &, const Bytes &token) override {
        std::lock_guard lock(mutex);
        publicToken = token;
    }
    void connectionDidReceiveTokenForTopicIdentifier(PushConnection &, const Bytes &token, const std::string &topic,
                                                     const std::string &) override {
        std::lock_guard lock(mutex);
        tokens.push_back(token);
        topics.push_back("token:" + topic);
    }
    void connectionDidReceiveIncomingMessage(PushConnection &, const IncomingMessage &message) override {
        std::lock_guard lock(mutex);
        topics.push_back(message.topic);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return topics.size();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return topics;
    }
};

class PushTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{self, Value::Dictionary{{kPushConnectionEntitlement, Value(mayConnect())},
                                             {kPushControlEntitlement, Value(entitled())}}}}));
        Error error;
        listener = ipc::Listener::create(kPushServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error.description();
        service = PushService::create(listener);
        listener->activate();
    }
    void TearDown() override {
        for (auto &c : connections) c->shutdown();
        service->cancel();
    }
    virtual bool entitled() const { return true; }
    virtual bool mayConnect() const { return true; }
    std::shared_ptr<PushConnection> connect(const std::shared_ptr<Recorder> &recorder, const char *port,
                                            std::vector<std::string> topics) {
        auto c = PushConnection::create(kEnvironmentProduction, port, nullptr);
        EXPECT_TRUE(c);
        c->setDelegate(recorder);
        c->setEnabledTopics(topics);
        connections.push_back(c);
        return c;
    }
    // Sending after a round trip on each connection makes sure the service
    // has their topics: a token request is answered in order.
    void settle(const std::shared_ptr<PushConnection> &c, const std::shared_ptr<Recorder> &r) {
        size_t before = r->count();
        c->requestTokenForTopicIdentifier("settle", "");
        ASSERT_TRUE(waitUntil([&] { return r->count() > before; }));
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<PushService> service;
    std::vector<std::shared_ptr<PushConnection>> connections;
};

TEST_F(PushTest, OwnersHearTheirEnabledTopicsOnly) {
    auto owner = std::make_shared<Recorder>();
    auto intruder = std::make_shared<Recorder>();
    auto other = std::make_shared<Recorder>();
    auto a = connect(owner, "com.example.port", {"topic.a"});
    settle(a, owner);
    auto b = connect(intruder, "com.example.port", {"topic.a", "topic.b"});
    auto c = connect(other, "com.example.other", {"topic.b"});
    settle(c, other);
    {
        std::lock_guard lock(owner->mutex);
        ASSERT_TRUE(owner->publicToken);
        EXPECT_EQ(owner->publicToken->size(), 32u);
    }

    Error error;
    EXPECT_EQ(sendMessage("topic.a", {{"k", Value(1)}}, &error), 1) << error.description();
    EXPECT_EQ(sendMessage("topic.b", {}, &error), 1);
    EXPECT_EQ(sendMessage("topic.none", {}, &error), 0);
    ASSERT_TRUE(waitUntil([&] { return owner->count() == 2 && other->count() == 2; }));
    EXPECT_EQ(owner->seen(), (std::vector<std::string>{"token:settle", "topic.a"}));
    EXPECT_EQ(other->seen(), (std::vector<std::string>{"token:settle", "topic.b"}));
    EXPECT_EQ(intruder->count(), 0u) << "a taken port gives its claimant nothing";

    // Tokens stay the same per topic and differ between topics.
    a->requestTokenForTopicIdentifier("t1", "");
    a->requestTokenForTopicIdentifier("t1", "x");
    a->requestTokenForTopicIdentifier("t2", "");
    ASSERT_TRUE(waitUntil([&] { return owner->count() == 5; }));
    std::lock_guard lock(owner->mutex);
    EXPECT_EQ(owner->tokens[1], owner->tokens[2]);
    EXPECT_NE(owner->tokens[1], owner->tokens[3]);
}

// A send without a topic is refused, even to a connection that enabled the
// empty one.
TEST_F(PushTest, ASendNamesItsTopic) {
    auto owner = std::make_shared<Recorder>();
    auto a = connect(owner, "com.example.port", {"", "t"});
    settle(a, owner);
    Error error;
    EXPECT_FALSE(sendMessage("", {{"k", Value(1)}}, &error));
    EXPECT_NE(error.localizedDescription().find("no topic named"), std::string::npos) << error.description();
    EXPECT_EQ(sendMessage("t", {}, &error), 1) << error.description();
    ASSERT_TRUE(waitUntil([&] { return owner->count() == 2; }));
    EXPECT_EQ(owner->seen(), (std::vector<std::string>{"token:settle", "t"}));
}

TEST_F(PushTest, APortFreedByItsOwnerCanBeClaimed) {
    auto first = std::make_shared<Recorder>();
    auto a = connect(first, "com.example.port", {"t"});
    settle(a, first);
    a->shutdown();
    auto second = std::make_shared<Recorder>();
    std::shared_ptr<PushConnection> b;
    // The service hears of the first's end asynchronously: claim until it lets go.
    ASSERT_TRUE(waitUntil([&] {
        b = connect(second, "com.example.port", {"t"});
        size_t before = second->count();
        b->requestTokenForTopicIdentifier("probe", "");
        return waitUntil([&] { return second->count() > before; }, std::chrono::milliseconds(200));
    }));
    Error error;
    EXPECT_EQ(sendMessage("t", {}, &error), 1);
    ASSERT_TRUE(waitUntil([&] { return second->seen().back() == "t"; }));
    EXPECT_EQ(first->count(), 1u);
}

TEST_F(PushTest, TokensOfOnePortAreNeverAnotherPortsTokens) {
    // Port and topic names may hold any character: none of them makes one
    // port's token another's.
    auto victim = std::make_shared<Recorder>();
    auto a = connect(victim, "com.example.app#t", {});
    settle(a, victim);
    auto other = std::make_shared<Recorder>();
    auto b = connect(other, "com.example.app", {});
    settle(b, other);
    b->requestTokenForTopicIdentifier("t", "");
    b->requestTokenForTopicIdentifier("t#settle", "");
    ASSERT_TRUE(waitUntil([&] { return other->count() == 3; }));
    a->requestTokenForTopicIdentifier("settle", "");
    ASSERT_TRUE(waitUntil([&] { return victim->count() == 2; }));
    std::lock_guard victimLock(victim->mutex);
    std::lock_guard otherLock(other->mutex);
    ASSERT_TRUE(victim->publicToken && other->publicToken);
    std::vector<Bytes> victims{*victim->publicToken, victim->tokens[0], victim->tokens[1]};
    std::vector<Bytes> others{*other->publicToken, other->tokens[0], other->tokens[1], other->tokens[2]};
    for (const auto &mine : victims)
        for (const auto &theirs : others) EXPECT_NE(mine, theirs);
}

// Hears the public token in line with the rest.
struct InOrder : Recorder {
    void connectionDidReceivePublicToken(PushConnection &c, const Bytes &token) override {
        Recorder::connectionDidReceivePublicToken(c, token);
        std::lock_guard lock(mutex);
        topics.push_back("public");
    }
};

// What came before the delegate reaches it before what comes after, even an
// event already waiting on the connection's queue as the delegate is set.
TEST_F(PushTest, ALateDelegateHearsEventsInTheOrderTheyCame) {
    auto queue = dispatch::Queue::createSerial("test.push.connection");
    auto recorder = std::make_shared<InOrder>();
    // Work on the connection's queue waits behind this block: what it waits for is there.
    auto waitBehind = [&queue] {
        return waitUntil([&queue] { return dispatch::hasWaitingBlocks(*queue); });
    };
    std::shared_ptr<PushConnection> c;
    bool seen = false;
    queue->sync([&] {
        // The public token, as the port is claimed, finds no delegate and is held.
        c = PushConnection::create(kEnvironmentProduction, "com.example.port", queue);
        seen = waitBehind();
        queue->async([&] {
            c->requestTokenForTopicIdentifier("later", "");
            seen = seen && waitBehind();
            c->setDelegate(recorder);
        });
    });
    const bool heard = waitUntil([&] { return recorder->count() == 2; });
    queue->sync([] {});  // the block above is done with this frame
    ASSERT_TRUE(c);
    connections.push_back(c);
    ASSERT_TRUE(seen && heard);
    EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"public", "token:later"}));
}

class UnentitledPushTest : public PushTest {
    bool entitled() const override { return false; }
};

TEST_F(UnentitledPushTest, SendingNeedsTheControlEntitlement) {
    auto owner = std::make_shared<Recorder>();
    auto a = connect(owner, "com.example.port", {"t"});
    settle(a, owner);
    Error error;
    EXPECT_FALSE(sendMessage("t", {}, &error));
    EXPECT_NE(error.localizedDescription().find("not entitled"), std::string::npos);
    EXPECT_EQ(owner->count(), 1u);
}

class UnentitledPortPushTest : public PushTest {
    // The refusal's log line is awaited: what earlier cases of this process
    // had logged must not have used up its allowance.
    void SetUp() override {
        ipc::RefusalLog::shared().setPolicy(ipc::RefusalLog::Policy{});
        PushTest::SetUp();
    }
    bool mayConnect() const override { return false; }
};

TEST_F(UnentitledPortPushTest, AProcessWithoutTheConnectionEntitlementClaimsNoPortAndHearsNothing) {
    platform::log::MemorySink log;
    auto listener = std::make_shared<Recorder>();
    connect(listener, "com.example.port", {"t"});
    ASSERT_TRUE(waitUntil([&] { return log.contains("Refused port com.example.port"); }));
    Error error;
    EXPECT_EQ(sendMessage("t", {}, &error), 0) << error.description();
    std::lock_guard lock(listener->mutex);
    EXPECT_FALSE(listener->publicToken);
    EXPECT_TRUE(listener->topics.empty());
}

// The daemon's send verb takes key=value words: a word without "=" or with
// nothing before it is bad use, told before the service is asked.
TEST(PushToolTest, AValueWithoutAKeyIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/tool.out";
    const std::vector<std::string> cases[] = {
        {"send", "topic", "=2"}, {"send", "topic", "k=1", "="}, {"send", "topic", "novalue"}};
    for (const auto &words : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        auto p = corvel::testing::ChildProcess::startWithOutputIn(out, PUSHD_PATH, words);
        auto rc = p.wait(20s);
        ASSERT_TRUE(rc && WIFEXITED(*rc));
        EXPECT_EQ(WEXITSTATUS(*rc), 2);
        EXPECT_EQ(corvel::testing::readFile(out), "corvel-pushd: " + words.back() +
                                                      " is not key=value\nusage: corvel-pushd send <topic> [key=value ...]\n");
    }
}

TEST(PushEventTest, MalformedEventsAreDropped) {
    EXPECT_FALSE(parsePushEvent(Value(1)));
    EXPECT_FALSE(parsePushEvent(Value(Value::Dictionary{{"event", Value("token")}, {"token", Value("text")}})));
    EXPECT_FALSE(parsePushEvent(Value(Value::Dictionary{{"event", Value("message")}})));
    EXPECT_FALSE(parsePushEvent(Value(Value::Dictionary{{"event", Value("other")}})));
    auto message = parsePushEvent(Value(Value::Dictionary{{"event", Value("message")}, {"topic", Value("t")},
                                                          {"userInfo", Value(3)}}));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->topic, "t");
    EXPECT_TRUE(message->userInfo.empty());
}

}  // namespace
}  // namespace platform::push
