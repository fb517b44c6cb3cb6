/*
 * Checks ADReport from its arithmetic up to the submitted file. The arithmetic tests give the
 * report a null configuration and call its adding methods directly, then read the scalars,
 * distributions and histograms it holds. The tests of whole reports go through the daily store
 * instead: they put the rows in place, with an allow-list where one is wanted, let the report
 * collect a day, and look at submittedLogs() for the outcome.
 */
#include "diagnostics/dailystats/ad_report.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>

#include "platform/analytics/daily_store.h"
#include "platform/analytics/log_submission.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
using platform::Value;

class ADReportTest : public ::testing::Test {
  protected:
    void writeAllowList(const Value &root) {
        const std::string path = root_.resolve(kAllowListPath);
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, root, platform::plist::Format::Xml));
    }
    // Feeds the values through an enumerator and returns the array stored under "d": minimum,
    // maximum, mean, sum of squared deviations and count. The key is the same on each call, so on
    // one report a later call has to replace the earlier entry.
    static Value::Array summary(ADReport &report, const std::vector<double> &values,
                                const Value::Dictionary &options = {}) {
        std::vector<std::pair<double, int32_t>> rows;
        for (double v : values) rows.emplace_back(v, 0);
        platform::analytics::DistributionValues enumerator(rows);
        report.computeAndAddDistributionForKeyWithOptions(enumerator, "d", options);
        return *report.distributions().at("d").asArray();
    }
    // The test framework builds a new fixture for each test, so rows and allow-lists written by
    // one test are not in the root of the next.
    corvel::testing::TempRoot root_;
};

