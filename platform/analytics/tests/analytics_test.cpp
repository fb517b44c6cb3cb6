/*
 * Exercises the analytics store through its public calls: scalars, distributions, events, records,
 * queryable metrics and the usage dashboard. The usual path is to send values, flush, and read
 * them back, because the sending calls only gather changes until a write. Cases that need the
 * delayed write run in a child process on a test clock and report through its exit code. The other
 * cases share this process, so the fixture flushes before each one.
 */
#include "platform/analytics/analytics.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "platform/analytics/queryable_metrics.h"
#include "platform/analytics/usage_dashboard.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"

#include "tests/support/test_support.h"

namespace {

using namespace platform;

class AnalyticsTest : public ::testing::Test {
  protected:
    void SetUp() override { analytics::flush(); }  // nothing of another case's root
    // A member is constructed before SetUp runs, so the root is already in place when the flush
    // there happens.
    corvel::testing::TempRoot root_;
};

TEST_F(AnalyticsTest, ScalarsAddUpAndASetReplaces) {
    analytics::addValueForScalarKey("t.count", 2);
    analytics::addValueForScalarKey("t.count", 3);
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::scalarValue("t.count"), 5);
    // An add after a flush continues from the stored total: 5 + 1 = 6.
    analytics::addValueForScalarKey("t.count", 1);
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::scalarValue("t.count"), 6);
    // Set and add fall into the same flush, and their order counts: the set drops the stored 6,
    // then the add lands on top of 10, giving 11.
    analytics::setValueForScalarKey("t.count", 10);
    analytics::addValueForScalarKey("t.count", 1);
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::scalarValue("t.count"), 11);
    // A key that was never written has no value at all, which differs from a stored 0.
    EXPECT_FALSE(analytics::scalarValue("t.never"));
}

// Additions must saturate and not wrap, both when they gather in memory and when they follow a
// set.
TEST_F(AnalyticsTest, AScalarPastItsRangeIsHeldAtItsEnd) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char *key;
        std::optional<int64_t> set;
        std::vector<int64_t> added;  // before one flush
        int64_t expected;
    };
    // The first two rows pass the end with two adds before one flush, the last two with a set
    // followed by an add: kMax - 1 + 2 would be one past the maximum, so kMax is expected. Each
    // row has its own key, so none builds on another's total.
    const Case cases[] = {
        {"t.up", std::nullopt, {kMax, 1}, kMax},
        {"t.down", std::nullopt, {kMin, -1}, kMin},
        {"t.setUp", kMax - 1, {2}, kMax},
        {"t.setDown", kMin + 1, {-2}, kMin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        if (c.set) analytics::setValueForScalarKey(c.key, *c.set);
        for (int64_t v : c.added) analytics::addValueForScalarKey(c.key, v);
        ASSERT_TRUE(analytics::flush());
        EXPECT_EQ(analytics::scalarValue(c.key), c.expected);
    }
}

// The larger value is pushed first, so a result sorted by size would fail the comparison.
TEST_F(AnalyticsTest, DistributionsAndEventsKeepEveryValueInOrder) {
    analytics::pushValueForDistributionKey("t.rate", 1.5);
    analytics::pushValueForDistributionKey("t.rate", 0.25);
    analytics::sendEvent("t.event", Value(Value::Dictionary{{"n", Value(1)}}));
    analytics::sendEvent("t.event", Value(Value::Dictionary{{"n", Value(2)}}));
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::distributionValues("t.rate"), (std::vector<double>{1.5, 0.25}));
    auto events = analytics::events("t.event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].get("n")->intValue(), 2);
}

TEST_F(AnalyticsTest, RecordsAreKeptByKindApartFromEvents) {
    analytics::submitRecord(156, Value(Value::Dictionary{{"type", Value(1)}}));
    analytics::submitRecord(157, Value(Value::Dictionary{{"type", Value(9)}}));
    analytics::submitRecord(156, Value(Value::Dictionary{{"type", Value(3)}}));
    analytics::submitRecord(156, Value(7));  // not a record
    // The event's name has the same text as the record kind 156; each must still be found only
    // through its own call, so the counts below stay at two records and one event.
    analytics::sendEvent("156", Value(Value::Dictionary{{"type", Value(99)}}));
    ASSERT_TRUE(analytics::flush());
    auto records = analytics::records(156);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].get("type")->intValue(), 1);
    EXPECT_EQ(records[1].get("type")->intValue(), 3);
    EXPECT_EQ(analytics::records(157).size(), 1u);
    EXPECT_EQ(analytics::events("156").size(), 1u);
}

