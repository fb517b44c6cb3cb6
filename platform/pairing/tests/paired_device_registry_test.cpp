// The paired-device registry's client against a registry service played
// here, answering as the test asks.

#include "platform/pairing/paired_device_registry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
namespace p = platform::relay::protocol;
namespace pairing = platform::pairing;

// A registry service whose every reply carries only what the test gives it.
class FakeRegistry {
  public:
    explicit FakeRegistry(Value::Dictionary reply) : reply_(std::move(reply)) {
        listener_ = ipc::Listener::create(platform::relay::kRegistryServiceName, queue_);
        if (!listener_) return;
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            {
                std::lock_guard lock(mutex_);
                peers_.push_back(e.peer);
            }
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([answer = reply_, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                Value reply = ipc::createReply(m);
                for (const auto &[k, v] : answer) reply.set(k, v);
                peer->send(reply);
            });
            e.peer->activate();
        });
        listener_->activate();
    }
    ~FakeRegistry() {
        if (listener_) listener_->cancel();
        std::lock_guard lock(mutex_);
        for (auto &peer : peers_) peer->cancel();
    }
    explicit operator bool() const { return listener_ != nullptr; }
    void sendToAll(const Value &event) {
        std::lock_guard lock(mutex_);
        for (auto &peer : peers_) peer->send(event);
    }

  private:
    Value::Dictionary reply_;
    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("test.registry");
    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
};

TEST(PairedDeviceRegistryTest, AnAcceptedSubscriptionWithoutASnapshotListsNothingAndLaterSnapshotsCount) {
    corvel::testing::TempRoot root;
    FakeRegistry service({{p::kOk, Value(true)}});
    ASSERT_TRUE(service);
    auto registry = pairing::TRPairedDeviceRegistry::create();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->getPairedDevices().empty());
    EXPECT_EQ(registry->status(), pairing::TRStatusUnknown);

    Value entry = Value::dictionary();
    entry.set(p::kId, "watch-1");
    Value snapshot = Value::dictionary();
    snapshot.set(p::kDevices, Value(Value::Array{entry}));
    Value event = Value::dictionary();
    event.set(p::kEvent, "com.ovrin.test.registry-changed");
    event.set(p::kSnapshot, snapshot);
    service.sendToAll(event);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry->getPairedDevices().size() == 1; }));
    EXPECT_EQ(registry->getPairedDevices()[0]->identifier(), "watch-1");
}

}  // namespace

namespace {

// A registry made before its service runs (the relay starting after its
// client, or restarting) follows it once it comes: the subscription is
// asked again until it is answered.
TEST(PairedDeviceRegistryTest, ARegistryMadeBeforeItsServiceFollowsItOnceItComes) {
    corvel::testing::TempRoot root;
    auto registry = pairing::TRPairedDeviceRegistry::create();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->getPairedDevices().empty());

    Value entry = Value::dictionary();
    entry.set(p::kId, "watch-2");
    Value snapshot = Value::dictionary();
    snapshot.set(p::kDevices, Value(Value::Array{entry}));
    FakeRegistry service({{p::kOk, Value(true)}, {p::kSnapshot, snapshot}});
    ASSERT_TRUE(service);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry->getPairedDevices().size() == 1; }));
    EXPECT_EQ(registry->getPairedDevices()[0]->identifier(), "watch-2");
}

}  // namespace
