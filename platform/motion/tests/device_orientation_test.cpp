// The device-orientation manager: changes played through the named
// notification reach subscribed managers on their queue, the blocking read
// gives the current one, and a stopped manager hears nothing more.

#include "platform/motion/device_orientation.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "tests/support/test_support.h"

namespace platform::motion {
namespace {

// Plays FaceUp, FaceUp again, Portrait, then FaceDown after the stop, and expects just the first
// and third to be heard.
TEST(DeviceOrientationTest, UpdatesGoToTheQueueUntilStopped) {
    corvel::testing::processTempRoot();
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
    // The orientation can outlast a test, so each starts from Unknown; otherwise a FaceUp left
    // behind would make the first play no change.
    ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationUnknown));
    auto queue = dispatch::Queue::createSerial("orientation test");
    std::mutex mutex;
    std::vector<int32_t> heard;
    // Locks because the handler appends on the queue's thread; -1 means nothing has been heard
    // yet.
    auto last = [&] {
        std::lock_guard lock(mutex);
        return heard.empty() ? -1 : heard.back();
    };
    {
        // The handler refers to mutex and heard, so the manager lives in an inner scope and is
        // gone before they are.
        CMDeviceOrientationManager manager;
        manager.startDeviceOrientationUpdatesToQueueWithHandler(queue, [&](const CMDeviceOrientation &o) {
            EXPECT_EQ(dispatch::Queue::current(), queue);
            std::lock_guard lock(mutex);
            heard.push_back(o.orientation());
        });
        ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationFaceUp));
        // Waiting here fixes the order: FaceUp is recorded before Portrait is played, which the
        // exact list at the end relies on.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return last() == CMDeviceOrientationFaceUp; }));
        ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationFaceUp));  // no change, no post
        ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationPortrait));
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return last() == CMDeviceOrientationPortrait; }));
        EXPECT_EQ(manager.deviceOrientationBlocking().orientation(), CMDeviceOrientationPortrait);
        manager.stopDeviceOrientationUpdates();
        ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationFaceDown));
        // The blocking read needs no subscription: it still sees FaceDown after the stop, while
        // the handler must not.
        EXPECT_EQ(manager.deviceOrientationBlocking().orientation(), CMDeviceOrientationFaceDown);
    }
    ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationUnknown));
    // An empty block on the serial queue runs after those already queued, so a stray late delivery
    // would be in heard before the comparison.
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<int32_t>{CMDeviceOrientationFaceUp, CMDeviceOrientationPortrait}));
}

}  // namespace
}  // namespace platform::motion

namespace platform::motion {
namespace {

TEST(DeviceOrientationTest, TheControlPlaysAnOrientationForOtherProcesses) {
    corvel::testing::processTempRoot();
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
    ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationUnknown));
    std::mutex mutex;
    int32_t heard = -1;
    // Declared after mutex and heard, so it is destroyed before the variables its handler writes
    // to.
    CMDeviceOrientationManager manager;
    manager.startDeviceOrientationUpdatesToQueueWithHandler(dispatch::Queue::createSerial("control test"),
                                                            [&](const CMDeviceOrientation &o) {
                                                                std::lock_guard lock(mutex);
                                                                heard = o.orientation();
                                                            });
    // The control runs as a separate process, so the change has to cross a process boundary; 3 is
    // LandscapeLeft.
    auto played = corvel::testing::ChildProcess::start(MOTIONCTL_PATH, {"orientation", "3"});
    const auto status = played.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Read straight after the child's exit, without polling: the new orientation must be in place
    // by then. The handler's delivery is asynchronous, so that check polls.
    EXPECT_EQ(manager.deviceOrientationBlocking().orientation(), CMDeviceOrientationLandscapeLeft);
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard == CMDeviceOrientationLandscapeLeft;
    }));
    // 7 is refused with exit status 2, not played.
    auto refused = corvel::testing::ChildProcess::start(MOTIONCTL_PATH, {"orientation", "7"});
    const auto bad = refused.wait(std::chrono::seconds(30));
    ASSERT_TRUE(bad && WIFEXITED(*bad));
    EXPECT_EQ(WEXITSTATUS(*bad), 2);
    manager.stopDeviceOrientationUpdates();
    ASSERT_TRUE(setSimulatedDeviceOrientation(CMDeviceOrientationUnknown));
}

}  // namespace
}  // namespace platform::motion
