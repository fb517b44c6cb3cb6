#pragma once
// What the end-to-end tests of the migration service share: a root whose
// build moves on from 1A100 to 2B200, built migrator bundles installed as
// corvel-boot installs them, the launcher running upgradeshiftd, and runs
// asked for as a client asks.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/migration/migration_environment.h"
#include "platform/value/value.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

inline constexpr const char *kMigrationService = "com.ovrin.upgradeshiftd";

class MigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = root_.resolve(platform::migration::kPluginDirectory);
        std::filesystem::create_directories(plugins_);
        ASSERT_TRUE(platform::migration::setCurrentBuildVersion("2B200"));
        platform::migration::MigrationEnvironment::sharedInstance().setLastBuildVersion("1A100");
    }
    void TearDown() override { stopLauncher(launcher_); }

    // <bundles>/<name>.bundle as <name>.migrator in the migrator folder.
    void installMigrator(const std::string &bundlesDir, const std::string &name) {
        std::error_code ec;
        std::filesystem::copy(bundlesDir + "/" + name + ".bundle", plugins_ + "/" + name + ".migrator",
                              std::filesystem::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The launcher started with its log in log_, up to the moment the
    // migration service takes connections.
    void launchMigrationService(const std::string &launchd, const std::map<std::string, std::string> &env = {}) {
        log_ = root_.path() + "/launcher.log";
        launcher_ = startLauncher(launchd, log_, env);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(platform::ipc::serviceSocketPath(kMigrationService)); }))
            << logText();
    }
    std::string logText() const { return readFile(log_); }

    // The service's reply to the request, on a connection of its own.
    static platform::Value ask(platform::Value::Dictionary request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto connection = platform::ipc::Connection::createForService(kMigrationService, nullptr);
        connection->setEventHandler([](const platform::Value &) {});
        connection->activate();
        platform::Value reply = connection->sendWithReplySync(platform::Value(std::move(request)), timeout);
        connection->cancel();
        return reply;
    }
    // A run that first checks whether one is needed; its result, -1 when
    // the reply has none.
    static int64_t migrate(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const platform::Value reply =
            ask({{"msgID", platform::Value(int64_t(0))}, {"checkNecessity", platform::Value(true)}}, timeout);
        const platform::Value *r = reply.get("migrationResult");
        return r ? r->intValue(-1) : -1;
    }

    TempRoot root_;
    std::string plugins_, log_;
    ChildProcess launcher_;
};

// The database's user_version; -1 when it cannot be read.
inline int userVersion(const std::string &path) {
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

}  // namespace corvel::testing
