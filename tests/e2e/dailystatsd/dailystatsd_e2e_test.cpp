// dailystatsd as a real process, started by corvel-launchd at a client's
// first message: it posts its logging notification, takes the activated
// apps the client sends, writes the day's report for submission, puts the
// storage figures of corvel-devregd's flash controller into the aggregation
// store, logs its telemetry and defects and writes the storage-status log,
// and ends once idle. A second run the same day reports nothing new.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/analytics/analytics.h"
#include "platform/analytics/daily_store.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/analytics/log_submission.h"
#include "platform/clock/clock.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

constexpr const char *kService = "com.ovrin.aggregated.dailystatsd";
constexpr const char *kDomain = "com.ovrin.aggregated.dailystatsd";
constexpr const char *kAllowList = "/Library/Application Support/Tallystore/Whitelist_Corvel.plist";

class DailystatsdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::read_symlink("/proc/self/exe").string(),
                     {{"com.ovrin.aggregated.dailystatsd.client", Value(true)},
                      {devreg::kControlEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "dailystatsd",
                                                              std::string(DAILYSTATSD_FOLDER) + "/launch.plist",
                                                              DAILYSTATSD_PATH));
        const std::string allowList = root_.resolve(kAllowList);
        ASSERT_TRUE(paths::makeDirectories(fs::path(allowList).parent_path().string()));
        fs::copy_file(std::string(DAILYSTATSD_FOLDER) + "/root" + kAllowList, allowList);
        // The daemon waits this long for the client's answer, and as long
        // again idle before it ends; each of the case's two runs waits the
        // idle time out. The answer follows the notification within
        // milliseconds (2-6 ms at four copies at once), so half a second
        // leaves it a wide margin on a loaded machine.
        ASSERT_TRUE(prefs::setValue(kDomain, "IdleExitSeconds", Value(0.5)));
        ASSERT_TRUE(analytics::setDiagnosticLogSubmissionEnabled(true));
        ASSERT_TRUE(analytics::setDailyScalar("com.ovrin.usage.launches", analytics::currentDayNumber() - 1, 12345));
        uint8_t event[clock::kECCEventSize] = {7, 1};
        ASSERT_TRUE(clock::queueECCEvent(event, sizeof event));

        startController();
        log_ = root_.path() + "/launchd.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kService)); }));
        ASSERT_EQ(notify::registerCheck("com.ovrin.aggregated.dailystatsd.logging", &token_), notify::kStatusOK);
    }
    // The registry with its flash controller: one telemetry channel, one
    // defect, a validity list.
    void startController() {
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
        auto ok = [](const Value &reply) { return reply.get("status") && reply.get("status")->intValue(-1) == 0; };
        ASSERT_TRUE(ok(devreg::control::setStorageCharacteristics(
            {{"chip-id", Value("G3X")}, {"manufacturer-id", Value("AD8252232100")}, {"num-bus", Value(1)}})));
        ASSERT_TRUE(ok(devreg::control::setStorageList(17, 0, words(std::vector<uint32_t>(1032, 3)))));
        ASSERT_TRUE(ok(devreg::control::setStorageList(15, 0, words({0, 4, 1, 0x00010002, 1, 2, 3, 4, 5, 30}))));
        ASSERT_TRUE(ok(devreg::control::setStorageList(11, 0, words({1, 0, 0, 2, 77, 0, 0, 0}))));
    }
    static Bytes words(const std::vector<uint32_t> &values) {
        Bytes out;
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
        return out;
    }
    void TearDown() override {
        if (client_) client_->cancel();
        if (token_) notify::cancel(token_);
        for (ChildProcess *p : {&launcher_, &registry_}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            EXPECT_TRUE(p->wait(20s));
        }
    }
    size_t logged(const std::string &what) const { return corvel::testing::occurrences(corvel::testing::readFile(log_), what); }
    static Value app(const char *bundle, int64_t adam) {
        return Value(Value::Dictionary{{"uuid", Value(Value::Uuid::random())}, {"bundle_id", Value(bundle)},
                                       {"version", Value("2.1")}, {"adam_id", Value(adam)}, {"arch", Value(12)}});
    }
    // One run: operation 0 starts the daemon, which asks for the apps.
    void runOnce(size_t run) {
        client_ = ipc::Connection::createForService(kService, nullptr);
        ASSERT_TRUE(client_);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
        ASSERT_TRUE(client_->send(Value(Value::Dictionary{{"operation", Value(0)}})));
        bool posted = false;
        ASSERT_TRUE(waitUntil([&] { return notify::check(token_, &posted) == notify::kStatusOK && posted; }, 30s));
        ASSERT_TRUE(client_->send(Value(Value::Dictionary{
            {"operation", Value(2)},
            {"app_data", Value(Value::Array{app("com.example.one", 11), app("com.example.two", 22)})}})));
        ASSERT_TRUE(waitUntil([&] { return logged("dailystatsd ended") >= run; }, 60s)) << corvel::testing::readFile(log_);
        client_->cancel();
        client_.reset();
    }

    TempRoot root_;
    std::string log_;
    ChildProcess registry_, launcher_;
    int token_ = 0;
    std::shared_ptr<ipc::Connection> client_;
};

