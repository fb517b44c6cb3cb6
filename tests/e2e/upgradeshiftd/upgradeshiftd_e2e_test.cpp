// upgradeshiftd under corvel-launchd on a fresh data root after a changed
// build: its clients' requests by msgID, a run of real migrator bundles in
// runner processes (success, NO, two crashes then success, always a crash,
// one that sleeps past its time-out), the incidents, the telemetry and the
// finished notification.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/alert/alert.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/analytics/telemetry.h"
#include "platform/crashreport/crash_report.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/migration/migration_environment.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "software/migration/dm_settings.h"
#include "software/migration/dm_telemetry.h"
#include "tests/support/launched_system.h"
#include "tests/support/migration_rig.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char *kService = corvel::testing::kMigrationService;

class UpgradeshiftdTest : public corvel::testing::MigrationTest {
  protected:
    void SetUp() override {
        MigrationTest::SetUp();
        fs::create_directories(root_.resolve("/var/tmp"));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{corvel::testing::selfPath(),
                     {{"com.ovrin.upgradeshiftd.client", Value(true)}, {"com.ovrin.upgradeshiftd.manager", Value(true)}}},
                    {UPGRADESHIFTD_PATH, {}}}));
        // Its telemetry reaches the store a tenth of a second after it is sent.
        ASSERT_TRUE(platform::prefs::setValue(platform::analytics::kDiagnosticsPreferencesDomain,
                                              platform::analytics::kFlushDelayKey, Value(0.1)));
    }
    void addBundle(const std::string &name, const std::string &identifier, const std::string &behaviour,
                   double sleep = 0, const std::string &principal = "TestMigrator") {
        const std::string folder = plugins_ + "/" + name + ".migrator";
        fs::create_directories(folder);
        fs::copy_file(TEST_MIGRATOR_PATH, folder + "/" + name, fs::copy_options::overwrite_existing);
        Value::Dictionary info{{"CFBundleIdentifier", Value(identifier)},
                               {"CFBundleExecutable", Value(name)},
                               {"PrincipalClass", Value(principal)},
                               {"MigrationTestBehaviour", Value(behaviour)}};
        if (sleep > 0) info["MigrationTestSleep"] = Value(sleep);
        ASSERT_TRUE(platform::plist::writeFileAtomically(folder + "/Info.plist", Value(info), platform::plist::Format::Xml));
    }

    void startLauncher(std::map<std::string, std::string> env = {}, bool withShell = false) {
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "upgradeshiftd", std::string(DELIVERABLES_DIR) + "/upgradeshiftd/launch.plist", UPGRADESHIFTD_PATH));
        if (withShell) {
            for (const char *name : {"corvel-alertd", "corvel-shelld"})
                ASSERT_TRUE(corvel::testing::installLaunchDescription(
                    root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist",
                    (fs::path(UPGRADESHIFTD_PATH).parent_path() / name).string()));
            ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
                root_, {{corvel::testing::selfPath(),
                         {{"com.ovrin.upgradeshiftd.client", Value(true)},
                          {"com.ovrin.upgradeshiftd.manager", Value(true)},
                          {"com.ovrin.corvel-alertd.respond", Value(true)},
                          {"com.ovrin.corvel-shelld.control", Value(true)}}},
                        {UPGRADESHIFTD_PATH,
                         {{"com.ovrin.corvel-alertd.post", Value(true)},
                          {"com.ovrin.corvel-shelld.launch", Value(true)},
                          {"com.ovrin.corvel-shelld.alternate-app", Value(true)}}}}));
        }
        launchMigrationService(LAUNCHD_PATH, env);
    }

    size_t logCount(const std::string &what) const { return corvel::testing::occurrences(logText(), what); }

    // A client connection that keeps every reply it gets.
    struct Client {
        std::shared_ptr<platform::ipc::Connection> connection;
        std::mutex mutex;
        std::vector<Value> replies;
        Client() {
            connection = platform::ipc::Connection::createForService(kService, nullptr);
            connection->setEventHandler([](const Value &) {});
            connection->activate();
        }
        ~Client() { connection->cancel(); }
        void send(Value request) {
            connection->sendWithReply(request, nullptr, [this](const Value &reply) {
                std::lock_guard<std::mutex> lock(mutex);
                replies.push_back(reply);
            });
        }
        std::vector<Value> got() {
            std::lock_guard<std::mutex> lock(mutex);
            return replies;
        }
    };

    static Value ask(Value request) {
        auto connection = platform::ipc::Connection::createForService(kService, nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value reply = connection->sendWithReplySync(request, 30s);
        connection->cancel();
        return reply;
    }

    static Value migrate(bool check, const std::string &last = {}) {
        Value m(Value::Dictionary{{"msgID", Value(int64_t(0))}, {"checkNecessity", Value(check)}});
        if (!last.empty()) m.set("lastRelevantPlugin", Value(last));
        return m;
    }
};

