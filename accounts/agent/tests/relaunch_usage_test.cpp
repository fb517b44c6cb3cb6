/*
 * Checks what a request for the next launch records, and which usage records commands and server
 * calls leave behind. A relaunch case schedules a date, then runs the main queue until the count
 * of open transactions is back at its starting value, and only then reads the times. The analytics
 * records outlive a single case, so the cases that read them flush first, count what is already
 * there and look only at what follows.
 */
#include "accounts/agent/relaunch.h"
#include "accounts/agent/usage_reporting.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/analytics/analytics.h"
#include "platform/analytics/usage_dashboard.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/job_control.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;
using platform::Value;

// Runs the main queue until the scheduling's transaction has closed.
void settle(int64_t before) {
    // At most 1000 slices of 5 ms, about five seconds. A failed assertion below leaves only this
    // helper, so the calling test carries on after a timeout.
    for (int i = 0; i < 1000 && platform::ipc::openTransactionCount() != before; ++i)
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
    ASSERT_EQ(platform::ipc::openTransactionCount(), before);
}

class RelaunchTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }
    corvel::testing::TempRoot root;  // no launcher here: the ask is only recorded
};

TEST_F(RelaunchTest, NoDateAsksForNeverAPastDateAsksNothingALaterCallReplaces) {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    EXPECT_GT(launchTime(), 0);
    EXPECT_LE(launchTime(), now);
    // Taken before anything is scheduled. Each settle returns the count to this value, so one
    // reading serves the whole test.
    int64_t before = platform::ipc::openTransactionCount();

    scheduleNextLaunch(std::nullopt, true);
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1) << "held until the main queue has it";
    settle(before);
    // Without a date two things are recorded: the launcher is asked for its longest interval, and
    // the next relaunch time is set kRelaunchNeverOffset ahead.
    EXPECT_EQ(platform::launch::requestedStartInterval(), platform::launch::kMaxStartInterval);
    ASSERT_TRUE(nextRelaunchTime());
    EXPECT_NEAR(nextRelaunchTime()->secondsSinceReference, now + kRelaunchNeverOffset, 60);

    scheduleNextLaunch(Value::Date{now + 30}, true);
    settle(before);
    EXPECT_NEAR(nextRelaunchTime()->secondsSinceReference, now + 30, 5);
    const auto thirty = platform::launch::requestedStartInterval();
    ASSERT_TRUE(thirty);
    // The interval is counted from the moment of the request, a little after now was read. It can
    // therefore fall short of 30 but not exceed it, and five seconds are allowed for a slow run.
    EXPECT_LE(*thirty, 30u);
    EXPECT_GE(*thirty, 25u);
    scheduleNextLaunch(Value::Date{now + 60}, true);
    settle(before);
    EXPECT_NEAR(nextRelaunchTime()->secondsSinceReference, now + 60, 5);
    // Kept so that the past date below can be shown to leave the launcher's last request as it
    // was.
    const auto sixty = platform::launch::requestedStartInterval();

    scheduleNextLaunch(Value::Date{now - 100}, true);
    settle(before);
    // A past date clears the stored relaunch time, while the interval already asked for stays.
    EXPECT_FALSE(nextRelaunchTime());
    EXPECT_EQ(platform::launch::requestedStartInterval(), sixty) << "nothing new was asked";
}

