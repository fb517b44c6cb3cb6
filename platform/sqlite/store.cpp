#include "platform/sqlite/store.h"

#include "platform/paths/paths.h"

namespace platform::sqlite {

Db::~Db() {
    if (db) sqlite3_close(db);
}

Statement::Statement(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt); }

std::optional<std::string> open(Db &handle, const std::string &path, bool create, const char *schema) {
    if (create) {
        const std::string folder = path.substr(0, path.rfind('/'));
        if (!paths::makeDirectories(folder, 0755)) return "cannot make " + folder + ": no store";
    }
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &handle.db, flags, nullptr) != SQLITE_OK)
        return "cannot open " + path + ": " + (handle.db ? sqlite3_errmsg(handle.db) : "no store");
    sqlite3_busy_timeout(handle.db, 5000);
    return exec(handle.db, schema);
}

std::optional<std::string> exec(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : "failed";
    sqlite3_free(message);
    return text;
}

void bindText(sqlite3_stmt *statement, int index, const std::string &text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace platform::sqlite
