// homesilod's lock-state queue against corvel-keystored as a real process:
// suspended while the key store reports the device locked, resumed at
// unlock, once per change however many times the lock status is posted.

#include <atomic>

#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "software/containers/daemon.h"
#include "tests/e2e/keystore/key_store_process.h"

namespace {

namespace ks = platform::keystore;
using corvel::testing::waitUntil;

class LockStateE2E : public keystore_e2e::KeyStoreProcessTest {
  protected:
    void SetUp() override {
        KeyStoreProcessTest::SetUp();
        ks::CallOutput out;
        ASSERT_EQ(call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1),
                                                ks::Argument::bytes(keystore_e2e::bytesOf("135790"))},
                       &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        software::HSMLockState::shared().reset();
        // As the daemon registers, on a queue of the test's own.
        ASSERT_EQ(platform::notify::registerDispatch(ks::kLockStatusNotification, &token_, queue_,
                                                     [this](int) {
                                                         software::protclassd_notification_callback();
                                                         ++deliveries_;
                                                     }),
                  0u);
        software::protclassd_notification_callback();
    }
    void TearDown() override {
        platform::notify::cancel(token_);
        software::HSMLockState::shared().reset();
        KeyStoreProcessTest::TearDown();
    }
    // Posts the status n times and waits until every post was handled.
    void postAndWait(int n) {
        const int want = deliveries_.load() + n;
        for (int i = 0; i < n; ++i) platform::notify::post(ks::kLockStatusNotification);
        ASSERT_TRUE(waitUntil([&] { return deliveries_.load() >= want; }));
    }

    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("lockstate.test");
    int token_ = -1;
    std::atomic<int> deliveries_{0};
};

TEST_F(LockStateE2E, SuspendedWhileLockedResumedAtUnlockOncePerChange) {
    auto &state = software::HSMLockState::shared();
    EXPECT_EQ(state.lastLockState(), 0);
    ASSERT_EQ(call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] { return state.lastLockState() == 1; }));
    postAndWait(3);
    EXPECT_EQ(state.suspensions(), 1u);
    std::atomic<bool> ran{false};
    state.queue()->async([&] { ran = true; });
    postAndWait(1);
    EXPECT_FALSE(ran.load());  // protection changes wait while locked
    ASSERT_EQ(call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(keystore_e2e::bytesOf("135790"))}),
              ks::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    postAndWait(3);
    EXPECT_EQ(state.resumptions(), 1u);
    EXPECT_EQ(state.suspensions(), 1u);
    EXPECT_EQ(state.lastLockState(), 0);
}

}  // namespace
