#include "diagnostics/usage/drivlo_listener.h"

#include <gtest/gtest.h>

#include "platform/analytics/analytics.h"

#include "tests/support/test_support.h"

namespace {

using namespace platform;
using diagnostics::ADApplicationStateChangeEventListenerDrivlo;
using diagnostics::DisplayLayout;

class DrivloListenerTest : public ::testing::Test {
  protected:
    void TearDown() override { analytics::flush(); }
    static int64_t scalar(const std::string &key) {
        EXPECT_TRUE(analytics::flush());
        return analytics::scalarValue(key).value_or(-1);
    }
    static DisplayLayout front(int type, std::vector<std::pair<std::string, std::string>> apps) {
        DisplayLayout layout{type, {}, 320, 240};
        for (auto &[bundle, plain] : apps) layout.elements.push_back({1, bundle, plain});
        layout.elements.push_back({2, "com.example.behind", ""});  // not in front: not counted
        return layout;
    }

    corvel::testing::TempRoot root_;
    std::optional<DisplayLayout> car_ = DisplayLayout{3, {}, 800, 480};
    double now_ = 100;
    ADApplicationStateChangeEventListenerDrivlo listener_{[this] { return car_; }, [this] { return now_; }};
};

TEST_F(DrivloListenerTest, CarAppsCountActivationsAndTheirTimeInFront) {
    const std::string carCount = "com.ovrin.appActivationCountDrivloCar.", carTime = "com.ovrin.appActiveTimeDrivloCar.";
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(3, {{"com.example.maps", ""}}));
    now_ = 110;
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(3, {{"com.example.maps", ""}}));  // again: no time
    EXPECT_EQ(scalar(carCount + "com.example.maps"), 2);
    EXPECT_EQ(scalar(carTime + "com.example.maps"), -1);
    now_ = 200.4;
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(DisplayLayout{3, {}, 800, 480});  // empty: closes it
    EXPECT_EQ(scalar(carTime + "com.example.maps"), 90);
    EXPECT_EQ(scalar(carCount + "com.example.behind"), -1);
    // A plain identifier stands in for a missing bundle identifier; a new app closes the old one.
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(3, {{"", "scene.audio"}}));
    now_ = 203.6;
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(3, {{"com.example.maps", ""}}));
    EXPECT_EQ(scalar(carTime + "scene.audio"), 3);
}

TEST_F(DrivloListenerTest, TheDevicesDisplayCountsOnlyWhileACarIsThere) {
    const std::string phoneCount = "com.ovrin.appActivationCountDrivloPhone.";
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(0, {{"com.example.a", ""}}));
    now_ = 105;
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(0, {{"com.example.b", ""}}));
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(DisplayLayout{0, {}, 320, 240});  // closes nothing
    EXPECT_EQ(scalar(phoneCount + "com.example.a"), 1);
    EXPECT_EQ(scalar("com.ovrin.appActiveTimeDrivloPhone.com.example.a"), 5);
    EXPECT_EQ(scalar("com.ovrin.appActiveTimeDrivloPhone.com.example.b"), -1);
    for (int type : {1, 2}) listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(type, {{"com.example.c", ""}}));
    EXPECT_EQ(scalar(phoneCount + "com.example.c"), -1);
    EXPECT_EQ(scalar("com.ovrin.appActivationCountDrivloCar.com.example.c"), -1);
    car_.reset();  // no car display and no car app in front
    listener_.layoutMonitorDidUpdateDisplayLayoutWithContext(front(0, {{"com.example.d", ""}}));
    EXPECT_EQ(scalar(phoneCount + "com.example.d"), -1);
    car_ = DisplayLayout{3, {}, 0, 0};  // no bounds: not there either
    EXPECT_FALSE(listener_.drivloAvailable());
}

}  // namespace
