/*
 * Exercises the daily tasks in two ways: by calling the gate, the storage figures, the memory
 * error events, the tasking and the app records directly, and by sending messages to a
 * DailyStatsService behind a listener in the same process. Results are read from where the tasks
 * leave them, that is from preferences, the analytics stores and the text of log lines. In the
 * service tests serve has to run before anything is sent, and the log then tells when a message
 * has been handled, since the handlers run on a queue of their own.
 */
#include "diagnostics/dailystats/daily_stats.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "diagnostics/dailystats/ad_report.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/daily_store.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/analytics/log_submission.h"
#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
using namespace std::chrono_literals;
using platform::Value;
namespace prefs = platform::prefs;
namespace analytics = platform::analytics;
using corvel::testing::waitUntil;

class DailyStatsTest : public ::testing::Test {
  protected:
    // SetUp runs after the members are built and TearDown before they are destroyed, so both
    // flushes happen while this test's root is in place.
    void SetUp() override { analytics::flush(); }
    void TearDown() override { analytics::flush(); }
    static Value own(const char *key) { return prefs::copyValue(kDailyStatsDomain, key); }
    // Replaces the whole facts file, so a call drops the facts an earlier one wrote: setBuild, for
    // one, leaves no disk figures behind.
    static void writeFacts(Value::Dictionary facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
    }
    static void setBuild(const char *build) { writeFacts({{"BuildVersion", Value(build)}}); }
    // Declared before the log sink, so the root is set up first and removed last, and covers the
    // sink's whole life.
    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
};

TEST_F(DailyStatsTest, TheGateReportsYesterdayOnceAndTheSwitchesRecordNothing) {
    const int32_t today = analytics::currentDayNumber();
    // A last report three days back leaves both today - 2 and today - 1 unreported, which lets the
    // test show that the gate takes only yesterday and does not catch up on the day before.
    ASSERT_TRUE(prefs::setValue(kDailyStatsDomain, kLastReportedDayKey, Value(int64_t{today - 3})));
    RunDailyTasks(today, std::nullopt);  // "-t"
    RunDailyTasks(today - 1, std::nullopt);  // "-f"
    // Runs for a given day leave the stored day alone; only the gate moves it.
    EXPECT_EQ(own(kLastReportedDayKey).intValue(), today - 3);
    RunDailyIfDayChanged(std::nullopt);
    EXPECT_EQ(own(kLastReportedDayKey).intValue(), today - 1);
    // One of the two lines comes from the direct run for yesterday and one from the gate. The
    // count has to stay at 2 after the second pass through the gate.
    EXPECT_EQ(log_.count("daily tasks for day " + std::to_string(today - 1)), 2u);
    EXPECT_EQ(log_.count("daily tasks for day " + std::to_string(today - 2)), 0u);
    RunDailyIfDayChanged(std::nullopt);
    EXPECT_TRUE(log_.contains("Day unchanged since last run"));
    EXPECT_EQ(log_.count("daily tasks for day " + std::to_string(today - 1)), 2u);
}

TEST_F(DailyStatsTest, TheStorageFiguresGoIntoTodaysRows) {
    // The facts are in bytes and the rows in units of 2^20 bytes: 5 << 30 becomes 5120 and 3 << 20
    // becomes 3.
    writeFacts({{"DiskUsage", Value(Value::Dictionary{{"TotalDiskCapacity", Value(uint64_t{5} << 30)},
                                                      {"TotalDataAvailable", Value(uint64_t{3} << 20)}})}});
    ReportDeviceStorageScalars();
    std::map<std::string, int64_t> rows;
    auto reader = analytics::HistoryReader::open();
    ASSERT_TRUE(reader);
    const int32_t today = analytics::currentDayNumber();
    reader->enumerateScalars("com.ovrin.homedeck.", today, today,
                             [&](const std::string &key, int32_t, int64_t value) { rows[key] = value; });
    // Comparing the whole map also shows that no other key with this prefix got a row today.
    EXPECT_EQ(rows, (std::map<std::string, int64_t>{{"com.ovrin.homedeck.DiskUsageUserBlocksFree", 3},
                                                    {"com.ovrin.homedeck.DiskUsageUserTotalBlocks", 5120}}));
}

