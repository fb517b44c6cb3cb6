/*
 * Checks the pedometer's answers against a device facts file written in a temporary root, and the
 * motion control's refusal of malformed confidences by its exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/devicefacts/device_facts.h"
#include "platform/motion/motion.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using platform::motion::CMPedometer;

TEST(Pedometer, CountsFloorsOnlyWithTheBarometerTheDeviceFactsReport) {
    corvel::testing::TempRoot root;
    // Asked before the test writes any facts, so this is the answer without the fact.
    EXPECT_TRUE(CMPedometer::isFloorCountingAvailable()) << "the wrist device has one";
    std::string facts = platform::devicefacts::factsFilePath();
    // Cuts the path at its last slash, as the folder must exist before the file is written.
    platform::paths::makeDirectories(facts.substr(0, facts.rfind('/')));
    platform::Value::Dictionary d;
    d[platform::motion::kBarometerFact] = false;
    ASSERT_TRUE(platform::plist::writeFileAtomically(facts, platform::Value(d), platform::plist::Format::Xml));
    // Same process, second question: an answer remembered from the first call would fail here.
    EXPECT_FALSE(CMPedometer::isFloorCountingAvailable());
    EXPECT_TRUE(CMPedometer::isStepCountingAvailable());
}

// The control's confidence is a whole number 0 to 255 as typed: strtoul
// would read a negative word as its negation, "-18446744073709551615" as 1.
TEST(MotionControl, AConfidenceIsANumberAsTyped) {
    corvel::testing::TempRoot root;
    // "-0" would negate to an in-range 0, 256 is one past the top, and the empty word has no
    // digits.
    for (const char *confidence : {"-18446744073709551615", "-0", "256", ""}) {
        SCOPED_TRACE(confidence);
        auto child = corvel::testing::ChildProcess::start(MOTIONCTL_PATH, {"activity", "walking", confidence});
        const auto status = child.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
    }
}
