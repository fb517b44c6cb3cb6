// The order table and gathering, the disposition, the progress estimate,
// the stack-snapshot timer, the telemetry message and the failure report's
// text.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <thread>

#include "platform/analytics/analytics.h"
#include "platform/base/format.h"
#include "platform/analytics/telemetry.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/migration/migration_environment.h"
#include "platform/value/plist.h"
#include "software/migration/dm_migration_state.h"
#include "software/migration/dm_migration_watchdog.h"
#include "software/migration/dm_migrator.h"
#include "software/migration/dm_plugin_whitelist.h"
#include "software/migration/dm_telemetry.h"
#include "software/migration/tests/stack_snapshots.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
using namespace software;
namespace fs = std::filesystem;

TEST(OrderTableTest, HoldsTheRowsInOrderWithTheirEstimatesAndTimeouts) {
    const auto &agnostic = DMPluginWhitelist::orderedUserAgnosticPluginSpecifiers();
    const auto &specific = DMPluginWhitelist::orderedUserSpecificPluginSpecifiers();
    ASSERT_EQ(agnostic.size(), 10u);
    ASSERT_EQ(specific.size(), 64u);
    EXPECT_EQ(&agnostic, &DMPluginWhitelist::orderedUserAgnosticPluginSpecifiers());
    struct Row {
        const std::vector<DMPluginSpecifier> *list;
        size_t position;
        const char *id;
        float estimate;
        double timeout;
    } rows[] = {
        {&agnostic, 2, "com.ovrin.-0AppIndexMover", 0.1f, 0},
        {&agnostic, 3, "com.ovrin.BundlePlacement.-BundleUpgradeMover", 10, 0},
        {&agnostic, 9, "com.ovrin.NetPrefsMover", 0.1f, 0},
        {&agnostic, 10, "com.ovrin.ReplayStateMover", 0.1f, 0},
        {&specific, 3, "com.ovrin.PeopleUpgradeMover", 0.1f, 0},
        {&specific, 13, "com.ovrin.AccountUpgradeMover", 0.1f, 30},
        {&specific, 22, "com.ovrin.AttestUpgradeMover", 0.1f, 0},
        {&specific, 35, "com.ovrin.VitalsStoreMover", 0.1f, 0},
        {&specific, 42, "com.ovrin.SongLibraryMover", 0.1f, 0},
        {&specific, 46, "com.ovrin.PhotoLibraryMover", 0.1f, 0},
        {&specific, 48, "com.ovrin.VitalsUpgradeMover", 0.1f, 0},
        {&specific, 52, "com.ovrin.VoicePrefsMover", 0.1f, 30},
    };
    for (const Row &r : rows) {
        const auto &s = (*r.list)[r.position - 1];
        EXPECT_EQ(dmps_identifier(s), r.id);
        EXPECT_FLOAT_EQ(dmps_estimate(s), r.estimate) << r.id;
        EXPECT_DOUBLE_EQ(dmps_timeout(s), r.timeout) << r.id;
    }
    EXPECT_FLOAT_EQ(dmps_estimate(specific[4]), 5);
    EXPECT_DOUBLE_EQ(dmps_timeout(specific[49]), 60);
    EXPECT_DOUBLE_EQ(dmps_timeout(specific[1]), 30);
}

TEST(OrderTableTest, DescriptionsNameTheBundleAndTheList) {
    auto rep = std::make_shared<DMPluginRep>(DMPluginRep{"NetPrefsMover.migrator", "com.ovrin.NetPrefsMover", "/x"});
    EXPECT_EQ(DataMigrationPlugin("com.ovrin.NetPrefsMover", rep, true).description(),
              "com.ovrin.NetPrefsMover (NetPrefsMover.migrator, user-agnostic)");
    EXPECT_EQ(DataMigrationPlugin("com.ovrin.PeopleUpgradeMover", nullptr, false).description(),
              "com.ovrin.PeopleUpgradeMover (<absent plugin>)");
    EXPECT_EQ(DataMigrationPlugin("com.ovrin.ReplayStateMover", nullptr, true).description(),
              "com.ovrin.ReplayStateMover (<absent plugin>, user-agnostic)");
    EXPECT_FALSE(DataMigrationPlugin("x", nullptr, false).existsAndShouldRun());
}

class GatheringTest : public ::testing::Test {
  protected:
    void bundle(const std::string &name, const std::string &id) {
        fs::create_directories(folder_ + "/" + name);
        platform::plist::writeFileAtomically(folder_ + "/" + name + "/Info.plist",
                                             Value(Value::Dictionary{{"CFBundleIdentifier", Value(id)}}),
                                             platform::plist::Format::Xml);
    }
    corvel::testing::TempRoot root_;
    std::string folder_ = root_.resolve(platform::migration::kPluginDirectory);
    platform::log::MemorySink sink_;
};

