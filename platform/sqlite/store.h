// The small part of SQLite every on-disk store of the platform shares:
// handles that close themselves, and one way to open a store: its folder
// and file made when missing, its data-protection class honoured as the
// device honours it (keystore/file_protection.h), write-ahead logging, a
// busy time-out for other processes that write, and the store's schema kept
// at its version.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keystore/keystore.h"

namespace platform::sqlite {

// One connection, closed with the object.
struct Db {
    sqlite3 *db = nullptr;
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    ~Db();
    // Hands the connection to a caller that closes it itself.
    sqlite3 *release() {
        sqlite3 *out = db;
        db = nullptr;
        return out;
    }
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

// One statement (always the same SQL) prepared once for its connection and
// kept for reuse. A Use holds it for one run and resets it (bindings
// cleared) as it ends, so no read or write stays open between runs. Forget
// it before the connection it was prepared on goes; callers serialise its
// uses.
class CachedStatement {
  public:
    CachedStatement() = default;
    CachedStatement(const CachedStatement &) = delete;
    CachedStatement &operator=(const CachedStatement &) = delete;
    ~CachedStatement() { forget(); }
    void forget();

    struct Use {
        sqlite3_stmt *stmt = nullptr;
        // The statement for sql on db, prepared when this cache has none for
        // db; stmt stays null when it does not prepare.
        Use(CachedStatement &cache, sqlite3 *db, const char *sql);
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        ~Use();
        explicit operator bool() const { return stmt != nullptr; }
    };

  private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
};

enum class Journal {
    kWriteAhead,  // readers and one writer at once across processes
    kRollback,    // every committed byte in the database file itself
};

enum class Sync {
    kDefault,  // SQLite's own (full)
    kNormal,   // in write-ahead mode: a commit outlives the process, a power cut may lose the latest
    kFull,
    // Never synced: a commit outlives the process, but a power cut may lose
    // or damage the store. Only for what stands in for another machine.
    kOff,
};

struct Options {
    // Make the folder (folderMode) and the file when missing; without it a
    // missing store is an error.
    bool create = true;
    mode_t folderMode = 0755;
    // The file's mode when set (an owner-only store: 0600); else the umask's.
    std::optional<mode_t> fileMode = std::nullopt;
    // The class a new file gets; an existing file keeps the one recorded on
    // it. While the device keeps that class shut the store does not open
    // (EPERM, named in the reason). Each store names its class; the
    // default is no protection.
    int protectionClass = keystore::kProtectionClassD;
    Journal journal = Journal::kWriteAhead;
    Sync sync = Sync::kDefault;
    // Off for a connection that one thread at a time uses.
    bool serialized = true;
    bool followSymlink = true;
    int busyTimeoutMs = 5000;
    // The schema by version: step i brings a store of version i to i + 1
    // (the version is the database's user_version). Step 0 makes the
    // first shape with CREATE … IF NOT EXISTS, so that a store written
    // before it had a version is taken up as it is. A later shape is a new
    // step at the end; steps already shipped never change. Empty: a second
    // connection to a store another has opened.
    std::vector<const char *> schema = {};
    // A file SQLite finds damaged or no store at all is set aside as
    // "<path>.unreadable" (its journal files beside it, named alike; one
    // set aside before stays, and the next is "<path>.unreadable.2", …)
    // and a new store begun. Never one that failed for another reason (locked,
    // full, refused): that still fails, and keeps its data.
    bool setAsideDamaged = false;
};

// Opens the store at path with options. Steps the store has not had yet
// run in one transaction; a store of a version newer than the steps is not
// opened. Nothing on success, else why it failed. When a damaged store was
// set aside (setAsideDamaged), why it was is left in setAside.
std::optional<std::string> open(Db &handle, const std::string &path, const Options &options,
                                std::string *setAside = nullptr);

// The store's schema version (its user_version), or nothing when it cannot
// be read.
std::optional<int> schemaVersion(sqlite3 *db);

// Copies a write-ahead store's log back into its database on a thread of its
// own, through a connection of its own, once the log has grown by kPages
// since it last asked: a checkpoint syncs the disk, and the writer's commits
// (and whoever waits for them) no longer wait for that. Only when commits
// come so fast that the log reaches kWriterPages without starting over does
// the writer copy it itself. It goes before the writer's connection closes;
// the last close still copies what is left.
class BackgroundCheckpoint {
  public:
    static constexpr int kPages = 1000;  // SQLite's own automatic checkpoint
    // Each checkpoint costs its two syncs however little it copies: a log
    // that outruns them is followed a quarter of the mark at a time.
    static constexpr int kFollowPages = kPages / 4;
    static constexpr int kWriterPages = 2 * kPages;

    // For writer, the connection open at path with options; null with why
    // when the second connection does not open.
    static std::unique_ptr<BackgroundCheckpoint> start(sqlite3 *writer, const std::string &path, Options options,
                                                       std::string *why = nullptr);
    BackgroundCheckpoint(const BackgroundCheckpoint &) = delete;
    BackgroundCheckpoint &operator=(const BackgroundCheckpoint &) = delete;
    // Gives the writer its own checkpoints back, lets one under way here
    // end, and closes.
    ~BackgroundCheckpoint();

  private:
    struct State;
    explicit BackgroundCheckpoint(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Runs SQL that returns no rows. Nothing on success, else SQLite's message.
std::optional<std::string> exec(sqlite3 *db, const char *sql);

// Binds text by copy (the string may go before the statement runs).
void bindText(sqlite3_stmt *statement, int index, const std::string &text);

}  // namespace platform::sqlite