TEST_F(ADReportTest, ScalarsAreRoundedByIntervalAndSignificantFigures) {
    ADReport report(nullptr);
    // An interval of 10 takes 15 up to 20 but both -14 and -16 to -10, and an interval of 0 leaves
    // the value alone. Significant figures go by magnitude: -12355 at three figures is 123.55
    // hundreds, hence -12400. INT64_MAX ends in 7, so rounding it up to a multiple of 10 would
    // leave the 64-bit range, and the value is expected back unchanged.
    struct Case {
        int64_t value;
        Value::Dictionary options;
        int64_t stored;
    } cases[] = {
        {14, {{"bucket_interval", Value(10)}}, 10},   {15, {{"bucket_interval", Value(10)}}, 20},
        {-14, {{"bucket_interval", Value(10)}}, -10}, {-16, {{"bucket_interval", Value(10)}}, -10},
        {17, {{"bucket_interval", Value(0)}}, 17},    {1000, {{"sig_fig", Value(3)}}, 1000},
        {12345, {{"sig_fig", Value(3)}}, 12300},      {-12355, {{"sig_fig", Value(3)}}, -12400},
        {123456, {{"sig_fig", Value(2)}}, 120000},    {0, {{"sig_fig", Value(3)}}, 0},
        {12345, {}, 12345},
        {1234, {{"bucket_interval", Value(10)}, {"sig_fig", Value(2)}}, 1200},
        {INT64_MAX, {{"bucket_interval", Value(10)}}, INT64_MAX},
        {INT64_MAX, {{"sig_fig", Value(1)}}, 9000000000000000000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(report.addScalarForKeyWithOptions(c.value, "k", c.options), c.stored) << c.value;
        // The value returned and the value stored must agree, and as the cases share the key "k",
        // each one overwrites the last.
        EXPECT_EQ(report.scalars().at("k").intValue(), c.stored);
    }
}

TEST_F(ADReportTest, DistributionsSumUpAsFiveFiguresWithTheirHistograms) {
    ADReport report(nullptr);
    EXPECT_EQ(summary(report, {4.5}), (Value::Array{Value(4.5), Value(4.5), Value(4.5), Value(0.0), Value(1)}));
    const Value::Dictionary histogram{{"intervals", Value(Value::Array{Value(10), Value(20)})}};
    // Without values the five figures are plain zeros, not the infinities a running minimum and
    // maximum may start from, and no histogram is stored although the options ask for one.
    EXPECT_EQ(summary(report, {}, histogram),
              (Value::Array{Value(0.0), Value(0.0), Value(0.0), Value(0.0), Value(0)}));
    EXPECT_FALSE(report.histograms().count("d"));

    // 5, 10 and 10 fall in the first bucket, 20 in the second and 20.5 in the open last one, which
    // gives the counts 3, 1 and 1.
    summary(report, {10, 20, 20.5, 5, 10}, histogram);
    EXPECT_EQ(report.histograms().at("d"),
              Value(Value::Dictionary{{"(-inf, 10]", Value(uint64_t{3})},
                                      {"(10, 20]", Value(uint64_t{1})},
                                      {"(20, inf)", Value(uint64_t{1})}}));
    const Value::Dictionary fractional{{"intervals", Value(Value::Array{Value(0.5)})}};
    summary(report, {0.25}, fractional);
    // The bucket above 0.5 got no value and has no entry at all, so a reader of the report must
    // take a missing bucket as zero.
    EXPECT_EQ(report.histograms().at("d"), Value(Value::Dictionary{{"(-inf, 0.5]", Value(uint64_t{1})}}));

    // The running figures agree with a two-pass computation.
    std::vector<double> values;
    // The offset of 1e6 is a thousand times the amplitude, so a method that subtracts two large
    // sums would lose digits here. The fourth figure is compared with the sum of squared
    // deviations itself, not divided by the count.
    for (int i = 0; i < 1000; ++i) values.push_back(std::sin(i) * 1000 + 1e6);
    const auto got = summary(report, values);
    double mean = 0;
    for (double v : values) mean += v;
    mean /= double(values.size());
    double m2 = 0;
    for (double v : values) m2 += (v - mean) * (v - mean);
    EXPECT_DOUBLE_EQ(got[0].realValue(), *std::min_element(values.begin(), values.end()));
    EXPECT_DOUBLE_EQ(got[1].realValue(), *std::max_element(values.begin(), values.end()));
    EXPECT_NEAR(got[2].realValue(), mean, 1e-6);
    EXPECT_NEAR(got[3].realValue(), m2, m2 * 1e-9);
    EXPECT_EQ(got[4].intValue(), 1000);
}

TEST_F(ADReportTest, BucketsAreClosedAtTheirUpperBound) {
    // Two bounds make three buckets. A value equal to a bound belongs to the bucket below it, so
    // 10 gives index 0 and 20 gives 1, while 20.5 lies past the last bound and gives 2.
    const Value::Array bounds{Value(10), Value(20)};
    for (auto [value, bucket] : {std::pair{-1e9, 0u}, {10.0, 0u}, {10.5, 1u}, {20.0, 1u}, {20.5, 2u}})
        EXPECT_EQ(ADReport::determineHistBucketForValueWithIntervals(value, bounds), bucket) << value;
    // Counts that are all zero give no dictionary instead of an empty one.
    EXPECT_FALSE(ADReport::histogramDictForIntervalsWithHistCounts(bounds, {0, 0, 0}));
}

TEST_F(ADReportTest, TheReportHoldsYesterdaysAllowedRowsAndIsWrittenForSubmission) {
    writeAllowList(Value(Value::Dictionary{
        {"G", Value(Value::Dictionary{
                  {"ScalarKeys", Value(Value::Dictionary{{"s.rounded", Value(Value::Dictionary{{"sig_fig", Value(1)}})},
                                                        {"com.ovrin.osanalytics.dodo.database.size", Value::dictionary()}})},
                  {"DistributionKeyPrefixes", Value(Value::Dictionary{{"d.", Value::dictionary()}})}})}}));
    // The rows surround the report's day: one the day before, two on it and one the day after, so
    // the result shows both where the range ends and which row wins.
    const int32_t day = 20000;
    ASSERT_TRUE(platform::analytics::setDailyScalar("s.rounded", day - 1, 45));
    ASSERT_TRUE(platform::analytics::setDailyScalar("s.rounded", day, 87));  // the later row wins
    ASSERT_TRUE(platform::analytics::setDailyScalar("s.unlisted", day, 1));
    ASSERT_TRUE(platform::analytics::setDailyScalar("s.rounded", day + 1, 5));  // not this report's
    ASSERT_TRUE(platform::analytics::pushDailyDistributionValue("d.x", day, 2, 0));

    ADReport report;
    Value::Array apps{Value(Value::Dictionary{{"bundle", Value("a")}})};
    report.writeLogForYesterdayWithAppInfo(day, apps);
    const auto logs = platform::analytics::submittedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].type, kReportLogType);
    EXPECT_EQ(logs[0].name, kReportLogName);
    auto file = platform::plist::readFile(logs[0].path);
    ASSERT_TRUE(file);
    // 87 at one significant figure is 90. The database size is allowed but has no row, and is
    // still expected with the value 0; "s.unlisted" has a row but is not allowed, so it is
    // missing.
    EXPECT_EQ(*file->get("ADScalars"),
              Value(Value::Dictionary{{"s.rounded", Value(90)},
                                      {"com.ovrin.osanalytics.dodo.database.size", Value(0)}}));
    EXPECT_EQ(file->get("ADDistributions")->get("d.x")->at(4)->intValue(), 1);
    EXPECT_EQ(*file->get("ADTasking"), Value::array());
    // No tasking was applied in this root, so fixed texts take the place of its identifier and
    // digest.
    EXPECT_EQ(*file->get("ADTaskID"), Value("(no tasking id)"));
    EXPECT_EQ(*file->get("ADTaskDigest"), Value("(no tasking digest)"));
    EXPECT_EQ(file->get("ADWhitelistDigest")->stringValue().size(), 32u);
    EXPECT_EQ(*file->get("ADActivatedAppInfo"), Value(apps));
    EXPECT_EQ(file->get("ADCrashLogVersion")->intValue(), 1);
    EXPECT_TRUE(file->get("ADMetadata")->get("ADUserInterfaceLanguage"));
    // The start date is stored as a real number of seconds, so it goes through a floating-point
    // duration back to a clock time, which must fall on the day asked for.
    EXPECT_EQ(platform::analytics::dayNumberForDate(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(file->get("ADStartDate")->asDate()->unixTime())))),
              day);
}

