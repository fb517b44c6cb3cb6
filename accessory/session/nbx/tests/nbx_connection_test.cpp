// The IPC client wrapper against a real listener in this process.

#include "accessory/session/nbx/nbx_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using accessory::ACPNBXConnection;
using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

Value request(const char *type) {
    Value v = Value::dictionary();
    v.set("requestType", type);
    return v;
}

// A service that records what it receives, answers requests with "answer",
// and remembers its peers so a test can drop them.
class Service {
  public:
    explicit Service(const std::string &name) {
        listener_ = ipc::Listener::create(name, queue_);
        if (!listener_) return;
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                if (ipc::isErrorEvent(m)) return;
                Value reply = ipc::createReply(m);
                if (!reply.isNull()) {
                    reply.set("answer", m.get("requestType") ? *m.get("requestType") : Value());
                    if (auto peer = weak.lock()) peer->send(reply);
                }
                std::lock_guard lock(mutex_);
                received_.push_back(m.get("requestType") ? m.get("requestType")->stringValue() : "");
                got_.signal();
            });
            e.peer->activate();
            std::lock_guard lock(mutex_);
            peers_.push_back(e.peer);
        });
        listener_->activate();
    }
    ~Service() { stop(); }
    void stop() {
        if (listener_) listener_->cancel();
        {
            std::lock_guard lock(mutex_);
            for (auto &p : peers_) p->cancel();
            peers_.clear();
        }
        queue_->sync([] {});  // a delivery under way ends before this object does
    }
    void sendToPeers(const Value &m) {
        std::lock_guard lock(mutex_);
        for (auto &p : peers_) p->send(m);
    }
    bool waitReceived() { return got_.wait(5s); }
    bool valid() const { return listener_ != nullptr; }
    size_t peerCount() {
        std::lock_guard lock(mutex_);
        return peers_.size();
    }

  private:
    std::shared_ptr<Queue> queue_ = Queue::createSerial("com.ovrin.test.nbx.service");
    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<std::string> received_;
    Semaphore got_{0};
};

class NBXConnectionTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(NBXConnectionTest, MissingNamesGiveNothing) {
    EXPECT_EQ(ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.test.nbx", ""), nullptr);
    EXPECT_EQ(ACPNBXConnection::createWithServiceNameQueueName("", "com.ovrin.test.q"), nullptr);
    EXPECT_EQ(ACPNBXConnection::createWithNBXConnectionQueueName(nullptr, "com.ovrin.test.q"), nullptr);
}

TEST_F(NBXConnectionTest, MessagesFlowBothWaysAndANewMessageClosureTakesOver) {
    Service service("com.ovrin.test.nbx");
    ASSERT_TRUE(service.valid());
    auto c = ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.test.nbx", "com.ovrin.test.nbx.client");
    ASSERT_NE(c, nullptr);

    Semaphore first(0), second(0);
    std::atomic<int> firstCalls{0};
    c->setMessageBlock([&](const Value &m, const std::shared_ptr<ipc::Connection> &conn) {
        EXPECT_EQ(conn, c->connection());
        EXPECT_EQ(m.get("requestType")->stringValue(), "hello");
        ++firstCalls;
        first.signal();
    });
    c->sendMessage(request("ping"));
    ASSERT_TRUE(service.waitReceived());
    service.sendToPeers(request("hello"));
    ASSERT_TRUE(first.wait(5s));

    c->setMessageBlock([&](const Value &, const std::shared_ptr<ipc::Connection> &) { second.signal(); });
    service.sendToPeers(request("hello"));
    ASSERT_TRUE(second.wait(5s));
    EXPECT_EQ(firstCalls.load(), 1);

    // Replies: asynchronous on the reply queue, and synchronous on this thread.
    auto replyQueue = Queue::createSerial("com.ovrin.test.nbx.reply");
    c->setReplyQueue(replyQueue);
    EXPECT_EQ(c->copyReplyQueue(), replyQueue);
    Semaphore replied(0);
    c->sendMessageWithReply(request("async"), [&](const Value &reply) {
        EXPECT_TRUE(replyQueue->isCurrent());
        EXPECT_EQ(reply.get("answer")->stringValue(), "async");
        replied.signal();
    });
    ASSERT_TRUE(replied.wait(5s));
    std::string answer;
    c->sendSynchronousMessageWithReply(request("sync"),
                                       [&](const Value &reply) { answer = reply.get("answer")->stringValue(); });
    EXPECT_EQ(answer, "sync");
    c->setMessageBlock(nullptr);  // it refers to this scope
}

TEST_F(NBXConnectionTest, InterruptionCallsTheDisconnectClosureOnceAndStaysValid) {
    Service service("com.ovrin.test.nbx");
    ASSERT_TRUE(service.valid());
    auto c = ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.test.nbx", "com.ovrin.test.nbx.client");
    ASSERT_NE(c, nullptr);
    std::atomic<int> disconnects{0};
    Semaphore disconnected(0);
    c->setDisconnectBlock([&] {
        ++disconnects;
        disconnected.signal();
    });
    EXPECT_TRUE(static_cast<bool>(c->disconnectBlock()));
    c->sendMessage(request("ping"));
    ASSERT_TRUE(service.waitReceived());
    service.stop();
    ASSERT_TRUE(disconnected.wait(5s));
    EXPECT_FALSE(disconnected.wait(100ms));
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_TRUE(c->isValid());
    c->setDisconnectBlock(nullptr);
}

TEST_F(NBXConnectionTest, AfterInvalidationNothingIsSentAndTheSynchronousClosureIsNotCalled) {
    // No listener: the first connect is refused and the connection is over.
    auto c = ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.test.nbx.none", "com.ovrin.test.nbx.client");
    ASSERT_NE(c, nullptr);
    Semaphore disconnected(0);
    c->setDisconnectBlock([&] { disconnected.signal(); });
    c->sendMessage(request("ping"));
    ASSERT_TRUE(disconnected.wait(5s));
    EXPECT_FALSE(c->isValid());

    bool called = false;
    c->sendSynchronousMessageWithReply(request("sync"), [&](const Value &) { called = true; });
    bool asyncCalled = false;
    c->sendMessageWithReply(request("async"), [&](const Value &) { asyncCalled = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(asyncCalled);
}

TEST_F(NBXConnectionTest, OnANonUIDeviceALostConnectionIsNeverActedOn) {
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    Value facts = Value::dictionary();
    facts.set("DeviceClass", accessory::kACPNBXNonUIDeviceClass);
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Binary));
    auto c = ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.test.nbx.none", "com.ovrin.test.nbx.client");
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->retryInvalidConnections());
    std::atomic<bool> called{false};
    c->setDisconnectBlock([&] { called = true; });
    c->sendMessage(request("ping"));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !c->isValid(); }));
    c->sendMessage(request("ping"));  // dropped
    EXPECT_FALSE(called.load());
}

}  // namespace
