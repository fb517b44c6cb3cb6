#include "system/consent/database.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/sqlite/store.h"
#include "system/consent/consent_log.h"

namespace sys {

namespace {

// On the database queue only.
sqlite3 *g_connection = nullptr;
bool g_unavailable = false;
// A transaction's body is running: a connection lost meanwhile took the
// transaction with it, so nothing more of the body may run.
bool g_inTransaction = false;

std::mutex g_hookMutex;
std::function<void()> g_shutdownHook;
std::function<void()> g_storeRemovedHook;
// On the database queue only: a damaged store was removed since the last open.
bool g_damagedStoreRemoved = false;
std::atomic<uint64_t> g_posts{0};

// The column declarations keep a tab between name, type and constraint.
constexpr const char *kCreationScript =
    "CREATE TABLE IF NOT EXISTS admin (key\tTEXT\tPRIMARY KEY NOT NULL, value\tINTEGER\tNOT NULL);"
    "CREATE TABLE IF NOT EXISTS policies (id\tINTEGER\tNOT NULL PRIMARY KEY, bundle_id\tTEXT\tNOT NULL, "
    "uuid\tTEXT\tNOT NULL, display\tTEXT\tNOT NULL, UNIQUE (bundle_id, uuid));"
    "CREATE TABLE IF NOT EXISTS active_policy (client\tTEXT\tNOT NULL, client_type\tINTEGER\tNOT NULL, "
    "policy_id\tINTEGER\tNOT NULL, PRIMARY KEY (client, client_type), FOREIGN KEY (policy_id) REFERENCES "
    "policies(id) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TABLE IF NOT EXISTS access (service\tTEXT\tNOT NULL, client\tTEXT\tNOT NULL, "
    "client_type\tINTEGER\tNOT NULL, allowed\tINTEGER\tNOT NULL, prompt_count\tINTEGER\tNOT NULL, csreq\tBLOB, "
    "policy_id\tINTEGER, PRIMARY KEY (service, client, client_type), FOREIGN KEY (policy_id) REFERENCES "
    "policies(id) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TABLE IF NOT EXISTS access_times (service\tTEXT\tNOT NULL, client\tTEXT\tNOT NULL, "
    "client_type\tINTEGER\tNOT NULL, last_used_time\tINTEGER\tNOT NULL, policy_id\tINTEGER, PRIMARY KEY "
    "(service, client, client_type), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON "
    "UPDATE CASCADE);"
    "CREATE TABLE IF NOT EXISTS access_overrides (service\tTEXT\tNOT NULL PRIMARY KEY);"
    "CREATE INDEX IF NOT EXISTS active_policy_id ON active_policy(policy_id);"
    "INSERT OR IGNORE INTO admin (key, value) VALUES ('version', 9);";

constexpr const char *kRebuildAccess =
    "CREATE TABLE NEW_access (service\tTEXT\tNOT NULL, client\tTEXT\tNOT NULL, client_type\tINTEGER\tNOT NULL, "
    "allowed\tINTEGER\tNOT NULL, prompt_count\tINTEGER\tNOT NULL, csreq\tBLOB, policy_id\tINTEGER, PRIMARY KEY "
    "(service, client, client_type), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON "
    "UPDATE CASCADE);"
    "INSERT INTO NEW_access SELECT service, client, client_type, allowed, prompt_count, csreq, NULL FROM access;"
    "DROP TABLE access;"
    "ALTER TABLE NEW_access RENAME TO access;"
    "CREATE TABLE NEW_access_times (service\tTEXT\tNOT NULL, client\tTEXT\tNOT NULL, "
    "client_type\tINTEGER\tNOT NULL, last_used_time\tINTEGER\tNOT NULL, policy_id\tINTEGER, PRIMARY KEY "
    "(service, client, client_type), FOREIGN KEY (policy_id) REFERENCES policies(id) ON DELETE CASCADE ON "
    "UPDATE CASCADE);"
    "INSERT INTO NEW_access_times SELECT service, client, client_type, last_used_time, NULL FROM access_times;"
    "DROP TABLE access_times;"
    "ALTER TABLE NEW_access_times RENAME TO access_times;";

// Location numbers of db_error's call sites.
enum Location : int {
    kLocationStatement = 0,
    kLocationPragmas = 1,
    kLocationBegin = 2,
    kLocationCreate = 3,
    kLocationUpgrade1 = 4,
    kLocationUpgrade4 = 5,
    kLocationUpgrade5 = 6,
    kLocationUpgrade6 = 7,
    kLocationUpgrade7 = 8,
    kLocationUpgrade8 = 9,
    kLocationUpgradeVersion = 10,
    kLocationCommit = 11,
    kLocationBind = 12,
};

// Runs a script of several statements on the open connection; false on
// failure, after db_error.
bool exec_script(const char *sql, int location) {
    if (sqlite3_exec(g_connection, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    db_error(false, location);
    return false;
}

void close_connection() {
    if (g_connection) sqlite3_close_v2(g_connection);
    g_connection = nullptr;
}

bool empty_store_directory() {
    std::error_code ec;
    std::filesystem::directory_iterator it(store_directory(), ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    bool ok = true;
    for (const auto &entry : it) {
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
        if (removeError) ok = false;
    }
    return ok;
}

bool make_store_directory() {
    const std::string path = store_directory();
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        cns_access_log().error("Failed to create %s (%d)", path, ec.value());
        return false;
    }
    ::chmod(path.c_str(), 0700);
    return true;
}

bool read_version(int64_t &version, bool &found) {
    found = false;
    return !db_statement(
        "SELECT value FROM admin WHERE key = 'version'", nullptr,
        [&](sqlite3_stmt *statement) {
            version = sqlite3_column_int64(statement, 0);
            found = true;
        },
        true);
}

// Steps 2 to 8 of an open; the caller handles the unavailable flag.
bool open_steps() {
    if (!make_store_directory()) return false;
    platform::sqlite::Db handle;
    platform::sqlite::Options options;
    options.create = true;
    options.folderMode = 0700;
    options.protectionClass = platform::keystore::kProtectionClassD;
    options.serialized = false;
    if (auto why = platform::sqlite::open(handle, database_path(), options)) {
        cns_access_log().error("Failed to open database: %s", handle.db ? *why : std::string("allocation failed"));
        return false;
    }
    g_connection = handle.release();

    if (!exec_script("PRAGMA journal_mode=WAL;PRAGMA foreign_keys=ON;", kLocationPragmas)) return false;
    if (!exec_script("BEGIN", kLocationBegin)) return false;
    if (!exec_script(kCreationScript, kLocationCreate)) return false;

    int64_t version = 0;
    bool found = false;
    if (!read_version(version, found)) return false;
    cns_access_log().info("using database: %s, version: %d", database_path(), found ? version : 0);

    if (!found || version < 1 || version > kConsentDatabaseVersion) {
        cns_access_log().notice("Downgrading database from version %d to %s", found ? version : 0, "9");
        close_connection();
        bool ok;
        if (!empty_store_directory()) {
            cns_access_log().error("Failed to remove old database");
            ok = false;
        } else {
            ok = db_open();
        }
        post_access_changed();
        return ok;
    }

    const int64_t stored = version;
    bool final_step = false;
    switch (stored) {
        case 1:
        case 2:
        case 3:
            if (!exec_script("DROP TABLE IF EXISTS access;DROP TABLE IF EXISTS access_times;"
                             "DROP TABLE IF EXISTS access_overrides;",
                             kLocationUpgrade1) ||
                !exec_script(kCreationScript, kLocationUpgrade1))
                return false;
            post_access_changed();
            final_step = true;
            break;
        case 4:
            if (!exec_script("ALTER TABLE access ADD COLUMN csreq BLOB", kLocationUpgrade4)) return false;
            [[fallthrough]];
        case 5:
            if (!exec_script("DELETE FROM access_times", kLocationUpgrade5)) return false;
            [[fallthrough]];
        case 6:
            if (!exec_script("DELETE FROM access WHERE service = 'kCNSServicePhotos' AND allowed = 0",
                             kLocationUpgrade6))
                return false;
            post_access_changed();
            [[fallthrough]];
        case 7:
            if (!exec_script(kRebuildAccess, kLocationUpgrade7)) return false;
            [[fallthrough]];
        case 8:
            if (!exec_script("DELETE FROM access WHERE service IN ('kCNSServicePhotos', 'kCNSServicePhotosAdd')",
                             kLocationUpgrade8))
                return false;
            post_access_changed();
            final_step = true;
            break;
        default:
            break;
    }
    if (final_step) {
        cns_access_log().notice("Upgrading database from version %d to %s", stored, "9");
        if (!exec_script("UPDATE admin SET value = 9 WHERE key = 'version'", kLocationUpgradeVersion)) return false;
    }
    return exec_script("COMMIT", kLocationCommit);
}

}  // namespace

std::shared_ptr<platform::dispatch::Queue> db_queue() {
    static const auto queue = platform::dispatch::Queue::createSerial("com.ovrin.cns.db_queue");
    return queue;
}

std::string store_directory() {
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        cns_access_log().fault("HOME is not set; no place for the consent database");
        std::abort();
    }
    return std::string(home) + "/Library/CNS";
}

std::string database_path() { return store_directory() + "/CNS.db"; }

bool db_open() {
    if (g_unavailable) return false;
    if (open_steps()) {
        g_damagedStoreRemoved = false;
        return true;
    }
    g_unavailable = true;
    close_connection();
    if (g_damagedStoreRemoved) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hook = g_storeRemovedHook;
        }
        if (hook) hook();
    }
    return false;
}