TEST(UsageReportingTest, CommandAndServerResultRecords) {
    corvel::testing::TempRoot root;
    // What earlier cases left pending lands in this root at the first flush.
    ASSERT_TRUE(platform::analytics::flush());
    const size_t earlier = platform::analytics::dashboardRecords().size();
    // Six reports follow and four records are expected: this command and the result without a
    // method leave none.
    reportCommand(0x501, nullptr, 0);  // no record
    Value::Dictionary options{{"b", Value(1)}, {"A", Value(2)}};
    reportCommand(0x130, &options, ::getpid());
    // An empty dictionary still gives a record, but one without the optionKeys field.
    Value::Dictionary none;
    reportCommand(0x1, &none, ::getpid());
    reportServerResult("srv.fetchCert", true);
    reportServerResult("srv.fetchCertX", false);
    reportServerResult(std::nullopt, true);
    ASSERT_TRUE(platform::analytics::flush());
    auto records = platform::analytics::dashboardRecords();
    records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(earlier));
    ASSERT_EQ(records.size(), 4u);
    for (const Value &r : records) EXPECT_EQ(r.get("_cat")->stringValue(), "SIBAgent");
    EXPECT_EQ(records[0].get("_op")->stringValue(), "NBX");
    EXPECT_EQ(records[0].get("command")->intValue(), 0x130);
    // Only the option names are listed here, in byte order, so the capital A comes before b
    // although it was given second.
    EXPECT_EQ(records[0].get("optionKeys")->stringValue(), "A,b");
    ASSERT_TRUE(records[0].get("pid"));
    EXPECT_FALSE(records[0].get("pid")->stringValue().empty()) << "the process's name, not its number";
    EXPECT_FALSE(records[1].contains("optionKeys"));
    EXPECT_EQ(records[2].get("_op")->stringValue(), "ServerResult");
    // The code depends on how the method name ends: srv.fetchCert gives 8, while srv.fetchCertX
    // has no known ending and gives 100.
    EXPECT_EQ(records[2].get("command")->intValue(), 8);
    EXPECT_TRUE(records[2].get("success")->boolValue());
    EXPECT_EQ(records[3].get("command")->intValue(), 100);
    EXPECT_FALSE(records[3].get("success")->boolValue(true));
}

// A server call's record is made once and sent again as it is: each call
// still leaves its own record, the same text the record itself gives.
TEST(UsageReportingTest, RepeatedServerResultsEachLeaveTheirRecord) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::analytics::flush());
    const size_t earlier = platform::analytics::events(platform::analytics::kUsageDashboardEvent).size();
    // The order matters. Successes, a failure, another success and a different method alternate,
    // so a text reused for the wrong method or outcome shows up at its index.
    const std::pair<const char *, bool> calls[] = {
        {"srv.getMyInfo", true}, {"srv.getMyInfo", true}, {"srv.getMyInfo", false},
        {"srv.getMyInfo", true}, {"srv.createCert", true}, {"srv.getMyInfo", false},
    };
    for (const auto &[method, success] : calls) reportServerResult(method, success);
    ASSERT_TRUE(platform::analytics::flush());
    auto texts = platform::analytics::events(platform::analytics::kUsageDashboardEvent);
    texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(earlier));
    ASSERT_EQ(texts.size(), std::size(calls));
    for (size_t i = 0; i < texts.size(); ++i) {
        // The expected text is built anew for each call and compared by position, which checks the
        // order of the records as well as their content.
        Value record(Value::Dictionary{{"_op", Value("ServerResult")},
                                       {"success", Value(calls[i].second)},
                                       {"command", Value(int64_t{serverOperationCode(calls[i].first)})},
                                       {"_cat", Value(kUsageReportCategory)}});
        EXPECT_EQ(texts[i], Value(*platform::analytics::dashboardJSON(record))) << i;
    }
}

TEST(UsageReportingTest, ServerOperationCodesByTheirEnding) {
    // The dot belongs to the ending: a.getMyInfo gives 2, but a bare getMyInfo gives 100, as does
    // an empty name.
    struct Case {
        const char *method;
        int code;
    } cases[] = {{"a.authenticate", 1}, {"a.getMyInfo", 2}, {"a.downloadCertComplete", 7},
                 {"a.disconnect", 10}, {"getMyInfo", 100}, {"", 100}};
    for (const Case &c : cases) EXPECT_EQ(serverOperationCode(c.method), c.code) << c.method;
}

}  // namespace