int64_t resultOf(const Value &reply) {
    const Value *r = reply.get("migrationResult");
    return r ? r->intValue(-1) : -1;
}

TEST_F(UpgradeshiftdTest, ARunOfRealBundlesAnswersEveryClientAndRecordsItsIncidents) {
    addBundle("NetPrefsMover", "com.ovrin.NetPrefsMover", "succeed");
    addBundle("PeopleUpgradeMover", "com.ovrin.PeopleUpgradeMover", "no");
    addBundle("AccountUpgradeMover", "com.ovrin.AccountUpgradeMover", "crashTwice");
    addBundle("AttestUpgradeMover", "com.ovrin.AttestUpgradeMover", "crash");
    addBundle("VitalsStoreMover", "com.ovrin.VitalsStoreMover", "sleep", 30);
    addBundle("Unlisted", "com.ovrin.test.Unlisted", "succeed");
    // Long enough for a runner to start and crash on a loaded machine (it
    // takes milliseconds) and for the window's hide and show below (a second
    // each at most, as their waits allow; tens of milliseconds with eight
    // copies of this test at once) while the sleeping bundle runs, short of
    // its 30 s. The case waits it out once, for the sleeping bundle; two
    // seconds were too few for a crashing runner on a loaded machine.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMPluginAttemptCeiling", Value(6.0)));
    // The finished run keeps its window a tenth of a second, not three.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMCompletionPauseSeconds", Value(0.1)));
    const std::string screens = root_.path() + "/screens";
    startLauncher({{"CORVEL_UI_SCREEN_PNG_DIR", screens}});
    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck("com.ovrin.upgradeshiftd.migrationDidFinish", &token), 0u);
    bool posted = false;
    platform::notify::check(token, &posted);

    const std::string runs = root_.resolve("/var/tmp/migration-runs.txt");
    Client first, second, early;
    first.send(migrate(true));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(runs); }, 30s));
    second.send(migrate(true));
    early.send(migrate(true, "com.ovrin.VitalsStoreMover"));
    // While the plug-ins run, a visibility request hides the window and
    // shows it again.
    auto lastDump = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(screens, ec))
            if (e.path().extension() == ".txt") names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names.empty() ? std::string() : corvel::testing::readFile(names.back());
    };
    auto visibility = [](bool visible) {
        return Value(Value::Dictionary{{"msgID", Value(int64_t(3))}, {"visible", Value(visible)}});
    };
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(runs).find("VitalsStoreMover") != std::string::npos; }, 30s));
    EXPECT_TRUE(ask(visibility(false)).get("success")->boolValue());
    EXPECT_TRUE(waitUntil([&] { return lastDump().find("BootProgressWindow") == std::string::npos; }, 1s));
    EXPECT_TRUE(ask(visibility(true)).get("success")->boolValue());
    EXPECT_TRUE(waitUntil([&] { return lastDump().find("BootProgressWindow") != std::string::npos; }, 1s));
    ASSERT_TRUE(waitUntil([&] { return early.got().size() == 1; }, 60s)) << logText();
    EXPECT_EQ(resultOf(early.got()[0]), 3);
    ASSERT_TRUE(waitUntil([&] { return first.got().size() == 1 && second.got().size() == 1; }, 60s)) << logText();
    EXPECT_EQ(resultOf(first.got()[0]), 0);
    EXPECT_EQ(resultOf(second.got()[0]), 0);
    EXPECT_EQ(early.got().size(), 1u);

    // Every bundle the table names ran in its order, the crashing ones three
    // times; the bundle it does not name never.
    const std::string ran = corvel::testing::readFile(runs);
    EXPECT_EQ(ran,
              "com.ovrin.NetPrefsMover\ncom.ovrin.PeopleUpgradeMover\n"
              "com.ovrin.AccountUpgradeMover\ncom.ovrin.AccountUpgradeMover\ncom.ovrin.AccountUpgradeMover\n"
              "com.ovrin.AttestUpgradeMover\ncom.ovrin.AttestUpgradeMover\ncom.ovrin.AttestUpgradeMover\n"
              "com.ovrin.VitalsStoreMover\n");
    EXPECT_EQ(logCount("Will retry out-of-process execution for com.ovrin.AccountUpgradeMover"), 2u);
    // Each incident left a stack snapshot of the daemon naming it.
    const std::vector<std::string> reasons = {
        "com.ovrin.PeopleUpgradeMover (PeopleUpgradeMover.migrator) - Returned NO from -performMigration:",
        "com.ovrin.AttestUpgradeMover (AttestUpgradeMover.migrator) \u2014 Crashed",
        "com.ovrin.VitalsStoreMover (VitalsStoreMover.migrator) - Got Watchdogged, pid "};
    auto reported = [&](const std::string &reason) {
        for (const auto &path : platform::crashreport::reportPaths()) {
            const std::string text = corvel::testing::readFile(path);
            if (text.find(reason) != std::string::npos && text.find("0xbadedbad") != std::string::npos &&
                text.find("<string>upgradeshiftd</string>") != std::string::npos)
                return true;
        }
        return false;
    };
    for (const auto &reason : reasons) EXPECT_TRUE(waitUntil([&] { return reported(reason); })) << reason;
    EXPECT_NE(logText().find("Out-of-process execution will watchdog com.ovrin.VitalsStoreMover (VitalsStoreMover.migrator)"),
              std::string::npos);
    // Only this root's runners: other programs run theirs at the same time.
    EXPECT_TRUE(waitUntil([&] { return corvel::testing::processesUnder(RUNNER_PATH, root_.path()).empty(); }, 10s));

    ASSERT_EQ(platform::notify::check(token, &posted), 0u);
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);

    // The telemetry of the loop: one crash, one time-out, one NO, and the
    // build it came from.
    std::vector<platform::Bytes> metrics;
    ASSERT_TRUE(waitUntil([&] { return !(metrics = platform::analytics::metricMessages(0x680001)).empty(); }));
    software::DMUpgradeshiftdMigrationStatistics stats;
    ASSERT_TRUE(stats.readFromData(metrics.back()));
    EXPECT_EQ(stats.pluginCrashCount, 1u);
    EXPECT_EQ(stats.pluginWatchdogCount, 1u);
    EXPECT_EQ(stats.pluginReturnedFalseCount, 1u);
    EXPECT_EQ(stats.buildMigratedFrom, "1A100");
    EXPECT_EQ(stats.migratedAfterUpgrade, true);
    EXPECT_EQ(stats.migratedFromBackup, false);

    // The boot progress window was shown at 0, moved on, and is gone.
    std::vector<std::string> dumps;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(screens, ec))
        if (e.path().extension() == ".txt") dumps.push_back(e.path().string());
    std::sort(dumps.begin(), dumps.end());
    ASSERT_GE(dumps.size(), 3u);
    auto barWidth = [](const std::string &dump) -> double {
        // The bar is the view inside the track, "UIView (0, 0, <width>, 4)".
        const std::string mark = "    UIView (0, 0, ";
        auto at = dump.find(mark);
        return at == std::string::npos ? -1 : std::atof(dump.c_str() + at + mark.size());
    };
    const std::string firstDump = corvel::testing::readFile(dumps.front());
    EXPECT_NE(firstDump.find("BootProgressWindow"), std::string::npos) << firstDump;
    EXPECT_EQ(barWidth(firstDump), 0) << firstDump;
    bool advanced = false;
    for (const auto &d : dumps) advanced = advanced || barWidth(corvel::testing::readFile(d)) > 0;
    EXPECT_TRUE(advanced);
    EXPECT_EQ(corvel::testing::readFile(dumps.back()).find("BootProgressWindow"), std::string::npos);

    // The build is migrated now.
    EXPECT_EQ(resultOf(ask(migrate(true))), 2);
    EXPECT_EQ(platform::migration::MigrationEnvironment::sharedInstance().lastBuildVersion(), "2B200");
    // Once the run's closing pause is over, the phase tells how it ended.
    EXPECT_TRUE(waitUntil([] {
        Value phase = ask(Value(Value::Dictionary{{"msgID", Value(int64_t(9))}}));
        return phase.get("description") &&
               phase.get("description")->stringValue() == "kDMMigrationPhaseDescriptionDidFinishWithFailure";
    }));
    EXPECT_EQ(logCount("Data migration complete; waiting 0.1 seconds."), 1u);
}

