#pragma once
// The consent database "CNS.db" in HOME's "Library/CNS": one connection,
// used only on the serial queue "com.ovrin.cns.db_queue". Every statement
// goes through db_statement or db_transaction; parameters are always bound.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"

namespace sys {

inline constexpr int kConsentDatabaseVersion = 9;
inline constexpr const char *kAccessChangedNotification = "com.ovrin.cns.access.changed";

using DbBind = std::function<void(sqlite3_stmt *)>;
using DbRow = std::function<void(sqlite3_stmt *)>;

// The database queue; every statement that is not inline runs on it.
std::shared_ptr<platform::dispatch::Queue> db_queue();

// Runs the first SQL statement of text; true when it failed. inline runs on
// the caller's thread and is only for code already on the database queue.
bool db_statement(const char *text, const DbBind &bind = nullptr, const DbRow &row = nullptr,
                  bool inline_ = false);
// body runs inside a transaction on the database queue (its statements
// inline); true when BEGIN, body or END failed, and then nothing of it stays.
bool db_transaction(const std::function<bool()> &body);
// Opens, creates or upgrades the database; on the database queue.
bool db_open();
// Logs SQLite's last error, closes the connection, empties the store of a
// corrupt or foreign file, and stops the process when fatal.
void db_error(bool fatal, int location);
// Closes the connection (shutdown); the next statement opens it again.
void db_close();
// Posts kAccessChangedNotification.
void post_access_changed();
// How many times this process has posted it (tests count upgrades' posts).
uint64_t access_changed_post_count();
// HOME + "/Library/CNS"; the process stops when HOME is unset.
std::string store_directory();
std::string database_path();

// Bind helpers: a binding that fails stops the process (db_error fatal).
void db_bind_text(sqlite3_stmt *statement, int index, const std::string &text);
void db_bind_int64(sqlite3_stmt *statement, int index, int64_t value);
void db_bind_null(sqlite3_stmt *statement, int index);
// A text column, "" for NULL.
std::string db_column_text(sqlite3_stmt *statement, int column);

// Whether a failed open has shut the database for this process.
bool db_unavailable();
// Tests: forget the connection and the unavailable flag, as a new process would.
void db_reset_for_testing();

// Called by db_error before a fatal stop (the sync controller's willShutdown).
void db_set_shutdown_hook(std::function<void()> hook);
// Called on the database queue when an open has failed after a damaged
// store was removed, which shuts the database for this process: only a new
// process begins a new store.
void db_set_store_removed_hook(std::function<void()> hook);

}  // namespace sys