// The control lists the records a store holds: none before anything is
// written, and a store it cannot read is a failure, not an empty list.
TEST_F(AnalyticsTest, TheControlsRecordsOfAStoreItCannotReadAreAFailure) {
    using namespace std::chrono_literals;
    const std::string output = root_.path() + "/analyticsctl.txt";
    // Runs the tool once and gives its exit code, or -1 when it did not finish in time or did not
    // exit normally, so such a run matches neither the expected 0 nor 1.
    auto run = [&] {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_ANALYTICSCTL_PATH, {"records", "156"});
        const auto status = child.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // Both reads return an empty list, so only the error tells them apart. The object is reused:
    // its domain is checked to be empty after the first read, so a domain seen after the second
    // comes from that read.
    Error error;
    EXPECT_TRUE(analytics::records(156, &error).empty());
    EXPECT_TRUE(error.domain().empty()) << error.description();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(corvel::testing::readFile(output), "");

    const std::string store = root_.resolve(analytics::kDatabasePath);
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    // The file exists but holds plain text, which SQLite does not accept as a database.
    std::ofstream(store) << "not a database";
    EXPECT_TRUE(analytics::records(156, &error).empty());
    EXPECT_FALSE(error.domain().empty());
    EXPECT_EQ(run(), 1);
    EXPECT_NE(corvel::testing::readFile(output).find("corvel-analyticsctl: "), std::string::npos)
        << corvel::testing::readFile(output);
}

// In a process of its own on the test clock: here another case's write may
// already be armed on the system clock, and its change would wait for that.
TEST_F(AnalyticsTest, ChangesReachTheStoreWithoutAFlush) {
    // In this style the child starts the test binary afresh, so it does not inherit the threads or
    // gathered changes of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child takes the deadline from the clock and advances exactly to it, so no real waiting
    // for the delay is needed. If nothing was armed, ok stays false and the empty deadline is not
    // read; the child then exits with 1 and the parent's check fails.
    EXPECT_EXIT(
        {
            auto clock = dispatch::TestClock::install();
            analytics::addValueForScalarKey("t.later", 7);
            const auto armed = clock->nextDeadline();
            bool ok = armed.has_value();
            if (ok) clock->advance(*armed - clock->now());
            ok = ok && corvel::testing::waitUntil([] { return analytics::scalarValue("t.later") == 7; });
            std::_Exit(ok ? 0 : 1);  // not through the write at exit
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AnalyticsTest, NothingIsLostWhileTheStoreCannotBeWritten) {
    // A file where the store's folder should be.
    const std::string folder = root_.resolve("/var/db/analytics");
    // With a plain file at that path, the store's directory cannot be created, so the flush has to
    // fail.
    ASSERT_EQ(std::system(("mkdir -p " + root_.resolve("/var/db") + " && touch " + folder).c_str()), 0);
    analytics::addValueForScalarKey("t.kept", 4);
    Error error;
    EXPECT_FALSE(analytics::flush(&error));
    EXPECT_EQ(error.domain(), analytics::kErrorDomain);
    ASSERT_EQ(std::system(("rm " + folder).c_str()), 0);
    // The 4 from the failed flush must still be waiting: together with this 1 it makes the 5
    // expected below. A dropped change would leave 1.
    analytics::addValueForScalarKey("t.kept", 1);
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::scalarValue("t.kept"), 5);
}

TEST_F(AnalyticsTest, AQueryRunsItsMetricsCallbackWhichHasAContainerOnlyWhileEnabled) {
    // Atomic, because the callback runs on another queue while the test polls these from its own
    // thread.
    std::atomic<int> runs{0};
    std::atomic<bool> hadContainer{false};
    const uint64_t token = analytics::registerQueryableMetricCallback(0x2A0001, [&](uint32_t id) {
        auto container = analytics::metricContainerForIdentifier(id);
        if (container) {
            container->setField("records", Value(int64_t{12}));
            container->submit();
        }
        // Stored before runs goes up: the test waits on runs, so once it sees the new count,
        // hadContainer already belongs to that run.
        hadContainer = container != nullptr;
        ++runs;
    });
    ASSERT_NE(token, 0u);
    // This identifier has no callback and must not add to runs; only the query after it, for
    // 0x2A0001, does.
    ASSERT_TRUE(analytics::queryMetric(0x2A0002));
    ASSERT_TRUE(analytics::queryMetric(0x2A0001));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return runs == 1; }));
    EXPECT_FALSE(hadContainer);
    // This flushes before it returns, so the enabled scalar is in the store by the time the next
    // query reaches the callback.
    ASSERT_TRUE(analytics::setQueryableMetricEnabled(0x2A0001, true));
    ASSERT_TRUE(analytics::queryMetric(0x2A0001));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return runs == 2; }));
    // The callback refers to locals of this test, so it is taken off before they go out of scope.
    analytics::unregisterQueryableMetricCallback(token);
    EXPECT_TRUE(hadContainer);
    // The container's submit only sends an event, so a flush has to come before the fields are
    // read back.
    ASSERT_TRUE(analytics::flush());
    auto fields = analytics::submittedMetricFields(0x2A0001);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("records").asInt(), 12);
    EXPECT_FALSE(analytics::submittedMetricFields(0x2A0002));
}

}  // namespace