TEST_F(GatheringTest, AnEmptyFolderStillGivesTheWholeTableNoneOfWhichRuns) {
    fs::create_directories(folder_);
    auto migrator = DMMigrator::create();
    auto plugins = migrator->_loadPlugins();
    ASSERT_EQ(plugins.size(), 74u);
    EXPECT_FALSE(migrator->hasPlugins());
    for (auto &p : plugins) {
        EXPECT_FALSE(p->existsAndShouldRun());
        EXPECT_EQ(p->timeEstimate(), 0);
    }
    EXPECT_TRUE(plugins[0]->isUserAgnostic());
    EXPECT_FALSE(plugins[10]->isUserAgnostic());
}

TEST_F(GatheringTest, OnlyValidBundlesTheTableNamesRunAndOthersAreLogged) {
    bundle("NetPrefsMover.migrator", "com.ovrin.NetPrefsMover");
    bundle("Other.migrator", "com.ovrin.test.NotInTheTable");
    bundle(".Hidden.migrator", "com.ovrin.PeopleUpgradeMover");
    bundle("NoIdentifier.migrator", "");
    fs::create_directories(root_.path() + "/elsewhere");
    bundle("../../../elsewhere/Linked.migrator", "com.ovrin.SongLibraryMover");
    fs::create_symlink(root_.path() + "/elsewhere/Linked.migrator", folder_ + "/Linked.migrator");
    { std::ofstream(folder_ + "/notes.txt") << "x"; }
    auto migrator = DMMigrator::create();
    auto plugins = migrator->_loadPlugins();
    EXPECT_TRUE(migrator->hasPlugins());
    std::vector<std::string> running;
    for (auto &p : plugins)
        if (p->existsAndShouldRun()) running.push_back(p->identifier());
    EXPECT_EQ(running, std::vector<std::string>{"com.ovrin.NetPrefsMover"});
    EXPECT_TRUE(sink_.contains("Ignoring plugin directory item: .Hidden.migrator"));
    EXPECT_TRUE(sink_.contains("Ignoring plugin directory item: notes.txt"));
    EXPECT_TRUE(sink_.contains("Error instantiating bundle for migration plugin NoIdentifier.migrator"));
    EXPECT_TRUE(sink_.contains("Error instantiating bundle for migration plugin Linked.migrator"));
    EXPECT_FALSE(sink_.contains("Ignoring plugin directory item: Other.migrator"));
    EXPECT_TRUE(sink_.contains("Gathered 1 migration plugins"));
}

TEST(DispositionTest, TheMaskFollowsUpgradeAndRestore) {
    struct Case {
        Value::Dictionary d;
        uint64_t mask;
    } cases[] = {
        {{}, 1},
        {{{"SyntheticDidUpgrade", Value(true)}}, 2},
        {{{"DidRestoreFromBackup", Value(true)}}, 4},
        {{{"SyntheticDidUpgrade", Value(true)},
          {"DidRestoreFromBackup", Value(true)},
          {"DidMigrateBackupFromDifferentDevice", Value(true)},
          {"DidRestoreFromCloudBackup", Value(true)}},
         30},
    };
    for (const Case &c : cases) EXPECT_EQ(DMMigrator::dispositionMask(c.d), c.mask);
    EXPECT_EQ(DMMigrator::dispositionMask(std::nullopt), 1u);
}

TEST(DispositionTest, ACachedDispositionOfAnOlderBuildIsRebuilt) {
    corvel::testing::TempRoot root;
    auto &env = platform::migration::MigrationEnvironment::sharedInstance();
    env.setUserDataDisposition({{"buildVersion", Value("0A1")}, {"DidRestoreFromBackup", Value(true)}});
    env.setMigrationContext({{"Reason", Value("test")}});
    auto d = DMMigrator::_userDataDispositionDictionaryWithBuildVersionLastBuildVersion(std::string("2B"), std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("buildVersion").stringValue(), "2B");
    EXPECT_FALSE(d->at("SyntheticDidUpgrade").boolValue());
    EXPECT_FALSE(d->count("previousBuildVersion"));
    EXPECT_FALSE(d->count("DidRestoreFromBackup"));
    EXPECT_EQ(d->at("Reason").stringValue(), "test");
    EXPECT_EQ(env.userDataDisposition()->at("buildVersion").stringValue(), "2B");
    EXPECT_FALSE(DMMigrator::_userDataDispositionDictionaryWithBuildVersionLastBuildVersion(std::nullopt, std::nullopt));
}