void db_error(bool fatal, int location) {
    const std::string message = g_connection ? sqlite3_errmsg(g_connection) : "no connection";
    const int code = g_connection ? sqlite3_errcode(g_connection) : SQLITE_ERROR;
    cns_access_log().error("%s%s", platform::format("database error: %s (%d)", message, location),
                           fatal ? " aborting..." : "");
    close_connection();
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
        empty_store_directory();
        g_damagedStoreRemoved = true;
    }
    if (fatal) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hook = g_shutdownHook;
        }
        if (hook) hook();
        std::abort();
    }
}

bool db_statement(const char *text, const DbBind &bind, const DbRow &row, bool inline_) {
    bool failed = true;
    auto run = [&] {
        if (!g_connection && (g_inTransaction || !db_open())) return;
        sqlite3_stmt *statement = nullptr;
        // Only the first statement of the text is compiled; the tail is ignored.
        if (sqlite3_prepare_v2(g_connection, text, -1, &statement, nullptr) != SQLITE_OK || !statement) {
            if (statement) sqlite3_finalize(statement);
            db_error(false, kLocationStatement);
            return;
        }
        if (bind) bind(statement);
        int result;
        while ((result = sqlite3_step(statement)) == SQLITE_ROW)
            if (row) row(statement);
        sqlite3_finalize(statement);
        if (result == SQLITE_DONE) {
            failed = false;
            return;
        }
        db_error(false, kLocationStatement);
    };
    if (inline_)
        run();
    else
        db_queue()->sync(run);
    return failed;
}

