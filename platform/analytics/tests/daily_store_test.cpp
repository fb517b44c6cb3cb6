/*
 * Checks the daily analytics store and the log submission folder through their public calls. The
 * store tests write scalars and distributions, then read them back with a HistoryReader opened
 * after the writes. The log tests pass a callback that fills a file descriptor, then look at which
 * logs are listed. The last test runs the command-line control as a child process and reads what
 * it stored from this one.
 */
#include "platform/analytics/daily_store.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/analytics/log_submission.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;

// GoogleTest builds a new fixture object for each test, so root_ is made before the body runs and
// destroyed after it. Expectations such as exactly one log or a request count of 0 need that fresh
// start.
class DailyStoreTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(DailyStoreTest, DayNumbersAndDatesRoundTrip) {
    analytics::dateForDayNumber(INT32_MAX);  // far days come out, whatever they are
    analytics::dateForDayNumber(INT32_MIN);
    for (int32_t day : {-1, 0, 1, 19000, 20000, 20450}) {
        EXPECT_EQ(analytics::dayNumberForDate(analytics::dateForDayNumber(day)), day) << day;
        // Counted from the start of day 0, day -1 plus 23 hours is -1 hour. Division that
        // truncates toward zero would give day 0, so the conversion has to round down.
        EXPECT_EQ(analytics::dayNumberForDate(analytics::dateForDayNumber(day) + std::chrono::hours(23)), day);
    }
}

TEST_F(DailyStoreTest, TheHistoryReaderFindsRowsByPrefixBetweenTwoDays) {
    ASSERT_TRUE(analytics::setDailyScalar("a.one", 10, 5));
    ASSERT_TRUE(analytics::addDailyScalar("a.one", 10, 2));
    ASSERT_TRUE(analytics::setDailyScalar("a.two", 11, -3));
    ASSERT_TRUE(analytics::setDailyScalar("a.two", 12, 9));  // after the range
    ASSERT_TRUE(analytics::setDailyScalar("b.one", 10, 1));  // another prefix
    for (double v : {1.0, 2.5}) ASSERT_TRUE(analytics::pushDailyDistributionValue("a.dist", 10, v, 60));
    ASSERT_TRUE(analytics::pushDailyDistributionValue("a.dist", 11, 7, 0));
    ASSERT_TRUE(analytics::pushDailyDistributionValue("b.dist", 11, 7, 0));
    ASSERT_TRUE(analytics::checkpointAggregationStore());

    auto reader = analytics::HistoryReader::open();
    ASSERT_TRUE(reader);
    std::vector<std::tuple<std::string, int32_t, int64_t>> scalars;
    // Both day bounds are inclusive: rows of days 10 and 11 come back and day 12 does not. The 7
    // for a.one is the 5 that was set plus the 2 that was added.
    ASSERT_TRUE(reader->enumerateScalars("a.", 10, 11, [&](const std::string &k, int32_t d, int64_t v) {
        scalars.emplace_back(k, d, v);
    }));
    EXPECT_EQ(scalars, (std::vector<std::tuple<std::string, int32_t, int64_t>>{{"a.one", 10, 7}, {"a.two", 11, -3}}));

    std::vector<std::tuple<std::string, int32_t, std::vector<double>>> distributions;
    ASSERT_TRUE(reader->enumerateDistributions("", 10, 11, [&](const std::string &k, int32_t d, auto &values) {
        std::vector<double> got;
        for (double v; values.next(&v);) got.push_back(v);
        distributions.emplace_back(k, d, got);
    }));
    EXPECT_EQ(distributions, (std::vector<std::tuple<std::string, int32_t, std::vector<double>>>{
                                 {"a.dist", 10, {1.0, 2.5}}, {"a.dist", 11, {7}}, {"b.dist", 11, {7}}}));
}

TEST_F(DailyStoreTest, RowsWrittenTogetherAreReadBackInKeyOrder) {
    // Key a is given twice for day 3 and the later row replaces the earlier one: 5 is expected,
    // not 2 or their sum 7.
    ASSERT_TRUE(analytics::writeDailyRows({{"b", 3, 1}, {"a", 3, 2}, {"a", 3, 5}}, {{"d", 3, 1.5, 10}}));
    auto reader = analytics::HistoryReader::open();
    ASSERT_TRUE(reader);
    std::vector<std::pair<std::string, int64_t>> got;
    ASSERT_TRUE(reader->enumerateScalars("", 3, 3, [&](const std::string &k, int32_t, int64_t v) { got.emplace_back(k, v); }));
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"b", 1}}));
    // These start at values the row does not hold, so the checks after the enumeration fail if the
    // callback never runs.
    int32_t seconds = 0;
    double value = 0;
    ASSERT_TRUE(reader->enumerateDistributions("d", 3, 3, [&](const std::string &, int32_t, auto &values) {
        EXPECT_TRUE(values.next(&value, &seconds));
    }));
    EXPECT_EQ(value, 1.5);
    EXPECT_EQ(seconds, 10);
}