TEST_F(DailystatsdE2ETest, TheDaemonStartedOnDemandReportsYesterdayOnceAndEnds) {
    runOnce(1);
    EXPECT_EQ(logged("dailystatsd got requested AAI"), 1u);
    const auto logs = analytics::submittedLogs();
    ASSERT_EQ(logs.size(), 2u) << corvel::testing::readFile(log_);
    const auto reportLog = std::find_if(logs.begin(), logs.end(), [](const auto &l) { return l.type == "193"; });
    const auto storageLog = std::find_if(logs.begin(), logs.end(), [](const auto &l) { return l.type == "165"; });
    ASSERT_TRUE(reportLog != logs.end() && storageLog != logs.end());
    EXPECT_EQ(reportLog->name, "log-aggregated");
    EXPECT_EQ(storageLog->name, "StorageStatus");
    const std::string status = corvel::testing::readFile(storageLog->path);
    EXPECT_NE(status.find("ValidityList[2]:77"), std::string::npos) << status;
    EXPECT_NE(status.find("com.ovrin.NANDInfo.NumLogicalWrites:1200000"), std::string::npos) << status;
    const auto report = plist::readFile(reportLog->path);
    ASSERT_TRUE(report && report->isDictionary());
    EXPECT_EQ(report->get("ADScalars")->get("com.ovrin.usage.launches")->intValue(), 12300);  // three figures
    EXPECT_TRUE(report->get("ADDistributions")->isDictionary());
    EXPECT_EQ(report->get("ADWhitelistDigest")->stringValue().size(), 32u);
    const Value *apps = report->get("ADActivatedAppInfo");
    ASSERT_TRUE(apps && apps->size() == 2);
    EXPECT_EQ(apps->at(0)->get("bundle")->stringValue(), "com.example.one");
    EXPECT_EQ(apps->at(1)->get("adamID")->intValue(), 22);
    EXPECT_EQ(apps->at(1)->get("uuid")->stringValue().size(), 36u);

    const int32_t today = analytics::currentDayNumber();
    std::map<std::string, int64_t> stored;
    auto reader = analytics::HistoryReader::open();
    ASSERT_TRUE(reader);
    reader->enumerateScalars("com.ovrin.", today, today,
                             [&](const std::string &key, int32_t, int64_t value) { stored[key] = value; });
    EXPECT_GT(stored["com.ovrin.homedeck.DiskUsageUserTotalBlocks"], 0);
    EXPECT_EQ(stored["com.ovrin.NANDInfo.NumLogicalWrites"], 1200000);
    EXPECT_EQ(stored["com.ovrin.NANDInfo.maxMemChokeDuration"], 12300);
    EXPECT_FALSE(stored.count("com.ovrin.NANDInfo.Error"));
    const auto storage = analytics::records(176);
    ASSERT_EQ(storage.size(), 3u);  // the channel, the factory count, the defect
    EXPECT_EQ(storage[0].get("RD")->intValue(), 3);
    EXPECT_EQ(storage[1].get("Factory Count")->intValue(), 4);
    EXPECT_EQ(storage[2].get("Temperature")->intValue(), 30);
    const auto ecc = analytics::records(172);
    ASSERT_EQ(ecc.size(), 1u);
    EXPECT_EQ(ecc[0].get("id")->intValue(), 7);
    EXPECT_EQ(prefs::copyValue(kDomain, "LastCrashLogSerializationDateInDaysSince1970").intValue(), today - 1);

    runOnce(2);
    EXPECT_EQ(logged("Day unchanged since last run"), 1u);
    EXPECT_EQ(analytics::submittedLogs().size(), 2u);
    EXPECT_EQ(analytics::records(176).size(), 3u);
}

// A switch the daemon does not take is bad use, not a run that did nothing.
TEST(DailystatsdSwitchTest, AnUnknownSwitchIsBadUse) {
    corvel::testing::TempRoot root;
    const std::string out = root.path() + "/out.log";
    auto p = ChildProcess::startWithOutputIn(out, DAILYSTATSD_PATH, {"-x"});
    const auto status = p.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2) << corvel::testing::readFile(out);
    EXPECT_NE(corvel::testing::readFile(out).find("Unknown arg: -x"), std::string::npos);
    EXPECT_TRUE(analytics::submittedLogs().empty());
}

}  // namespace