TEST_F(UpgradeshiftdTest, QueriesAnswerTheirKeysAndOnlyEntitledPeersAreServed) {
    addBundle("NetPrefsMover", "com.ovrin.NetPrefsMover", "succeed");
    addBundle("PeopleUpgradeMover", "com.ovrin.PeopleUpgradeMover", "succeed");
    addBundle("Unlisted", "com.ovrin.test.Unlisted", "succeed");
    platform::migration::MigrationEnvironment::sharedInstance().setMigrationContext(
        {{"DidRestoreFromBackup", Value(true)},
         {"DidMigrateBackupFromDifferentDevice", Value(true)},
         {"DidRestoreFromCloudBackup", Value(true)}});
    startLauncher();
    auto request = [](int64_t id) { return Value(Value::Dictionary{{"msgID", Value(id)}}); };

    Value list = ask(request(1));
    ASSERT_TRUE(list.get("results"));
    ASSERT_EQ(list.get("results")->size(), 2u);
    EXPECT_EQ(list.get("results")->at(0)->stringValue(), "com.ovrin.NetPrefsMover (NetPrefsMover.migrator, user-agnostic)");
    EXPECT_EQ(list.get("results")->at(1)->stringValue(), "com.ovrin.PeopleUpgradeMover (PeopleUpgradeMover.migrator)");
    // A second listing on a fresh migrator answers the same.
    EXPECT_EQ(ask(request(1)).get("results")->size(), 2u);

    EXPECT_TRUE(ask(request(5)).get("isMigrationNeeded")->boolValue());
    EXPECT_EQ(ask(request(6)).get("disposition")->uintValue(), 30u);
    EXPECT_EQ(ask(request(7)).get("previousBuildVersion")->stringValue(), "1A100");
    EXPECT_FALSE(ask(request(9)).get("description"));
    EXPECT_TRUE(ask(request(3)).get("success")->boolValue());

    // Unknown numbers do nothing; a peer waiting for an answer is told so.
    for (int64_t id : {int64_t(10), int64_t(-1)}) {
        Value reply = ask(request(id));
        ASSERT_TRUE(reply.get("error")) << id;
        EXPECT_FALSE(reply.get("migrationResult"));
    }
    EXPECT_EQ(logCount("DMMigratorProxy received invalid message ID (10)"), 1u);
    EXPECT_EQ(logCount("DMMigratorProxy received invalid message ID (-1)"), 1u);

    // Forcing a migration clears the last build: no previous build now.
    EXPECT_TRUE(ask(request(4)).isDictionary());
    EXPECT_FALSE(platform::migration::MigrationEnvironment::sharedInstance().lastBuildVersion());

    // Without the entitlements nothing is done.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{UPGRADESHIFTD_PATH, {}}}));
    Value refused = ask(migrate(false));
    ASSERT_TRUE(refused.get("error"));
    EXPECT_FALSE(refused.get("migrationResult"));
    EXPECT_TRUE(ask(request(4)).get("error"));
}

