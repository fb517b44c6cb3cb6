// The reporter posts only while health-data submission is allowed, with
// the scaled values and the session identifier.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "heartrate/plugin/metrics/ferrox_owd_reporter.h"
#include "heartrate/plugin/metrics/owd_messages.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/telemetry.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace heartrate {
namespace {

// The flush comes first so that messages still waiting to be delivered are counted in the result.
std::vector<platform::Bytes> posted(uint32_t id) {
    platform::analytics::flush();
    return platform::analytics::metricMessages(id);
}

TEST(FerroxOWDReporterTest, NothingIsPostedUnlessSubmissionIsAllowed) {
    // Each test gets a fresh root with no settings file, and submission starts out disallowed
    // there.
    corvel::testing::TempRoot root;
    FerroxOWDReporter r;
    // The reporter multiplies these counts by five to get minutes: 1 becomes 5, 12 becomes 60, and
    // 288 becomes 1440, a full day.
    platform::sensor::AEAmbrelFerroxFALStats fal{{0, 1, 12, 288}};
    r.reportFALKernelUseMetrics(fal);
    r.reportQuorliteMetricsForPacket({});
    EXPECT_TRUE(posted(OWDFerroxFALKernelUse::kMetricID).empty());
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::kAllowHealthDataSubmission, true));
    r.reportFALKernelUseMetrics(fal);
    auto messages = posted(OWDFerroxFALKernelUse::kMetricID);
    // Exactly one message shows that the report made while submission was disallowed was dropped,
    // not held back until the setting changed.
    ASSERT_EQ(messages.size(), 1u);
    OWDFerroxFALKernelUse m;
    ASSERT_TRUE(m.readFromData(messages[0]));
    EXPECT_EQ(m.MinutesInKernel0(), 0u);
    // A count of 0 is sent as a present 0, which a reader can tell from a field that was not
    // reported.
    EXPECT_TRUE(m.hasMinutesInKernel0());
    EXPECT_EQ(m.MinutesInKernel1(), 5u);
    EXPECT_EQ(m.MinutesInKernel2(), 60u);
    EXPECT_EQ(m.MinutesInKernel3(), 1440u);
    EXPECT_FALSE(m.hasTimestamp());
}

// The setting is kept between asks, yet every change is seen at the next:
// by this process or another writer, the file removed, another root.
TEST(FerroxOWDReporterTest, SubmissionFollowsEveryChangeOfTheSettingAndTheRoot) {
    namespace mc = platform::managedconfig;
    corvel::testing::TempRoot root;
    FerroxOWDReporter r;
    EXPECT_FALSE(r.healthSubmissionAllowed());  // no settings file, nor its folder
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true));
    EXPECT_TRUE(r.healthSubmissionAllowed());
    // Asked twice without a change between, so that the second answer can come from the kept
    // setting and must still be right.
    EXPECT_TRUE(r.healthSubmissionAllowed());
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, false));
    EXPECT_FALSE(r.healthSubmissionAllowed());
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true));
    EXPECT_TRUE(r.healthSubmissionAllowed());
    // Storing no value takes the permission away just as storing false does.
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, std::nullopt));
    EXPECT_FALSE(r.healthSubmissionAllowed());

    // Another writer, and the file removed.
    const std::string file = root.resolve(mc::kSettingsFile);
    // Writes the file directly instead of through the setter, so the reporter has to notice the
    // change from the file itself.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        file, platform::Value(platform::Value::Dictionary{{mc::kAllowHealthDataSubmission, platform::Value(true)}}),
        platform::plist::Format::Xml));
    EXPECT_TRUE(r.healthSubmissionAllowed());
    std::filesystem::remove(file);
    EXPECT_FALSE(r.healthSubmissionAllowed());
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true));
    EXPECT_TRUE(r.healthSubmissionAllowed());

    // Another root, then the first one again.
    {
        // The inner root hides the outer one until the block ends. Its own setting has never been
        // written, so the outer root's true must not carry over.
        corvel::testing::TempRoot other;
        EXPECT_FALSE(r.healthSubmissionAllowed());
        ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, true));
        EXPECT_TRUE(r.healthSubmissionAllowed());
        // Leaves the inner root at false on purpose. The outer root still holds true, so an answer
        // kept from the inner one would fail the check after the block.
        ASSERT_TRUE(mc::setBoolValueForSetting(mc::kAllowHealthDataSubmission, false));
    }
    EXPECT_TRUE(r.healthSubmissionAllowed());
}

TEST(FerroxOWDReporterTest, ScalingAndSessionIdentifiers) {
    // The product is about 12.5 and the result 12: the fraction does not round up.
    EXPECT_EQ(owdScaled(0.0125f, 1000), 12u);
    EXPECT_EQ(owdScaled(-0.5f, 1000), 0u);
    EXPECT_EQ(owdScaled(std::nanf(""), 100), 0u);
    // The product, about 1e15, does not fit 32 bits and is held at the largest uint32_t instead of
    // wrapping.
    EXPECT_EQ(owdScaled(1e12f, 1000), 4294967295u);
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::kAllowHealthDataSubmission, true));
    FerroxOWDReporter r;
    platform::sensor::AEAmbrelFerroxQuorliteLogPacket p{};
    // Neither 0 nor 1, to show that another nonzero value still arrives as true.
    p.is_alert = 3;
    // The last of the four counters; it must come out as NumHighRsc95, field 11.
    p.num_high_rsc[3] = 9;
    r.reportQuorliteMetricsForPacket(p);
    r.reportQuorliteMetricsForPacket(p);
    // Ending the session makes the next packet carry a new identifier. The two packets before it
    // share one, which the comparisons below check by position, relying on messages coming back in
    // the order they were posted.
    r.endBGHRSession();
    r.reportQuorliteMetricsForPacket(p);
    auto messages = posted(OWDFerroxQuorliteMeasurement::kMetricID);
    ASSERT_EQ(messages.size(), 3u);
    OWDFerroxQuorliteMeasurement m[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m[i].readFromData(messages[i]));
    EXPECT_EQ(m[0].SessionID(), m[1].SessionID());
    EXPECT_NE(m[1].SessionID(), m[2].SessionID());
    EXPECT_TRUE(m[0].IsAlert());
    EXPECT_EQ(m[0].NumHighRsc95(), 9u);
    // A session without beats, and a tachogram without the internal fields.
    r.reportLarkspinSessionMetrics({});
    // All metrics are zero, yet they are still sent as present fields.
    Tachogram::TachogramMetrics t{};
    r.reportTachogramMetrics(t);
    auto sessions = posted(OWDFerroxLarkspinSession::kMetricID);
    ASSERT_EQ(sessions.size(), 1u);
    OWDFerroxLarkspinSession s;
    ASSERT_TRUE(s.readFromData(sessions[0]));
    EXPECT_EQ(s.heartBeatsCount(), 0u);
    auto tachograms = posted(OWDFerroxTachogramMeasurement::kMetricID);
    ASSERT_EQ(tachograms.size(), 1u);
    OWDFerroxTachogramMeasurement tm;
    ASSERT_TRUE(tm.readFromData(tachograms[0]));
    // The dictionary lists present fields only, so 26 of the 29 were set and three left out,
    // HRMedian among them.
    EXPECT_EQ(tm.dictionaryRepresentation().asDictionary()->size(), 26u);
    EXPECT_FALSE(tm.hasHRMedian());
}

}  // namespace
}  // namespace heartrate
