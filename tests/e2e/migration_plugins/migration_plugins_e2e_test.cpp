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
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char *kService = "com.ovrin.upgradeshiftd";

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

int userVersion(const std::string &path) {
    sqlite3 *db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            version = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return version;
}

// A store as the old release left it: a table, no schema version.
void writeOldSqlite(const std::string &path, const char *sql) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class MigrationPluginsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = root_.resolve(platform::migration::kPluginDirectory);
        fs::create_directories(plugins_);
        ASSERT_TRUE(platform::migration::setCurrentBuildVersion("2B200"));
        platform::migration::MigrationEnvironment::sharedInstance().setLastBuildVersion("1A100");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(),
                     {{"com.ovrin.upgradeshiftd.client", Value(true)}, {platform::medialib::kControlEntitlement, Value(true)}}},
                    {UPGRADESHIFTD_PATH, {}},
                    {RUNNER_PATH, {{platform::medialib::kMigrationEntitlement, Value(true)}}},
                    {MEDIAD_PATH, {}}}));
    }
    void TearDown() override {
        corvel::testing::stopLauncher(launcher_);
    }

    // The built bundle, installed as corvel-boot installs it.
    void install(const std::string &name) {
        std::error_code ec;
        fs::copy(std::string(BUNDLES_DIR) + "/" + name + ".bundle", plugins_ + "/" + name + ".migrator",
                 fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    void startLauncher() {
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "upgradeshiftd", std::string(DELIVERABLES_DIR) + "/upgradeshiftd/launch.plist", UPGRADESHIFTD_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "corvel-mediad", std::string(DELIVERABLES_DIR) + "/corvel-mediad/launch.plist", MEDIAD_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kService));
        })) << logText();
    }
    std::string logText() const { return corvel::testing::readFile(log_); }

    static int64_t migrate() {
        auto connection = platform::ipc::Connection::createForService(kService, nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value reply = connection->sendWithReplySync(
            Value(Value::Dictionary{{"msgID", Value(int64_t(0))}, {"checkNecessity", Value(true)}}), 60s);
        connection->cancel();
        const Value *r = reply.get("migrationResult");
        return r ? r->intValue(-1) : -1;
    }

    TempRoot root_;
    std::string plugins_, log_;
    ChildProcess launcher_;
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
