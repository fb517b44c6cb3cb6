// The paired-device registry's client against a registry service played
// here, answering as the test asks.

#include "platform/pairing/paired_device_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/notify/center.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
namespace p = platform::relay::protocol;
namespace pairing = platform::pairing;

// A registry service whose every reply carries only what the test gives it;
// with early, that event goes first and the reply a while after it.
class FakeRegistry {
  public:
    explicit FakeRegistry(Value::Dictionary reply, Value early = Value())
        : reply_(std::move(reply)), early_(std::move(early)) {
        listener_ = ipc::Listener::create(platform::relay::kRegistryServiceName, queue_);
        if (!listener_) return;
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            {
                std::lock_guard lock(mutex_);
                peers_.push_back(e.peer);
            }
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([answer = reply_, early = early_, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                if (early.isDictionary()) {
                    peer->send(early);
                    // Time for the client's queue to take the event first.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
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
    Value early_;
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

namespace {

// An event told as the subscription is answered can reach the client before
// the answer does: the answer's snapshot, older, does not undo it.
TEST(PairedDeviceRegistryTest, ASnapshotToldBeforeTheSubscriptionsAnswerIsKept) {
    corvel::testing::TempRoot root;
    Value older = Value::dictionary();
    older.set(p::kStatus, Value(int64_t{pairing::TRStatusIdle}));
    Value newer = Value::dictionary();
    newer.set(p::kStatus, Value(int64_t{pairing::TRStatusPairing}));
    Value event = Value::dictionary();
    event.set(p::kEvent, "com.ovrin.test.registry-changed");
    event.set(p::kSnapshot, newer);
    FakeRegistry service({{p::kOk, Value(true)}, {p::kSnapshot, older}}, event);
    ASSERT_TRUE(service);
    auto registry = pairing::TRPairedDeviceRegistry::create();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return registry->status() == pairing::TRStatusPairing; }))
        << "the subscription's older answer was applied over the event";
}

}  // namespace

namespace {

// A registry that restarts forgets what it did (an advertising, say) and
// tells no event of it: the client, following it again, tells what changed
// as those events would have, so the setup app advertises again.
TEST(PairedDeviceRegistryTest, ARestartedRegistrysChangedStateIsToldAsItsEvents) {
    corvel::testing::TempRoot root;
    Value pairingState = Value::dictionary();
    pairingState.set(p::kStatus, Value(int64_t{pairing::TRStatusPairing}));
    pairingState.set(p::kCompatibilityState, Value(int64_t{pairing::TRCompatibilityStateCheck}));
    auto before = std::make_unique<FakeRegistry>(Value::Dictionary{{p::kOk, Value(true)}, {p::kSnapshot, pairingState}});
    ASSERT_TRUE(*before);
    // What the client told, held apart from this case's frame, which a
    // failed assertion leaves early.
    struct Told {
        std::mutex m;
        std::vector<std::pair<std::string, Value>> list;
    };
    auto told = std::make_shared<Told>();
    int owner = 0;
    auto &center = platform::notify::Center::defaultCenter();
    struct Unobserve {
        int *owner;
        ~Unobserve() { platform::notify::Center::defaultCenter().removeObservers(owner); }
    } unobserve{&owner};
    const auto queue = platform::dispatch::Queue::createSerial("test.told");
    for (const char *name : {pairing::TRPairedDeviceRegistryStatusDidChangeNotification,
                             pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification})
        center.addObserver(name, nullptr, queue,
                           [told, name = std::string(name)](const platform::notify::Notification &n) {
                               std::lock_guard lock(told->m);
                               told->list.emplace_back(name, n.userInfo);
                           },
                           &owner);
    auto registry = pairing::TRPairedDeviceRegistry::create();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry->status() == pairing::TRStatusPairing; }));
    {
        std::lock_guard lock(told->m);
        EXPECT_TRUE(told->list.empty()) << "the first subscription is no change";
    }

    before.reset();
    Value idle = Value::dictionary();
    idle.set(p::kStatus, Value(int64_t{pairing::TRStatusIdle}));
    FakeRegistry after({{p::kOk, Value(true)}, {p::kSnapshot, idle}});
    ASSERT_TRUE(after);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return registry->status() == pairing::TRStatusIdle; }));
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(told->m);
        return told->list.size() == 2;
    }));
    std::lock_guard lock(told->m);
    ASSERT_EQ(told->list.size(), 2u);
    EXPECT_EQ(told->list[0].first, pairing::TRPairedDeviceRegistryStatusDidChangeNotification);
    EXPECT_EQ(told->list[1].first, pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification);
    const Value *state = told->list[1].second.get(pairing::TRPairedDeviceRegistryCompatibilityStateKey);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->intValue(), pairing::TRCompatibilityStateInvalid);
}

}  // namespace