// The window test is answered with nothing: the tool waits for its end,
// not for a reply, and says it ran.
TEST_F(UpgradeshiftdTest, TheToolsWindowTestEndsWithTheTestAndSucceeds) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{MIGRATIONCTL_PATH,
                 {{"com.ovrin.upgradeshiftd.client", Value(true)}, {"com.ovrin.upgradeshiftd.manager", Value(true)}}},
                {UPGRADESHIFTD_PATH, {}}}));
    // Its bar filled in a tenth of a second, not fifteen: the tool that
    // ended before the test would still end a fifth of a second early.
    ASSERT_TRUE(corvel::testing::setKeyInPropertyList(platform::prefs::pathForDomain(software::kDMPreferencesDomain),
                                                      "DMWindowTestSeconds", Value(0.1)));
    startLauncher();
    const std::string output = root_.path() + "/migrationctl.txt";
    auto tool =
        corvel::testing::ChildProcess::startWithOutputIn(output, MIGRATIONCTL_PATH, {"ask", "2", "progress=true"});
    const auto status = tool.wait(120s);
    const std::string said = corvel::testing::readFile(output);
    ASSERT_TRUE(status) << said;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << said;
    EXPECT_EQ(said.find("no answer"), std::string::npos) << said;
    EXPECT_EQ(logCount("Testing migration UI..."), 1u);
    // The test had ended when the tool did.
    std::istringstream lines(logText());
    bool ended = false;
    for (std::string line; std::getline(lines, line);)
        ended = ended || (line.find("did complete for event") != std::string::npos &&
                          line.find("msgID 2 from client pid") != std::string::npos);
    EXPECT_TRUE(ended) << logText();
}