TEST(ProgressTest, TheEstimateGainsFastThenSlowsAndNeverReachesTheEnd) {
    auto clock = platform::dispatch::TestClock::install();
    auto migrator = DMMigrator::create();
    EXPECT_EQ(migrator->currentProgress(), 0);
    migrator->_beginProgressForTesting(10);
    float p = 0;
    auto run = [&](int calls) {
        for (int i = 0; i < calls; ++i) {
            clock->advance(std::chrono::milliseconds(100));
            p = migrator->currentProgress();
            ASSERT_LE(p, 0.99f);
        }
    };
    run(100);
    EXPECT_NEAR(p, 0.4, 0.005);
    run(200);
    EXPECT_NEAR(p, 0.8, 0.005);
    run(14400);
    EXPECT_NEAR(p, 0.8 + 0.2 * std::tanh(1.0), 0.005);
    run(100000);
    EXPECT_FLOAT_EQ(p, 0.99f);
}

TEST(WatchdogTest, SnapshotsComeAt5TimesTheEstimatePlusAMinuteThenEveryTwoMinutes) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    auto watchdog = DMMigrationWatchdog::initWithEstimatedMigrationTime(10);
    watchdog->setCurrentMigrationPluginDescription("com.ovrin.SongLibraryMover");
    watchdog->resume();
    const std::string line = "Taking a stackshot in case migration is hung or deadlocked. Plugin: com.ovrin.SongLibraryMover";
    clock->advance(std::chrono::seconds(349));
    EXPECT_EQ(sink.count(line), 0u);
    clock->advance(std::chrono::seconds(11));
    EXPECT_EQ(sink.count(line), 1u);
    clock->advance(std::chrono::seconds(240));
    EXPECT_EQ(sink.count(line), 3u);
    watchdog->cancel();
    clock->advance(std::chrono::seconds(600));
    EXPECT_EQ(sink.count(line), 3u);
    EXPECT_TRUE(corvel::testing::waitUntil([] { return migration_test::snapshotsWritten() == 3; }))
        << migration_test::snapshotsWritten();
}

TEST(TelemetryTest, TheRunsCountsTheBuildAndTheFourFlagsGoOnTheWire) {
    corvel::testing::TempRoot root;
    auto &state = DMMigrationState::sharedInstance();
    state._reset();
    auto rep = std::make_shared<DMPluginRep>();
    for (uint32_t kind : {1u, 1u, 2u, 3u}) state.addIncident(DMIncident::incidentWithKindResponsiblePluginRepDetails(kind, rep, "x"));
    state.addFastPluginMigrationDuration(4.7);
    state.reportTelemetryWithMigrationDurationUserDataDisposition(12.9, std::nullopt);
    state.reportTelemetryWithMigrationDurationUserDataDisposition(
        1, Value::Dictionary{{"previousBuildVersion", Value("1A")}, {"DidRestoreFromCloudBackup", Value(true)}});
    platform::analytics::flush();
    auto messages = platform::analytics::metricMessages(kDMMigrationStatisticsMetricId);
    ASSERT_EQ(messages.size(), 2u);
    DMUpgradeshiftdMigrationStatistics first, second;
    ASSERT_TRUE(first.readFromData(messages[0]));
    EXPECT_EQ(first.duration, 12u);
    EXPECT_EQ(first.fastPluginDuration, 4u);
    EXPECT_EQ(first.pluginReturnedFalseCount, 2u);
    EXPECT_EQ(first.pluginCrashCount, 1u);
    EXPECT_EQ(first.pluginWatchdogCount, 1u);
    EXPECT_FALSE(first.buildMigratedFrom);
    EXPECT_EQ(first.migratedAfterUpgrade, false);
    EXPECT_EQ(first.migratedFromBackup, false);
    EXPECT_EQ(first.migratedFromBackupSourceDifferentDevice, false);
    EXPECT_EQ(first.migratedFromBackupSourceNimbra, false);
    ASSERT_TRUE(second.readFromData(messages[1]));
    EXPECT_EQ(second.buildMigratedFrom, "1A");
    EXPECT_EQ(second.migratedFromBackupSourceNimbra, true);
    // Fields of other numbers are skipped; the writer's order is by number.
    platform::Bytes bytes = messages[0];
    bytes.insert(bytes.end(), {0xa0, 0x06, 0x01});  // field 100, varint 1
    DMUpgradeshiftdMigrationStatistics skipped;
    ASSERT_TRUE(skipped.readFromData(bytes));
    EXPECT_TRUE(skipped == first);
    EXPECT_EQ(first.data(), messages[0]);
    state._reset();
}