TEST_F(DailyStatsTest, TenMemoryErrorEventsAreLoggedAtMostAndTheirRegistersBounded) {
    // Eleven events are queued so that the limit of ten shows. Byte 1 is the number of registers
    // claimed and the registers follow from byte 8 in steps of eight, so byte 16 is the low byte
    // of "reg1".
    for (int i = 0; i < 11; ++i) {
        uint8_t event[platform::clock::kECCEventSize] = {};
        event[0] = uint8_t(i);
        event[1] = i == 0 ? 200 : 2;  // more registers than an event holds
        event[8] = 0x11;
        event[16] = 0x22;
        ASSERT_TRUE(platform::clock::queueECCEvent(event, sizeof event));
    }
    LogKernelECCEvents();
    ASSERT_TRUE(analytics::flush());
    const auto records = analytics::records(kECCStructuredRecordType);
    ASSERT_EQ(records.size(), 10u);
    // The claimed count of 200 is recorded as it came; only the registers read are bounded, to the
    // eight from "reg0" to "reg7".
    EXPECT_EQ(records[0].get("count")->intValue(), 200);
    EXPECT_TRUE(records[0].get("reg7"));
    EXPECT_FALSE(records[0].get("reg8"));
    EXPECT_EQ(records[1].get("reg1")->uintValue(), 0x22u);
    // The second event claims two registers, so its record ends at "reg1" although the event has
    // room for more.
    EXPECT_FALSE(records[1].get("reg2"));
    EXPECT_FALSE(log_.contains("Unexpected errno"));
}

TEST_F(DailyStatsTest, AnOSChangeIsRecordedWithoutAnyTasking) {
    setBuild("2B200");
    ApplyScheduledTasking();
    EXPECT_EQ(own("LastOSUpdate"),
              Value(Value::Dictionary{{"version", Value("2B200")}, {"day", Value(int64_t{analytics::currentDayNumber()})}}));
    // No build was recorded before this first run, which is why the old side of the message reads
    // "(null)".
    EXPECT_TRUE(log_.contains("OS change since last run ((null) -> 2B200)"));
    EXPECT_TRUE(own("TaskingID").isNull());
    ASSERT_TRUE(analytics::setTaskingValue("AggressiveSubmissionDays", Value(5)));
    ApplyScheduledTasking();  // no tasking: no early submission either
    EXPECT_EQ(analytics::submitNowRequests(), 0);
}

TEST_F(DailyStatsTest, ATaskingChangesOnlyAllowedDomainsAndAnotherReplacesIt) {
    setBuild("2B200");
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(kTaskingChangedNotification, &token), platform::notify::kStatusOK);
    bool posted = false;
    // What this first check reports is thrown away, so that a true value later on comes from a
    // post made after this point.
    platform::notify::check(token, &posted);
    auto item = [](const char *domain, const char *key, Value value) {
        return Value(Value::Dictionary{{"Domain", Value(domain)}, {"Key", Value(key)}, {"Value", std::move(value)}});
    };
    // Only the first item names an allowed domain. The other two, one of them shaped like a path,
    // must not keep it from being applied.
    ASSERT_TRUE(prefs::setValue(kFieldLogMoverDomain, "ScheduledTasking",
                                Value(Value::Dictionary{
                                    {"TaskingID", Value("t1")},
                                    {"TaskingDigest", Value("dig")},
                                    {"TaskingPayload", Value(Value::Array{item("com.ovrin.da", "Group", Value(false)),
                                                                          item("com.ovrin.shell", "Evil", Value(1)),
                                                                          item("../x", "Evil", Value(1))})}})));
    ASSERT_TRUE(analytics::setTaskingValue("AggressiveSubmissionDays", Value(3)));
    ApplyScheduledTasking();
    EXPECT_EQ(prefs::copyValue("com.ovrin.da", "Group"), Value(false));
    EXPECT_TRUE(prefs::copyValue("com.ovrin.shell", "Evil").isNull());
    EXPECT_EQ(own("TaskingID"), Value("t1"));
    EXPECT_EQ(own("TaskingOS"), Value("2B200"));
    EXPECT_EQ(own("TaskingDigest"), Value("dig"));
    // The payload is recorded whole, with the refused items still in it.
    EXPECT_EQ(own("TaskingPayload").size(), 3u);
    // The notification may arrive a little after the call that posts it, hence the wait. The check
    // that succeeds also uses the post up, so later checks tell only of newer ones.
    ASSERT_TRUE(waitUntil([&] { return platform::notify::check(token, &posted) == 0 && posted; }));
    // The tasking was applied today, so this is day 0 of the 3 and a submission is asked for at
    // once.
    EXPECT_TRUE(log_.contains("Aggressive submission day 0 of 3; triggering log submission"));
    EXPECT_EQ(analytics::submitNowRequests(), 1);

    // The same tasking on the same build changes nothing.
    ApplyScheduledTasking();
    // posted is still true from the wait above, so this check has to set it back to false for the
    // next line to hold.
    platform::notify::check(token, &posted);
    EXPECT_FALSE(posted);

    // A new identifier without a payload takes the old one back.
    ASSERT_TRUE(prefs::setValue(kFieldLogMoverDomain, "ScheduledTasking", Value(Value::Dictionary{{"TaskingID", Value("t2")}})));
    ApplyScheduledTasking();
    EXPECT_TRUE(log_.contains("Tasking update (t1 -> t2, 2B200 -> 2B200)"));
    EXPECT_TRUE(prefs::copyValue("com.ovrin.da", "Group").isNull());
    // The identifier is gone as well and does not become "t2": a tasking without a payload leaves
    // nothing recorded as applied.
    for (const char *key : {"TaskingID", "TaskingDigest", "TaskingPayload"}) EXPECT_TRUE(own(key).isNull()) << key;
    ASSERT_TRUE(waitUntil([&] { return platform::notify::check(token, &posted) == 0 && posted; }));
    platform::notify::cancel(token);
}

