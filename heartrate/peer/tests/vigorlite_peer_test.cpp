// The health daemon's stand-in on its own: the commands its control hands
// on to the plug-ins, taken at their arguments' widths.

#include <gtest/gtest.h>

#include <limits>

#include "heartrate/peer/vigorlite_peer.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace heartrate {
namespace {

using platform::Value;

class VigorlitePeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::Error error;
        auto listener = platform::ipc::Listener::create(kVigorliteServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error.description();
        peer = VigorlitePeer::create(listener, {});
        ASSERT_TRUE(peer);
    }
    void TearDown() override {
        if (peer) peer->cancel();
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<VigorlitePeer> peer;
};

// A float argument takes what a float holds; a finite number past its range
// has no float (its conversion would be undefined) and is refused, as a
// whole number past its width is.
TEST_F(VigorlitePeerTest, AnArgumentIsSentOnlyWhenItsWidthHoldsIt) {
    const double floatMost = std::numeric_limits<float>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *selector;
        double value;
        bool sent;
    } cases[] = {
        {"setMinimumHeartRate:", 60, true},
        {"setMinimumHeartRate:", -1, true},
        {"setMinimumHeartRate:", floatMost, true},
        {"setMinimumHeartRate:", -floatMost, true},
        {"setMinimumHeartRate:", inf, true},
        {"setMinimumHeartRate:", 1e300, false},
        {"setMinimumHeartRate:", -1e300, false},
        {"setMinimumHeartRate:", 2 * floatMost, false},
        {"setQuorliteThresholdHeartRate:", 1e39, false},
        {"setBgTachHoldoffSeconds:", 4294967295.0, true},
        {"setBgTachHoldoffSeconds:", 4294967296.0, false},
        {"setBgTachHoldoffSeconds:", 1.5, false},
    };
    for (const Case &c : cases) {
        std::string why;
        const auto sent = peer->sendCommandToPlugins(c.selector, {Value(c.value)}, &why);
        EXPECT_EQ(sent.has_value(), c.sent) << c.selector << " " << c.value << ": " << why;
        if (sent) EXPECT_EQ(*sent, 0u) << c.selector << " " << c.value;
        else EXPECT_NE(why.find("does not fit"), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace heartrate