TEST_F(DailyStoreTest, LogsForSubmissionAppearOnlyWhenWrittenWhole) {
    ASSERT_TRUE(analytics::writeLogForSubmission("193", "log-aggregated", Value(), [](int fd) {
        return write(fd, "abc", 3) == 3;
    }));
    platform::Error error;
    // The callback's result decides: returning false makes the whole call fail. The next call
    // fails for its type although its callback reports success, so three calls leave one log.
    EXPECT_FALSE(analytics::writeLogForSubmission("165", "StorageStatus", Value(), [](int) { return false; }, &error));
    EXPECT_FALSE(analytics::writeLogForSubmission("../x", "n", Value(), [](int) { return true; }));
    const auto logs = analytics::submittedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].type, "193");
    EXPECT_EQ(logs[0].name, "log-aggregated");
    EXPECT_EQ(corvel::testing::readFile(logs[0].path), "abc");

    EXPECT_EQ(analytics::submitNowRequests(), 0);
    analytics::submitLogsNow();
    EXPECT_EQ(analytics::submitNowRequests(), 1);
}

// A log writer killed midway submits nothing; the temporary it held goes
// with the next log.
TEST_F(DailyStoreTest, AKilledLogWritersTemporaryGoesWithTheNextLog) {
    ASSERT_TRUE(corvel::testing::killedWhileWriting([] {
        analytics::writeLogForSubmission("193", "log-aggregated", Value(), [](int fd) {
            const std::string text(65536, 'x');
            // write may take fewer bytes than it is offered, so the loop goes on from done until
            // all 65536 are out.
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = write(fd, text.data() + done, text.size() - done);
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
            return true;
        });
    }));
    EXPECT_TRUE(analytics::submittedLogs().empty());
    const std::string folder = platform::paths::resolve(analytics::kSubmissionFolder);
    ASSERT_EQ(corvel::testing::entryNames(folder).size(), 1u);

    // The leftover is aged before the next write. A single entry ending in .log afterwards shows
    // that the temporary went and the new log stayed.
    corvel::testing::ageEntries(folder);
    ASSERT_TRUE(analytics::writeLogForSubmission("193", "log-aggregated", Value(), [](int fd) {
        return write(fd, "abc", 3) == 3;
    }));
    const auto names = corvel::testing::entryNames(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(".log")) << names[0];
}

// The request count comes from a preferences file: one already at the top
// of its range is held there.
TEST_F(DailyStoreTest, ARequestCountAtTheTopOfItsRangeIsHeldThere) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // From kMax - 1 one more request reaches kMax exactly; from kMax a plain increment would
    // overflow a signed integer, so the count has to stay.
    for (int64_t stored : {kMax - 1, kMax}) {
        SCOPED_TRACE(stored);
        ASSERT_TRUE(prefs::setValue(analytics::kSubmissionDomain, analytics::kSubmitNowRequestsKey, Value(stored)));
        analytics::submitLogsNow();
        EXPECT_EQ(analytics::submitNowRequests(), kMax);
    }
}

// The control writes a distribution's values as a person types them: a
// word that is no finite number, or a key that is the empty word, is bad
// use, and the values before it are not left behind as a part of the row.
TEST_F(DailyStoreTest, TheControlWritesADistributionWholeOrNotAtAll) {
    using namespace std::chrono_literals;
    const std::string output = root_.path() + "/analyticsctl.txt";
    // Gives the exit status, or -1 for a child that timed out or did not exit normally, which
    // matches neither the 0 nor the 2 expected below.
    auto run = [&](std::vector<std::string> args) {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_ANALYTICSCTL_PATH, args);
        const auto status = child.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // 1e400 is too large for a double. Each bad word follows two good values, so a control that
    // stored values as it parsed them would leave 1 and 2.5 behind for day 20.
    for (const char *bad : {"nan", "inf", "-inf", "1e400"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run({"distribution", "com.example.dist", "20", "1", "2.5", bad}), 2);
        EXPECT_NE(corvel::testing::readFile(output).find("usage: corvel-analyticsctl"), std::string::npos);
    }
    // A row of no key is found by no one.
    EXPECT_EQ(run({"distribution", "", "20", "1"}), 2);
    EXPECT_EQ(run({"scalar", "", "20", "1"}), 2);
    EXPECT_EQ(run({"distribution", "com.example.dist", "21", "1", "2.5"}), 0);
    ASSERT_TRUE(analytics::checkpointAggregationStore());

    auto reader = analytics::HistoryReader::open();
    ASSERT_TRUE(reader);
    std::vector<std::pair<int32_t, std::vector<double>>> rows;
    int64_t scalars = 0;
    ASSERT_TRUE(reader->enumerateScalars("", 0, 100, [&](const std::string &, int32_t, int64_t) { ++scalars; }));
    EXPECT_EQ(scalars, 0);
    ASSERT_TRUE(reader->enumerateDistributions("", 0, 100, [&](const std::string &, int32_t d, auto &values) {
        std::vector<double> got;
        for (double v; values.next(&v);) got.push_back(v);
        rows.emplace_back(d, got);
    }));
    // The refused calls used day 20 and the accepted one day 21, both inside the range 0 to 100,
    // so a distribution left by a refused call would show up as an extra row.
    EXPECT_EQ(rows, (std::vector<std::pair<int32_t, std::vector<double>>>{{21, {1.0, 2.5}}}));
}

}  // namespace