namespace {

TEST_F(AnalyticsTest, DashboardRecordsAreJSONObjectsTakenOnlyOnceActive) {
    auto client = analytics::UsageDashboardClient::create();
    // The dictionary mixes kinds on purpose: 0x501 must come out as the decimal 1281, and the list
    // holds a byte value beside 1.5. The expected text has its keys in sorted order, with "list"
    // before "ok", not in the order given here.
    Value record(Value::Dictionary{{"_op", Value("NBX")},
                                   {"command", Value(int64_t{0x501})},
                                   {"ok", Value(true)},
                                   {"list", Value(Value::Array{Value(1.5), Value(Bytes{1})})}});
    EXPECT_FALSE(client->logJSON(record)) << "not active yet";
    client->activate();
    EXPECT_TRUE(client->logJSON(record));
    // An active client still refuses a value that is no dictionary. Of the three logJSON calls
    // only one is taken, hence the single record below.
    EXPECT_FALSE(client->logJSON(Value("no dictionary")));
    EXPECT_EQ(analytics::dashboardJSON(record), R"({"_op":"NBX","command":1281,"list":[1.5],"ok":true})")
        << "data has no JSON form and is left out";
    ASSERT_TRUE(analytics::flush());
    auto records = analytics::dashboardRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].get("command")->intValue(), 0x501);
    EXPECT_TRUE(records[0].get("ok")->boolValue());
}

TEST_F(AnalyticsTest, PreparedDashboardRecordsGoAsTheRecordItself) {
    auto client = analytics::UsageDashboardClient::create();
    Value record(Value::Dictionary{{"_op", Value("ServerResult")}, {"success", Value(false)}, {"command", Value(2)}});
    auto payload = analytics::UsageDashboardClient::preparedPayload(record);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(analytics::UsageDashboardClient::preparedPayload(Value("no dictionary")));
    EXPECT_FALSE(client->logPrepared(*payload)) << "not active yet";
    client->activate();
    ASSERT_TRUE(client->logJSON(record));
    // The same payload is logged twice, which shows that logging does not use it up.
    ASSERT_TRUE(client->logPrepared(*payload));
    ASSERT_TRUE(client->logPrepared(*payload));
    ASSERT_TRUE(analytics::flush());
    // Compares the stored event texts themselves, not parsed records, so a prepared payload must
    // match what logJSON writes exactly.
    auto texts = analytics::events(analytics::kUsageDashboardEvent);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], texts[0]);
    EXPECT_EQ(texts[2], texts[0]);
}

TEST_F(AnalyticsTest, DashboardKeepsEveryRecordInOrderWhenRecordsRepeat) {
    auto client = analytics::UsageDashboardClient::create();
    client->activate();
    auto record = [](int64_t command) { return Value(Value::Dictionary{{"command", Value(command)}}); };
    // More distinct records than the client keeps ready, with repeats of
    // old and recent ones between them.
    std::vector<int64_t> sent;
    for (int64_t c = 0; c < 150; ++c) {
        // Every third step sends c / 2 in place of c. Step 2 sends 1 again right after step 1,
        // while step 146 repeats the 73 sent 73 steps earlier. Some of these are new instead: step
        // 5 sends 2, which no step before it sent.
        int64_t command = c % 3 == 2 ? c / 2 : c;
        ASSERT_TRUE(client->logJSON(record(command)));
        sent.push_back(command);
    }
    ASSERT_TRUE(analytics::flush());
    auto records = analytics::dashboardRecords();
    // The sizes are compared first, and with an ASSERT, because the loop indexes both lists by the
    // same i.
    ASSERT_EQ(records.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(records[i].get("command")->intValue(), sent[i]) << i;
}

// A process writes what gathered a second after its first change, or as
// long after as the diagnostics settings say where they say so (read at
// that first change, so each row runs in a process of its own).
TEST(AnalyticsDeathTest, TheWriteWaitsForTheDelayTheSettingsGive) {
    // This is a plain TEST without the fixture, as each child makes a root of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *what;
        std::optional<double> setting;
        std::chrono::seconds wait;
    };
    // A setting of 0.0 does not mean an immediate write: it gives the same one second as no
    // setting, while 5.0 is taken as it stands.
    for (const Case &c : {Case{"unset", std::nullopt, std::chrono::seconds(1)},
                          Case{"five seconds", 5.0, std::chrono::seconds(5)},
                          Case{"a wait of none", 0.0, std::chrono::seconds(1)}}) {
        SCOPED_TRACE(c.what);
        // The setting is stored before the first change, since the delay is read at that change.
        // The deadline must equal now plus the wait exactly, so a write armed too early fails as
        // well as one armed too late.
        EXPECT_EXIT(
            {
                corvel::testing::TempRoot root;
                auto clock = dispatch::TestClock::install();
                bool ok = !c.setting ||
                          prefs::setValue("com.ovrin.diagnostics", analytics::kFlushDelayKey, Value(*c.setting));
                analytics::addValueForScalarKey("t.delayed", 1);
                // The write is armed that far ahead, and comes once the time has passed.
                ok = ok && clock->nextDeadline() == clock->now() + c.wait;
                clock->advance(c.wait);
                ok = ok && corvel::testing::waitUntil([] { return analytics::scalarValue("t.delayed") == 1; });
                // The setting's change notice started a broker, which would
                // hold the death test's pipe until its idle exit.
                platform::notify::testing::stopBroker();
                std::_Exit(ok ? 0 : 1);  // not through the write at exit
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