bool db_transaction(const std::function<bool()> &body) {
    bool failed = true;
    db_queue()->sync([&] {
        if (db_statement("BEGIN", nullptr, nullptr, true)) return;
        g_inTransaction = true;
        const bool bodyFailed = body();
        g_inTransaction = false;
        if (!bodyFailed && g_connection) {
            if (!db_statement("END", nullptr, nullptr, true)) {
                failed = false;
                return;
            }
        }
        // A body that failed without a statement error (or an END that did
        // not commit) must not leave the transaction open for the next one.
        if (g_connection && !sqlite3_get_autocommit(g_connection))
            sqlite3_exec(g_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    return failed;
}

void db_close() {
    db_queue()->sync([] { close_connection(); });
}

void post_access_changed() {
    ++g_posts;
    const uint32_t status = platform::notify::post(kAccessChangedNotification);
    if (status != 0)
        cns_access_log().error("Failed to post com.ovrin.cns.access.changed notification (%u)", status);
}

uint64_t access_changed_post_count() { return g_posts.load(); }

void db_bind_text(sqlite3_stmt *statement, int index, const std::string &text) {
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        db_error(true, kLocationBind);
}

void db_bind_int64(sqlite3_stmt *statement, int index, int64_t value) {
    if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) db_error(true, kLocationBind);
}

void db_bind_null(sqlite3_stmt *statement, int index) {
    if (sqlite3_bind_null(statement, index) != SQLITE_OK) db_error(true, kLocationBind);
}

std::string db_column_text(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

bool db_unavailable() {
    bool out = false;
    db_queue()->sync([&] { out = g_unavailable; });
    return out;
}

void db_reset_for_testing() {
    db_queue()->sync([] {
        close_connection();
        g_unavailable = false;
    });
}

void db_set_shutdown_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_shutdownHook = std::move(hook);
}

void db_set_store_removed_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_storeRemovedHook = std::move(hook);
}

}  // namespace sys
