// The device-orientation manager: changes reach subscribed managers on their
// queue, the blocking read gives the current one, and a stopped manager
// hears nothing more.

#include "platform/motion/device_orientation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tests/support/test_support.h"

namespace platform::motion {
namespace {

TEST(DeviceOrientationTest, UpdatesGoToTheQueueUntilStopped) {
    auto queue = dispatch::Queue::createSerial("orientation test");
    std::mutex mutex;
    std::vector<int32_t> heard;
    auto record = [&](const CMDeviceOrientation &o) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(dispatch::Queue::current(), queue);
        heard.push_back(o.orientation());
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return heard.size();
    };
    {
        CMDeviceOrientationManager manager;
        manager.startDeviceOrientationUpdatesToQueueWithHandler(queue, record);
        setSimulatedDeviceOrientation(CMDeviceOrientationFaceUp);
        setSimulatedDeviceOrientation(CMDeviceOrientationFaceUp);  // no change, no update
        setSimulatedDeviceOrientation(CMDeviceOrientationPortrait);
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return count() == 2; }));
        EXPECT_EQ(manager.deviceOrientationBlocking().orientation(), CMDeviceOrientationPortrait);
        manager.stopDeviceOrientationUpdates();
        setSimulatedDeviceOrientation(CMDeviceOrientationFaceDown);
        queue->sync([] {});
        EXPECT_EQ(manager.deviceOrientationBlocking().orientation(), CMDeviceOrientationFaceDown);
    }
    setSimulatedDeviceOrientation(CMDeviceOrientationUnknown);
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<int32_t>{CMDeviceOrientationFaceUp, CMDeviceOrientationPortrait}));
}

}  // namespace
}  // namespace platform::motion
