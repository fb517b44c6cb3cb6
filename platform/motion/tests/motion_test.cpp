#include <gtest/gtest.h>

#include "platform/devicefacts/device_facts.h"
#include "platform/motion/motion.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using platform::motion::CMPedometer;

TEST(Pedometer, CountsFloorsOnlyWithTheBarometerTheDeviceFactsReport) {
    corvel::testing::TempRoot root;
    EXPECT_TRUE(CMPedometer::isFloorCountingAvailable()) << "the wrist device has one";
    std::string facts = platform::devicefacts::factsFilePath();
    platform::paths::makeDirectories(facts.substr(0, facts.rfind('/')));
    platform::Value::Dictionary d;
    d[platform::motion::kBarometerFact] = false;
    ASSERT_TRUE(platform::plist::writeFileAtomically(facts, platform::Value(d), platform::plist::Format::Xml));
    EXPECT_FALSE(CMPedometer::isFloorCountingAvailable());
    EXPECT_TRUE(CMPedometer::isStepCountingAvailable());
}
