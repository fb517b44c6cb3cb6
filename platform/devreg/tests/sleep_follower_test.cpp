// The wake-aware timers following the registry's sleep, against a daemon
// running in this process. A program of its own: the registry's sleep posts
// start a notification relay for the case's data root that outlives the
// case, and a later case of the same process waiting for power
// notifications then heard none.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/power.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/system_sleep.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using corvel::testing::waitUntil;

class SleepFollowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all;
        for (const char *e : {kNVRAMWriteEntitlement, kModifyEntitlement, kRebootEntitlement, kPublishEntitlement,
                              kControlEntitlement})
            all[e] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}));
        Error error;
        daemon = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon) << error.description();
    }
    void TearDown() override {
        if (daemon) daemon->cancel();
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<server::Daemon> daemon;
};

TEST_F(SleepFollowerTest, WakeAwareTimersFollowTheRegistrysSleepAndAWakingOneWakesIt) {
    auto follower = TimerSleepFollower::create();
    ASSERT_TRUE(follower);
    Value slept = control::requestSleep(false, 5.0);
    ASSERT_EQ(slept.get("status")->intValue(), kIOReturnSuccess) << slept.description();
    ASSERT_TRUE(waitUntil([] { return dispatch::isSystemAsleep(); }));

    std::atomic<int> fired{0};
    dispatch::PersistentTimer timer(0, "test-deadline", [&] { ++fired; });
    timer.scheduleInQueue(dispatch::Queue::createSerial("wake-timer"));
    ASSERT_TRUE(waitUntil([&] { return fired == 1 && !dispatch::isSystemAsleep(); }));
    // Awake again: the registry takes a new sleep, which the follower also answers.
    Value again = control::requestSleep(false, 5.0);
    ASSERT_EQ(again.get("status")->intValue(), kIOReturnSuccess) << again.description();
    EXPECT_EQ(again.get("acknowledged")->size(), 1u);
    ASSERT_EQ(control::requestWake().get("status")->intValue(), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([] { return !dispatch::isSystemAsleep(); }));
    follower.reset();
    EXPECT_EQ(control::requestSleep(false, 5.0).get("acknowledged")->size(), 0u) << "gone with the follower";
    control::requestWake();
}

}  // namespace