TEST(FailureReportTest, TheTitleNamesThePluginOfASingleIncident) {
    auto song = std::make_shared<DMPluginRep>(DMPluginRep{"SongLibraryMover.migrator", "com.ovrin.SongLibraryMover", ""});
    auto one = DMIncident::incidentWithKindResponsiblePluginRepDetails(1, song, "songs - Returned NO");
    auto other = DMIncident::incidentWithKindResponsiblePluginRepDetails(2, nullptr, "other \u2014 Crashed");
    std::string title, description;
    DMMigrationState::migrationFailureReportText({one}, std::string("2B200"), &title, &description);
    EXPECT_EQ(title, "Data Migration failed on 2B200 (com.ovrin.SongLibraryMover)");
    EXPECT_EQ(description.rfind("Data Migration failed on 2B200\nReasons:\nsongs - Returned NO (", 0), 0u);
    EXPECT_NE(description.find("\n\nAdditional diagnostic info in stackshots with prefixes:\nstacks+com.ovrin.upgradeshiftd\n"),
              std::string::npos);
    DMMigrationState::migrationFailureReportText({other}, std::string("2B200"), &title, &description);
    EXPECT_EQ(title, "Data Migration failed on 2B200 (single reason)");
    DMMigrationState::migrationFailureReportText({one, other}, std::string("2B200"), &title, &description);
    EXPECT_EQ(title, "Data Migration failed on 2B200 (multiple reasons)");
    DMMigrationState::migrationFailureReportText({}, std::string("2B200"), &title, &description);
    EXPECT_EQ(title, "Data Migration failed on 2B200");
    EXPECT_EQ(description.rfind("Data Migration failed on 2B200\n\nAdditional", 0), 0u);
    const std::string url = DMMigrationState::problemReportURL("a b (c)", "x\ny");
    EXPECT_EQ(url, "tap-to-radix://new?title=a%20b%20%28c%29&description=x%0Ay");
}

}  // namespace

namespace {

// A window that records what it was told.
struct RecordedWindow : software::DMProgressWindow {
    std::shared_ptr<std::vector<std::string>> calls;
    void setVisible(bool v) override { calls->push_back(v ? "shown" : "hidden"); }
    void setProgress(float f) override { calls->push_back(platform::format("%.2f", double(f))); }
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        software::DMProgressWindowFactory f;
        auto calls = calls_;
        auto made = made_;
        f.forMigration = [calls, made] {
            made->push_back("migration");
            auto w = std::make_shared<RecordedWindow>();
            w->calls = calls;
            return w;
        };
        f.forTest = [calls, made](bool progress, bool inverted) {
            made->push_back(platform::format("test %d %d", progress ? 1 : 0, inverted ? 1 : 0));
            auto w = std::make_shared<RecordedWindow>();
            w->calls = calls;
            return w;
        };
        software::DMSetProgressWindowFactory(f);
    }
    void TearDown() override { software::DMSetProgressWindowFactory({}); }
    std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> made_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(WindowTest, TheWindowTestRunsFifteenSecondsThenHoldsThreeAndEnds) {
    auto clock = platform::dispatch::TestClock::install();
    auto migrator = software::DMMigrator::create();
    std::atomic<bool> finished{false};
    double endedAt = 0;
    const double start = software::DMNow();
    std::thread worker([&] {
        migrator->testMigrationUIWithProgressForceInvertCompletion(false, true, [&] {
            endedAt = software::DMNow();
            finished = true;
        });
    });
    while (!finished) clock->advance(std::chrono::milliseconds(50));
    worker.join();
    EXPECT_GE(endedAt - start, 18.0);
    EXPECT_EQ(*made_, std::vector<std::string>{"test 0 1"});
    ASSERT_GE(calls_->size(), 5u);
    EXPECT_EQ((*calls_)[0], "shown");
    EXPECT_EQ((*calls_)[1], "0.00");
    EXPECT_EQ(calls_->at(calls_->size() - 2), "1.00");
    EXPECT_EQ(calls_->back(), "hidden");
}

TEST_F(WindowTest, AVisibilityRequestWithoutARunTouchesNoWindow) {
    software::DMMigrator::postProgressWindowVisibility(false);
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(calls_->empty());
    EXPECT_TRUE(made_->empty());
}

}  // namespace

namespace {

TEST(MigrateRequestTest, AnUnreadableBuildIsAFailureNeverNotNeeded) {
    auto &state = software::DMMigrationState::sharedInstance();
    state._reset();
    struct Case {
        std::optional<std::string> build, last;
        int64_t result;
    } cases[] = {
        {std::nullopt, std::string("1A"), software::kDMMigrationResultFailure},
        {std::string("1A"), std::string("1A"), software::kDMMigrationResultNotNeeded},
    };
    for (const Case &c : cases) {
        auto invocation = std::make_shared<software::DMClientInvocation>();
        invocation->checkNecessity = true;
        int64_t got = -1;
        bool completed = false;
        invocation->resultsHandler = [&](int64_t r) { got = r; };
        invocation->completion = [&] { completed = true; };
        EXPECT_FALSE(state.shouldStartMigrationWithClientInvocationBuildVersionLastBuildVersion(invocation, c.build, c.last));
        EXPECT_EQ(got, c.result);
        EXPECT_TRUE(completed);
        EXPECT_FALSE(state.isRunActive());
    }
}

}  // namespace