// Without the manager's entitlement the window test is refused, and the
// tool says so and fails rather than waiting for it.
TEST_F(UpgradeshiftdTest, TheToolsRefusedWindowTestIsAFailure) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{MIGRATIONCTL_PATH, {{"com.ovrin.upgradeshiftd.client", Value(true)}}}, {UPGRADESHIFTD_PATH, {}}}));
    startLauncher();
    const std::string output = root_.path() + "/migrationctl.txt";
    auto tool = corvel::testing::ChildProcess::startWithOutputIn(output, MIGRATIONCTL_PATH, {"ask", "2"});
    const auto status = tool.wait(60s);
    const std::string said = corvel::testing::readFile(output);
    ASSERT_TRUE(status) << said;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << said;
    EXPECT_NE(said.find("missing entitlement com.ovrin.upgradeshiftd.manager"), std::string::npos) << said;
    EXPECT_EQ(logCount("Testing migration UI..."), 0u);
}

TEST_F(UpgradeshiftdTest, AFailureReportAskedForDuringARunIsShownAfterItAndOpensTheReport) {
    addBundle("SongLibraryMover", "com.ovrin.SongLibraryMover", "no");
    // The run goes on until the report has been asked for.
    addBundle("VitalsUpgradeMover", "com.ovrin.VitalsUpgradeMover", "hold");
    startLauncher({}, true);
    const std::string runs = root_.resolve("/var/tmp/migration-runs.txt");
    Client starter;
    starter.send(migrate(true));
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::readFile(runs).find("VitalsUpgradeMover") != std::string::npos; }, 30s));
    Value reply = ask(Value(Value::Dictionary{{"msgID", Value(int64_t(8))}}));
    EXPECT_TRUE(reply.isDictionary());
    EXPECT_FALSE(reply.get("error"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
    std::ofstream(root_.resolve("/var/tmp/com.ovrin.VitalsUpgradeMover.release")).close();
    ASSERT_TRUE(waitUntil([&] { return starter.got().size() == 1; }, 30s)) << logText();
    EXPECT_EQ(resultOf(starter.got()[0]), 0);

    std::vector<platform::alert::ShownAlert> alerts;
    ASSERT_TRUE(waitUntil([&] { return !(alerts = platform::alert::shownAlerts()).empty(); })) << logText();
    EXPECT_EQ(alerts[0].content.header, "Data Migration Failed");
    EXPECT_EQ(alerts[0].content.defaultButton, "Tap-to-Radix");
    ASSERT_TRUE(platform::alert::respond(alerts[0].identifier, platform::alert::kResponseDefault));
    std::string url;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &l : platform::shell::launches())
            if (l.url.rfind("tap-to-radix://", 0) == 0) url = l.url;
        return !url.empty();
    })) << logText();
    EXPECT_NE(url.find("title=Data%20Migration%20failed%20on%202B200%20%28com.ovrin.SongLibraryMover%29&"),
              std::string::npos)
        << url;
    EXPECT_NE(url.find("Returned%20NO%20from%20-performMigration%3A"), std::string::npos) << url;
}

TEST_F(UpgradeshiftdTest, TheContinuousIntegrationMarkerAndTheSettingSuppressTheFailureAlert) {
    platform::migration::MigrationEnvironment::sharedInstance().setContinuousIntegrationMarker(true);
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMSuppressMigrationFailureAlert", Value(true)));
    startLauncher({}, true);
    const Value report(Value::Dictionary{{"msgID", Value(int64_t(8))}});
    EXPECT_TRUE(ask(report).isDictionary());
    EXPECT_EQ(logCount("Skipping report of migration failure due to continuous integration configuration"), 1u);
    platform::migration::MigrationEnvironment::sharedInstance().setContinuousIntegrationMarker(false);
    EXPECT_TRUE(ask(report).isDictionary());
    EXPECT_EQ(logCount("Did receive request to report migration failure, but ignoring it."), 1u);
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
}

}  // namespace
