#include "platform/medialib/media_library.h"

#include <random>

#include "platform/base/format.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"

namespace platform::medialib {
namespace {

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS libraries (
    uid TEXT PRIMARY KEY, name TEXT NOT NULL, is_device INTEGER NOT NULL, validity TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS played (id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL, queue TEXT NOT NULL);
)";

std::string randomIdentifier() {
    std::random_device device;
    return platform::format("%08X%08X", device(), device());
}

std::string column(sqlite3_stmt *statement, int index) {
    const auto *text = sqlite3_column_text(statement, index);
    return text ? reinterpret_cast<const char *>(text) : "";
}

}  // namespace

std::unique_ptr<Store> Store::open() {
    std::unique_ptr<Store> store(new Store());
    if (sqlite::open(store->db_, paths::resolve(kStorePath), true, kSchema)) return nullptr;
    // The device library exists from the start; the insert is a no-op once it does.
    sqlite::Statement add(store->db_.db,
                          "INSERT INTO libraries (uid, name, is_device, validity) SELECT ?1, 'Wrist Device', 1, ?2 "
                          "WHERE NOT EXISTS (SELECT 1 FROM libraries WHERE is_device = 1)");
    if (!add) return nullptr;
    sqlite::bindText(add.stmt, 1, randomIdentifier());
    sqlite::bindText(add.stmt, 2, randomIdentifier());
    if (sqlite3_step(add.stmt) != SQLITE_DONE) return nullptr;
    return store;
}

std::vector<Library> Store::libraries() {
    std::vector<Library> out;
    sqlite::Statement q(db_.db, "SELECT uid, name, is_device, validity FROM libraries ORDER BY is_device DESC, uid");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW)
        out.push_back({column(q.stmt, 0), column(q.stmt, 1), sqlite3_column_int(q.stmt, 2) != 0, column(q.stmt, 3)});
    return out;
}

std::optional<Library> Store::deviceLibrary() {
    for (Library &library : libraries())
        if (library.isDevice) return std::move(library);
    return std::nullopt;
}

bool Store::radioEnabled() {
    sqlite::Statement q(db_.db, "SELECT value FROM settings WHERE key = 'radio'");
    return q && sqlite3_step(q.stmt) == SQLITE_ROW && sqlite3_column_int(q.stmt, 0) != 0;
}

bool Store::recordPlay(const PlayRequest &request) {
    sqlite::Statement q(db_.db, "INSERT INTO played (app, queue) VALUES (?1, ?2)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, request.app);
    sqlite::bindText(q.stmt, 2, request.queue);
    return sqlite3_step(q.stmt) == SQLITE_DONE;
}

std::vector<PlayRequest> Store::played() {
    std::vector<PlayRequest> out;
    sqlite::Statement q(db_.db, "SELECT app, queue FROM played ORDER BY id");
    while (q && sqlite3_step(q.stmt) == SQLITE_ROW) out.push_back({column(q.stmt, 0), column(q.stmt, 1)});
    return out;
}

bool Store::addSharedLibrary(const Library &library) {
    if (library.uniqueIdentifier.empty()) return false;
    sqlite::Statement q(db_.db, "INSERT OR REPLACE INTO libraries (uid, name, is_device, validity) VALUES (?1, ?2, 0, ?3)");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, library.uniqueIdentifier);
    sqlite::bindText(q.stmt, 2, library.name);
    sqlite::bindText(q.stmt, 3, library.syncValidityToken.empty() ? randomIdentifier() : library.syncValidityToken);
    return sqlite3_step(q.stmt) == SQLITE_DONE && changed();
}

bool Store::removeLibrary(const std::string &uniqueIdentifier) {
    // The device library stays.
    sqlite::Statement q(db_.db, "DELETE FROM libraries WHERE uid = ?1 AND is_device = 0");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, uniqueIdentifier);
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1 && changed();
}

bool Store::setRadioEnabled(bool enabled) {
    sqlite::Statement q(db_.db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('radio', ?1)");
    if (!q) return false;
    sqlite3_bind_int(q.stmt, 1, enabled ? 1 : 0);
    return sqlite3_step(q.stmt) == SQLITE_DONE && changed();
}

bool Store::setSyncValidityToken(const std::string &uniqueIdentifier, const std::string &token) {
    sqlite::Statement q(db_.db, "UPDATE libraries SET validity = ?2 WHERE uid = ?1");
    if (!q) return false;
    sqlite::bindText(q.stmt, 1, uniqueIdentifier);
    sqlite::bindText(q.stmt, 2, token);
    return sqlite3_step(q.stmt) == SQLITE_DONE && sqlite3_changes(db_.db) == 1;
}

bool Store::changed() {
    notify::DistributedCenter::defaultCenter().post(kLibrariesChangedNotification);
    return true;
}

}  // namespace platform::medialib
