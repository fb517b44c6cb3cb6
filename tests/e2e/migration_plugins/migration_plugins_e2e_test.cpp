// The shipped migrator bundles as upgradeshiftd runs them after a changed
// build: each bundle in its runner process over a data root holding the old
// release's data, answered to a client of the daemon.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>

#include "platform/crashreport/crash_report.h"
#include "platform/health/store.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/medialib/library_database.h"
#include "platform/medialib/media_library.h"
#include "platform/prefs/prefs.h"
#include "platform/migration/migration_environment.h"
#include "tests/support/launched_system.h"
#include "tests/support/migration_rig.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::userVersion;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;


// A store as the old release left it: a table, no schema version.
void writeOldSqlite(const std::string &path, const char *sql) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class MigrationPluginsTest : public corvel::testing::MigrationTest {
  protected:
    void SetUp() override {
        MigrationTest::SetUp();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{corvel::testing::selfPath(),
                     {{"com.ovrin.upgradeshiftd.client", Value(true)}, {platform::medialib::kControlEntitlement, Value(true)}}},
                    {UPGRADESHIFTD_PATH, {}},
                    {RUNNER_PATH, {{platform::medialib::kMigrationEntitlement, Value(true)}}},
                    {MEDIAD_PATH, {}}}));
    }
    // The built bundle, installed as corvel-boot installs it.
    void install(const std::string &name) { installMigrator(BUNDLES_DIR, name); }

    void startLauncher() {
        ASSERT_TRUE(corvel::testing::installLaunchDescriptions(
            root_, DELIVERABLES_DIR, {{"upgradeshiftd", UPGRADESHIFTD_PATH}, {"corvel-mediad", MEDIAD_PATH}}));
        launchMigrationService(LAUNCHD_PATH);
    }
};

TEST_F(MigrationPluginsTest, ARunUpgradesTheOldStores) {
    install("VitalsStoreMover");
    install("SongLibraryMover");
    // The music library as the older release left it: its database at an
    // older version, in line with a cloud library, and the music app's switch on.
    {
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::medialib::openStore(db));
        ASSERT_FALSE(platform::sqlite::exec(db.db, "INSERT INTO settings (key, value) VALUES ('databaseVersion', 1510000),"
                                                   " ('property.MLCloudDatabaseRevision', 4)"));
    }
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.mobilevemmo", "MusicShowCloudMediaEnabledSetting", Value(true)));
    const std::string health = platform::health::databasePath();
    writeOldSqlite(health, "CREATE TABLE settings (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
    ASSERT_EQ(userVersion(health), 0);
    startLauncher();
    EXPECT_EQ(migrate(), 1) << logText();
    EXPECT_GE(userVersion(health), 1);
    auto library = platform::medialib::Store::open();
    ASSERT_TRUE(library);
    EXPECT_EQ(library->databaseVersion(), platform::medialib::kLibraryDatabaseVersion);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.mobilevemmo", "MusicShowCloudMediaEnabledSettingRevisionID"),
              Value(int64_t(1)));
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.mobilevemmo", "MusicShowCloudMediaEnabledSetting").isNull());
    // Nothing is left to do on the same build.
    EXPECT_EQ(migrate(), 2) << logText();
}

TEST_F(MigrationPluginsTest, AStoreThatCannotMigrateFailsTheRunWithAnIncident) {
    install("VitalsStoreMover");
    // A folder where the store's file belongs: the store cannot open it.
    fs::create_directories(platform::health::databasePath());
    startLauncher();
    EXPECT_EQ(migrate(), 0) << logText();
    const std::string reason = "com.ovrin.VitalsStoreMover (VitalsStoreMover.migrator) - Returned NO from -performMigration:";
    EXPECT_TRUE(waitUntil([&] {
        for (const auto &path : platform::crashreport::reportPaths())
            if (corvel::testing::readFile(path).find(reason) != std::string::npos) return true;
        return false;
    })) << logText();
}

}  // namespace
