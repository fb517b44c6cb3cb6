// The small part of SQLite every on-disk store of the platform shares:
// handles that close themselves and opening with the store's schema.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace platform::sqlite {

// One connection, closed with the object.
struct Db {
    sqlite3 *db = nullptr;
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db();
};

// One prepared statement, finalized with the object; false when the SQL
// did not prepare.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement(sqlite3 *db, const char *sql);
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement();
    explicit operator bool() const { return stmt != nullptr; }
};

// Opens the store at path read-write and runs its schema; with create, the
// folder and the file are made when missing. Another process writing makes
// it wait up to five seconds. Nothing on success, else why it failed.
std::optional<std::string> open(Db &handle, const std::string &path, bool create, const char *schema);

// Runs SQL that returns no rows. Nothing on success, else SQLite's message.
std::optional<std::string> exec(sqlite3 *db, const char *sql);

// Binds text by copy (the string may go before the statement runs).
void bindText(sqlite3_stmt *statement, int index, const std::string &text);

}  // namespace platform::sqlite