TEST_F(ADReportTest, AStoreThatFailsToReadLeavesNoReportOfPartOfTheDay) {
    const Value any(Value::Dictionary{{"", Value::dictionary()}});
    writeAllowList(Value(Value::Dictionary{
        {"G", Value(Value::Dictionary{{"ScalarKeyPrefixes", any}, {"DistributionKeyPrefixes", any}})}}));
    ASSERT_TRUE(platform::analytics::setDailyScalar("s.x", 100, 1));
    ASSERT_TRUE(platform::analytics::pushDailyDistributionValue("d.x", 100, 2, 0));
    // The scalars still read; the distributions' table no longer does.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(platform::analytics::kAggregationStorePath).c_str(), &db), SQLITE_OK);
    // The new table exists but has only a key and a day, so reading distribution values from it
    // fails while the scalars' table is untouched.
    const char *sql = "DROP TABLE daily_distributions; CREATE TABLE daily_distributions (key TEXT, day INTEGER);";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ADReport report;
    report.writeLogForYesterdayWithAppInfo(100, std::nullopt);
    // The scalars could be read, so finding none shows that the failure discards the whole day and
    // not just the distributions.
    EXPECT_TRUE(report.scalars().empty());
    EXPECT_TRUE(platform::analytics::submittedLogs().empty());
}

TEST_F(ADReportTest, NothingIsWrittenWithoutRowsOrWithoutAConfiguration) {
    // This row is there for day 100, so what holds the first report back is the lack of an
    // allow-list and not the lack of data.
    ASSERT_TRUE(platform::analytics::setDailyScalar("s", 100, 1));
    ADReport().writeLogForYesterdayWithAppInfo(100, std::nullopt);  // no allow-list
    ADReport report(nullptr);
    report.serializeWithDateAndAppInfo(100, std::nullopt);  // only metadata would go in
    // Metadata alone does not make a report: with no scalars and no distributions it is not even
    // filled in.
    EXPECT_TRUE(report.metadata().empty());
    EXPECT_TRUE(platform::analytics::submittedLogs().empty());
}

}  // namespace
