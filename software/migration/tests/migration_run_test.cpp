// One plug-in entry run out of process in real runner processes: a NO, a
// class that is no migrator, a time-out that kills the runner, and a plug-in
// held past its time-out that finishes when time-outs are off.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/migration/migration_environment.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/data_migration_plugin.h"
#include "software/migration/dm_settings.h"
#include "software/migration/tests/stack_snapshots.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
using namespace std::chrono_literals;
using namespace software;
using migration_test::snapshotsWritten;
namespace fs = std::filesystem;

class PluginRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_PLUGINSHIFTRUNNER", PLUGINSHIFTRUNNER_PATH, 1);
        fs::create_directories(root_.resolve("/var/tmp"));
    }
    void TearDown() override { DMSettings::reload(); }

    std::shared_ptr<DataMigrationPlugin> entry(const std::string &behaviour, double sleep = 0, double timeout = 0,
                                               const std::string &principal = "TestMigrator") {
        const std::string name = "Test" + std::to_string(n_++);
        const std::string folder = root_.resolve(platform::migration::kPluginDirectory) + "/" + name + ".migrator";
        fs::create_directories(folder);
        fs::copy_file(TEST_MIGRATOR_PATH, folder + "/" + name);
        Value::Dictionary info{{"CFBundleIdentifier", Value("com.ovrin.test." + name)},
                               {"CFBundleExecutable", Value(name)},
                               {"PrincipalClass", Value(principal)},
                               {"MigrationTestBehaviour", Value(behaviour)},
                               {"MigrationTestSleep", Value(sleep)}};
        platform::plist::writeFileAtomically(folder + "/Info.plist", Value(info), platform::plist::Format::Xml);
        auto rep = std::make_shared<DMPluginRep>(DMPluginRep{name + ".migrator", "com.ovrin.test." + name, folder});
        auto p = DataMigrationPlugin::initWithIdentifierFileSystemRepIsUserAgnostic("com.ovrin.test." + name, rep, false);
        p->setTimeout(timeout);
        return p;
    }
    std::string runs() { return corvel::testing::readFile(root_.resolve("/var/tmp/migration-runs.txt")); }
    // Runs the entry on a thread of its own and, once its runner has begun
    // the plug-in, moves the clock the time-outs are measured on; then makes
    // the release file, when one is named, that a holding plug-in waits for.
    std::shared_ptr<DMIncident> runMovingTheClock(platform::dispatch::TestClock &clock,
                                                  const std::shared_ptr<DataMigrationPlugin> &plugin,
                                                  const std::string &identifier, std::chrono::nanoseconds by,
                                                  const std::string &release = {}) {
        std::shared_ptr<DMIncident> incident;
        std::thread run([&] { incident = plugin->performMigrationWithContext({}); });
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return runs().find(identifier + "\n") != std::string::npos; }, 30s))
            << runs();
        clock.advance(by);
        if (!release.empty()) std::ofstream(release).put('\n');
        run.join();
        return incident;
    }
    corvel::testing::TempRoot root_;
    int n_ = 0;
};

TEST_F(PluginRunTest, SuccessAndNoAnswerOnceAndTheContextArrives) {
    DMSettings::reload();
    EXPECT_EQ(entry("succeed")->performMigrationWithContext({{"SyntheticDidUpgrade", Value(true)}}), nullptr);
    auto context = platform::plist::readFile(root_.resolve("/var/tmp/com.ovrin.test.Test0.context"));
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->get("SyntheticDidUpgrade")->boolValue());
    auto no = entry("no")->performMigrationWithContext({});
    ASSERT_TRUE(no);
    EXPECT_EQ(no->kind(), kDMIncidentReturnedNo);
    EXPECT_EQ(no->details(), "com.ovrin.test.Test1 (Test1.migrator) - Returned NO from -performMigration:");
    EXPECT_EQ(runs(), "com.ovrin.test.Test0\ncom.ovrin.test.Test1\n");
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return snapshotsWritten() == 1; })) << snapshotsWritten();
}

TEST_F(PluginRunTest, AClassThatIsNoMigratorCountsAsNo) {
    DMSettings::reload();
    auto incident = entry("succeed", 0, 0, "QFObject")->performMigrationWithContext({});
    ASSERT_TRUE(incident);
    EXPECT_EQ(incident->kind(), kDMIncidentReturnedNo);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return snapshotsWritten() == 1; })) << snapshotsWritten();
}

TEST_F(PluginRunTest, ATimeOutKillsTheRunnerAndALateAnswerKeepsIt) {
    auto clock = platform::dispatch::TestClock::install();
    DMSettings::reload();
    auto incident = runMovingTheClock(*clock, entry("sleep", 20, 1), "com.ovrin.test.Test0", 1s);
    ASSERT_TRUE(incident);
    EXPECT_EQ(incident->kind(), kDMIncidentWatchdogged);
    EXPECT_NE(incident->details().find(" - Got Watchdogged, pid "), std::string::npos);
    EXPECT_NE(incident->details().find(", after 1 seconds"), std::string::npos);
    // The attempt ceiling bounds an entry without a time-out of its own.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMPluginAttemptCeiling", Value(1.0)));
    DMSettings::reload();
    auto ceiling = runMovingTheClock(*clock, entry("sleep", 20, 0), "com.ovrin.test.Test1", 1s);
    ASSERT_TRUE(ceiling);
    EXPECT_EQ(ceiling->kind(), kDMIncidentWatchdogged);
}

TEST_F(PluginRunTest, ACeilingOfAgesLetsAPluginFinish) {
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMPluginAttemptCeiling", Value(1e300)));
    DMSettings::reload();
    const std::string release = root_.resolve("/var/tmp/com.ovrin.test.Test0.release");
    EXPECT_EQ(runMovingTheClock(*clock, entry("hold", 0, 0), "com.ovrin.test.Test0", 24h, release), nullptr);
}

TEST_F(PluginRunTest, WithTimeOutsOffASlowPluginFinishes) {
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMWatchdogPluginsAfterTimeout", Value(false)));
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.migration", "DMPluginAttemptCeiling", Value(0.5)));
    DMSettings::reload();
    // Held past its time-out and the ceiling, then let go.
    auto slow = entry("hold", 0, 1);
    const std::string release = root_.resolve("/var/tmp/com.ovrin.test.Test0.release");
    EXPECT_EQ(runMovingTheClock(*clock, slow, "com.ovrin.test.Test0", 1500ms, release), nullptr);
}

}  // namespace