TEST_F(DailyStatsTest, AppRecordsKeepTheirOrderWithTheUUIDsText) {
    const auto uuid = Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(uuid);
    auto app = [&](const char *bundle) {
        return Value(Value::Dictionary{{"uuid", Value(*uuid)}, {"bundle_id", Value(bundle)}, {"version", Value("1.0")},
                                       {"adam_id", Value(7)}, {"arch", Value(12)}});
    };
    // The number and the empty dictionary are dropped without failing the call, and "b" stays
    // ahead of "a", so the records are not sorted. The kept ones get new key names, such as
    // "bundle" for "bundle_id".
    const auto records =
        ActivatedAppInfoFromAppData(Value(Value::Array{app("b"), Value(3), Value::dictionary(), app("a")}));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0], Value(Value::Dictionary{{"bundle", Value("b")}, {"version", Value("1.0")},
                                                     {"adamID", Value(7)}, {"arch", Value(12)},
                                                     {"uuid", Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")}}));
    EXPECT_EQ((*records)[1].get("bundle")->stringValue(), "a");
    // Input that is not an array gives no value at all, which callers can tell from an empty list.
    EXPECT_FALSE(ActivatedAppInfoFromAppData(Value(1)));
}

// The service's operations, from a client of this process over a listener
// of its own.
class DailyStatsServiceTest : public DailyStatsTest {
  protected:
    void serve(bool entitled) {
        Value::Dictionary entitlements;
        if (entitled) entitlements[kDailyStatsClientEntitlement] = Value(true);
        // The policy is keyed by the path of this executable, because the client is this very
        // process. It is written before the connection exists, so it is in place when the first
        // message is judged.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), entitlements}}));
        queue_ = platform::dispatch::Queue::createSerial("dailystats.test");
        // The process id keeps test runs that go on at the same time from claiming the same
        // service name.
        const std::string name = "com.ovrin.test.dailystats." + std::to_string(getpid());
        listener_ = platform::ipc::Listener::create(name, queue_);
        ASSERT_TRUE(listener_);
        // The handlers take their own shared reference, so the service lives as long as they do
        // and they need no access to the fixture.
        auto service = service_;
        listener_->setEventHandler([service](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            // A connection that held a strong reference to itself in its own handler would never
            // be freed. With the weak one, a message whose peer is already gone is dropped.
            std::weak_ptr<platform::ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([service, weak](const Value &event) {
                if (auto peer = weak.lock()) service->handleMessage(event, peer);
            });
            e.peer->activate();
        });
        listener_->activate();
        client_ = platform::ipc::Connection::createForService(name, nullptr);
        ASSERT_TRUE(client_);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
    }
    // Sends, then waits until the service has handled everything before it.
    // Sends the message and then app info, which is handled after it: once
    // that one is logged, the message has been handled too.
    void send(Value message) {
        const Value *operation = message.get("operation");
        // The app info sent last adds one log line, and the message adds another if it is app info
        // too. With one line logged so far, send(op(0)) waits for two and send(op(2)) for three.
        // The count has to be taken before sending, or lines logged in between would be missed.
        const size_t expected = handled() + 1 + (operation && operation->intValue() == 2 ? 1 : 0);
        ASSERT_TRUE(client_->send(message));
        ASSERT_TRUE(client_->send(Value(Value::Dictionary{{"operation", Value(2)}, {"app_data", Value::array()}})));
        ASSERT_TRUE(waitUntil([&] { return handled() >= expected; }));
    }
    // Counts the app info that was asked for and the app info that was ignored alike, which is
    // what send relies on.
    size_t handled() const { return log_.count("dailystatsd got "); }
    void TearDown() override {
        if (client_) client_->cancel();
        if (listener_) listener_->cancel();
        // The queue is serial, so an empty block run with sync returns only after the handlers
        // queued before it have finished. The null checks cover a serve that stopped early or
        // never ran.
        if (queue_) queue_->sync([] {});
        DailyStatsTest::TearDown();
    }
    static Value op(int64_t operation) { return Value(Value::Dictionary{{"operation", Value(operation)}}); }

    std::shared_ptr<DailyStatsService> service_ = std::make_shared<DailyStatsService>();
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::Connection> client_;
};

TEST_F(DailyStatsServiceTest, StartLoggingActsOnceAndTheAppInfoRunsTheGate) {
    serve(true);
    send(op(0));
    // The second start finds its work already done and asks for nothing, so the app info that send
    // adds to it counts as unsolicited.
    send(op(0));
    // The app info that went with the first send ran the gate.
    EXPECT_EQ(log_.count("notified of logging status, waiting for activate app info"), 1u);
    EXPECT_EQ(log_.count("dailystatsd got requested AAI"), 1u);
    EXPECT_EQ(own(kLastReportedDayKey).intValue(), analytics::currentDayNumber() - 1);
    EXPECT_EQ(log_.count("(unsolicited -- so ignoring) "), 1u);
    EXPECT_FALSE(service_->waitingForAppInfo());
}

TEST_F(DailyStatsServiceTest, RunForADayTakesTheOnceTokenFromStartLogging) {
    serve(true);
    // The value is 2^32 + 12345, and the day is taken from its low 32 bits, which gives 12345.
    send(Value(Value::Dictionary{{"operation", Value(1)}, {"value", Value(int64_t{0x100000000} + 12345)}}));
    send(op(0));
    EXPECT_TRUE(log_.contains("daily tasks for day 12345"));
    EXPECT_FALSE(log_.contains("notified of logging status"));
    // A run for a requested day does not count as the daily report, so no last day is stored.
    EXPECT_TRUE(own(kLastReportedDayKey).isNull());
}

TEST_F(DailyStatsServiceTest, APeerWithoutTheEntitlementIsRefused) {
    serve(false);
    // The fixture's send would wait for an app info line that a refused peer never gets logged, so
    // the message goes out on the connection directly.
    ASSERT_TRUE(client_->send(op(0)));
    ASSERT_TRUE(waitUntil([&] { return log_.contains("refusing a message"); }));
    EXPECT_FALSE(log_.contains("notified of logging status"));
    EXPECT_FALSE(service_->waitingForAppInfo());
}

TEST_F(DailyStatsServiceTest, AppInfoAfterTheWaitIsNeverUsed) {
    serve(true);
    // Sent without the app info that the fixture's send adds, as that would end the wait this test
    // needs to run out.
    ASSERT_TRUE(client_->send(op(0)));
    ASSERT_TRUE(waitUntil([&] { return log_.contains("notified of logging status"); }));
    // Runs on the queue that handles the messages, so finish cannot overlap with a handler, and
    // sync returns once it is done.
    queue_->sync([&] { service_->finish(); });  // the wait is over
    EXPECT_TRUE(log_.contains("never received requested AAI, so moving along without it"));
    EXPECT_EQ(own(kLastReportedDayKey).intValue(), analytics::currentDayNumber() - 1);
    send(op(2));
    // Both the message and the app info that send adds come too late, hence two ignored ones.
    EXPECT_EQ(log_.count("(unsolicited -- so ignoring) "), 2u);
}

}  // namespace
