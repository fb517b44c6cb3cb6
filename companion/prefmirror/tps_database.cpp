/*
 * Records in SQLite which message last carried each setting or file path, and keeps a separate
 * stash of setting values. A send writes the key rows plus one msgs_type row that says which table
 * the message ID belongs to. Delivery reads that type and deletes the matching rows, while a purge
 * only sets their ID to NULL, so that the getters called without an ID can find them again.
 * Changes to the key tables and the stash go through runInTransaction, which opens the file if
 * needed and commits only when its body returns true. The prepared statements are shared by all
 * calls, so each use has to leave its statement reset.
 */
#include "companion/prefmirror/tps_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "companion/prefmirror/tps_settings.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"

namespace companion {

namespace {

// The handle is created on first use and never deleted, so it stays valid for code that still logs
// while other statics are being destroyed.
const platform::log::Handle &dlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "database");
    return *h;
}

// Each shape is one step; every step leaves its row in meta, so the number
// of meta rows is the shape a file has.
const std::vector<const char *> &schemaSteps() {
    // Add new shapes at the end and leave the earlier steps as they are: a file that already has a
    // step's meta row counts as having that step. A file with two meta rows has shape 2 and lacks
    // the stash table and the cloudEnabled column. The steps can't simply be run twice either,
    // since CREATE INDEX without IF NOT EXISTS and ADD COLUMN both fail when the index or column
    // is already there.
    static const std::vector<const char *> steps = {
        "CREATE TABLE IF NOT EXISTS meta (version INTEGER PRIMARY KEY AUTOINCREMENT, tstamp REAL);"
        "CREATE TABLE IF NOT EXISTS sync_msgs (domain TEXT NOT NULL, key TEXT NOT NULL, messageID TEXT, "
        "PRIMARY KEY(domain, key));"
        "CREATE TABLE IF NOT EXISTS backup_msgs (container TEXT NOT NULL DEFAULT (''), domain TEXT NOT NULL, "
        "key TEXT NOT NULL, messageID TEXT, PRIMARY KEY(container, domain, key));"
        "CREATE TABLE IF NOT EXISTS msgs_type (messageID TEXT NOT NULL PRIMARY KEY, type INTEGER NOT NULL);"
        "CREATE INDEX sync_msgs_messageID_idx ON sync_msgs (messageID ASC);"
        "CREATE INDEX backup_msgs_messageID_idx ON backup_msgs (messageID ASC);"
        "INSERT INTO meta (tstamp) VALUES (datetime('now'));",
        "CREATE TABLE IF NOT EXISTS file_backup_msgs (path TEXT NOT NULL, messageID TEXT, PRIMARY KEY(path));"
        "CREATE INDEX file_backup_msgs_messageID_idx ON file_backup_msgs (messageID ASC);"
        "INSERT INTO meta (tstamp) VALUES (datetime('now'));",
        "CREATE TABLE IF NOT EXISTS stashed_sync_msgs (domain TEXT NOT NULL, key TEXT NOT NULL, data BLOB, "
        "two_way_sync INTEGER, timestamp DOUBLE, PRIMARY KEY(domain, key));"
        "INSERT INTO meta (tstamp) VALUES (datetime('now'));",
        "ALTER TABLE sync_msgs ADD COLUMN cloudEnabled INTEGER;"
        "INSERT INTO meta (tstamp) VALUES (datetime('now'));",
    };
    return steps;
}

// The position in this array is the Stmt value used to reach the statement, so both lists must
// keep the same order. For example, index 5 is untrackSettingsSyncMessage, the delete by domain,
// key and cloud flag. A text inserted in the middle without its enum entry would make every later
// name run the wrong SQL. The numbers passed to the bind calls follow the order of the question
// marks here.
const char *const kStatementText[] = {
    "SELECT type FROM msgs_type WHERE messageID=?",
    "INSERT INTO msgs_type (messageID, type) VALUES (?, ?)",
    "INSERT OR REPLACE INTO sync_msgs (domain, key, messageID, cloudEnabled) VALUES (?, ?, ?, ?)",
    "INSERT OR REPLACE INTO backup_msgs (container, domain, key, messageID) VALUES (?, ?, ?, ?)",
    "INSERT OR REPLACE INTO file_backup_msgs (path, messageID) VALUES (?, ?)",
    // Rows from before the cloud column have NULL there, which means 0.
    "DELETE FROM sync_msgs WHERE domain=? AND key=? AND IFNULL(cloudEnabled, 0)=?",
    "DELETE FROM backup_msgs WHERE container=? AND domain=? AND key=?",
    "DELETE FROM file_backup_msgs WHERE path=?",
    "DELETE FROM sync_msgs WHERE messageID=?",
    "DELETE FROM backup_msgs WHERE messageID=?",
    "DELETE FROM file_backup_msgs WHERE messageID=?",
    "DELETE FROM msgs_type WHERE messageID=?",
    "UPDATE sync_msgs SET messageID=NULL WHERE messageID=?",
    "UPDATE backup_msgs SET messageID=NULL WHERE messageID=?",
    "UPDATE file_backup_msgs SET messageID=NULL WHERE messageID=?",
    "SELECT domain, key, cloudEnabled FROM sync_msgs WHERE messageID=?",
    "SELECT container, domain, key FROM backup_msgs WHERE messageID=?",
    "SELECT path FROM file_backup_msgs WHERE messageID=?",
    "SELECT domain, key, cloudEnabled FROM sync_msgs WHERE messageID IS NULL",
    "SELECT container, domain, key FROM backup_msgs WHERE messageID IS NULL",
    "SELECT path FROM file_backup_msgs WHERE messageID IS NULL",
    "INSERT OR REPLACE INTO stashed_sync_msgs (domain, key, data, two_way_sync, timestamp) VALUES (?, ?, ?, ?, ?)",
    "SELECT domain, key, data, two_way_sync, timestamp FROM stashed_sync_msgs",
    "DELETE FROM stashed_sync_msgs",
    "DELETE FROM msgs_type",
    "DELETE FROM sync_msgs",
    "DELETE FROM backup_msgs",
    "DELETE FROM file_backup_msgs",
    "SELECT COUNT(*) FROM stashed_sync_msgs WHERE NOT (domain=? AND key=?)",
    "DELETE FROM stashed_sync_msgs WHERE domain=? AND key=?",
};

// A missing message ID becomes SQL NULL and not an empty string, because the queries for detached
// rows test for IS NULL.
void bindOptionalText(sqlite3_stmt *s, int index, const std::optional<std::string> &text) {
    if (text) platform::sqlite::bindText(s, index, *text);
    else sqlite3_bind_null(s, index);
}

// The text is copied because SQLite's pointer is only good until the next step or reset. The
// length is asked for after the text, so it is the byte count of the UTF-8 form, and text with
// embedded zero bytes is kept whole.
std::optional<std::string> columnText(sqlite3_stmt *s, int column) {
    const auto *text = sqlite3_column_text(s, column);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// SQLITE_DONE is the normal end of a write, also when it matched no row; busy, constraint and
// misuse codes all count as failure.
bool stepSucceeded(int rc) { return rc == SQLITE_ROW || rc == SQLITE_DONE; }

// A file that is there, not empty, and does not start as a database does.
bool isForeignFile(const std::string &path) {
    // With O_NOFOLLOW a symbolic link fails to open and so is not reported as foreign, which means
    // open() never renames one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char header[16] = {};
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    // An empty file is not foreign, since SQLite accepts a zero-length file as a new database. An
    // unreadable one is left alone too.
    if (n <= 0) return false;
    // A database header is 16 bytes: the 15 characters of the literal and its terminating zero,
    // which the comparison includes. A file of 1 to 15 bytes can't hold it and counts as foreign.
    return n < static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0;
}

}  // namespace

// An extended code holds the primary code in its low byte and the detail number above it. For 778,
// 778 & 0xff is 10 (SQLITE_IOERR) and 778 >> 8 is 3, so kNames[2], "WRITE", is logged. The name
// table must therefore stay in the order of SQLite's detail numbers, which start at 1.
bool TPSDatabaseClassifyError(int code) {
    static const char *const kNames[] = {"READ",   "SHORT_READ", "WRITE",    "FSYNC",    "DIR_FSYNC",
                                         "TRUNCATE", "FSTAT",    "UNLOCK",   "RDLOCK",   "DELETE",
                                         "BLOCKED", "NOMEM",     "ACCESS",   "CHECKRESERVEDLOCK",
                                         "LOCK",   "CLOSE",      "DIR_CLOSE", "SHMOPEN", "SHMSIZE",
                                         "SHMLOCK", "SHMMAP",    "SEEK"};
    // Plain result codes end at 101 (SQLITE_DONE), so they leave here; a bare SQLITE_IOERR (10)
    // has no detail to name.
    if (code < 102) return false;
    const int primary = code & 0xff;
    if (primary != 4 && primary != 5 && primary != 6 && primary != 8 && primary != 10 && primary != 11 &&
        primary != 14)
        return false;
    if (primary != 10) return false;
    // The range check keeps the index within the 22 names; a detail number above that is not
    // logged here and gives false.
    const int n = code >> 8;
    if (n < 1 || n > 22) return false;
    dlog().error("I/O error: %s", kNames[n - 1]);
    return true;
}

std::shared_ptr<TPSDatabase> TPSDatabase::createWithPath(const std::string &path) {
    const std::string standardized = TPSStandardizedPath(path);
    if (standardized.empty()) return nullptr;
    std::shared_ptr<TPSDatabase> db(new TPSDatabase(standardized));
    // The result is not checked on purpose of the caller's pointer: a failed open still yields an
    // object, and isOpen() tries again at the next use.
    db->open();
    return db;
}

// The members, db_ among them, are destroyed after this body, so the statements are finalized
// while their connection still exists.
TPSDatabase::~TPSDatabase() { finalizeAll(); }

void TPSDatabase::finalizeAll() {
    for (auto &s : statements_) {
        // Finalizing a null pointer does nothing, so slots that were never prepared need no check.
        sqlite3_finalize(s);
        s = nullptr;
    }
}

// Once a connection exists this is only a pointer test; until then every call makes a full attempt
// to open.
bool TPSDatabase::isOpen() { return db_.db || open(); }

bool TPSDatabase::open() {
    platform::sqlite::Options options;
    options.folderMode = 0700;
    options.fileMode = 0600;
    options.protectionClass = platform::keystore::kProtectionClassD;
    options.serialized = false;
    options.followSymlink = false;
    options.busyTimeoutMs = 60000;
    options.schema = schemaSteps();
    auto why = platform::sqlite::open(db_, path_, options);
    // The rename needs both a failed open and a wrong header, so a real database that fails for
    // another reason, such as a lock, stays in place.
    if (why && !movedAside_ && isForeignFile(path_)) {
        // Once per process: a file we cannot read as a store is kept for a
        // look, and a fresh store takes its place.
        movedAside_ = true;
        const std::string aside = path_ + ".bad";
        // A rename replaces an earlier file of the same ".bad" name. If it fails, why keeps the
        // first error and the flag, already set, stops this object from trying again.
        if (::rename(path_.c_str(), aside.c_str()) == 0) {
            dlog().error("Moved (%@) aside as (%@): %@", path_, aside, *why);
            ::unlink((path_ + "-wal").c_str());
            ::unlink((path_ + "-shm").c_str());
            // The -wal and -shm files are removed before this second open because SQLite finds
            // them by name and would pair the old ones with the fresh file. The new result
            // replaces why, so success passes the check below.
            why = platform::sqlite::open(db_, path_, options);
        }
    }
    if (why) {
        dlog().error("Error opening SQLite3 DB at (%@): (%d) %s", path_, SQLITE_CANTOPEN, *why);
        return false;
    }
    // Without extended codes a failed step would return plain 10, and TPSDatabaseClassifyError
    // would have no detail to log.
    sqlite3_extended_result_codes(db_.db, 1);
    // A statement that can't be prepared leaves a null slot and doesn't fail the open. The methods
    // check for null, or let stepOnce turn it into SQLITE_MISUSE, so the other statements stay
    // usable.
    for (size_t i = 0; i < kStatementCount; ++i) {
        const int rc = sqlite3_prepare_v2(db_.db, kStatementText[i], -1, &statements_[i], nullptr);
        if (rc != SQLITE_OK) {
            dlog().error("SQL Error: (%d) %s", rc, sqlite3_errmsg(db_.db));
            TPSDatabaseClassifyError(rc);
            statements_[i] = nullptr;
        }
    }
    return true;
}

int TPSDatabase::exec(const char *sql) {
    if (!db_.db) return SQLITE_ERROR;
    char *message = nullptr;
    const int rc = sqlite3_exec(db_.db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK && message) {
        dlog().error("sqlite3_exec(%s) Error: (%d) %s\n", sql, rc, message);
        TPSDatabaseClassifyError(rc);
    }
    // SQLite allocates the message, so it has to be given back with sqlite3_free; a null pointer
    // is fine there.
    sqlite3_free(message);
    return rc;
}

void TPSDatabase::logSqlError(int code) {
    const char *message = db_.db ? sqlite3_errmsg(db_.db) : nullptr;
    dlog().error("SQL Error: (%d) %s", code, message ? message : "(nil)");
    TPSDatabaseClassifyError(code);
}

// EXCLUSIVE takes the write lock at the start, so a body that reads first and then writes isn't
// refused the lock halfway. SQLite doesn't nest BEGIN, so a method that uses runInTransaction must
// not be called from within another one's body.
bool TPSDatabase::begin() { return isOpen() && exec("BEGIN EXCLUSIVE TRANSACTION") == SQLITE_OK; }

void TPSDatabase::commit() {
    const int rc = exec("COMMIT TRANSACTION");
    if (rc != SQLITE_OK) {
        TPSDatabaseClassifyError(rc);
        // A commit that fails, for instance as busy, can leave the transaction open, and then the
        // next BEGIN would fail as well.
        rollback();
    }
}

int TPSDatabase::stepOnce(Stmt s) {
    sqlite3_stmt *st = stmt(s);
    // Callers skip binding when the slot is null and still call this, so a missing statement
    // reaches them as an ordinary failure and their transaction is rolled back.
    if (!st) return SQLITE_MISUSE;
    const int rc = sqlite3_step(st);
    // The code is saved first, and any result row is gone after the reset, so queries whose
    // columns are needed step the statement themselves. Clearing the bindings keeps one call's
    // values from leaking into the next.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc;
}

bool TPSDatabase::stepForEachKey(Stmt s, const KeySet &keys,
                                 const std::function<void(sqlite3_stmt *, const std::string &)> &bind) {
    // An empty set steps nothing and succeeds. On a failure the keys already stepped are not
    // undone here; that is left to the rollback of the surrounding transaction.
    for (const auto &key : keys) {
        if (sqlite3_stmt *st = stmt(s)) bind(st, key);
        const int rc = stepOnce(s);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
    }
    return true;
}

// If the transaction can't begin, the body never runs and the change is dropped; callers get no
// result, so the log is the only trace. A body returns true to commit, also when it found nothing
// to do.
void TPSDatabase::runInTransaction(const std::function<bool()> &body) {
    if (!begin()) return;
    if (!body()) {
        rollback();
        return;
    }
    commit();
}

// Opens no transaction of its own, so the send methods can call it inside theirs. The insert is a
// plain one: an ID that already has a type row violates the primary key and gives false, which
// makes the send roll back its key rows too.
bool TPSDatabase::setMessageTypeForMessageID(int64_t type, const std::string &messageID) {
    if (!isOpen() || !stmt(setMessageTypeForMessageID_)) return false;
    platform::sqlite::bindText(stmt(setMessageTypeForMessageID_), 1, messageID);
    sqlite3_bind_int64(stmt(setMessageTypeForMessageID_), 2, type);
    const int rc = stepOnce(setMessageTypeForMessageID_);
    if (!stepSucceeded(rc)) {
        logSqlError(rc);
        return false;
    }
    return true;
}

// False means either that the ID has no row or that the step failed; only a failure is logged. In
// both cases *type keeps the caller's value, and type may be null when only presence matters.
bool TPSDatabase::getMessageTypeForMessageID(int64_t *type, const std::string &messageID) {
    if (!isOpen()) return false;
    sqlite3_stmt *st = stmt(getMessageTypeForMessageID_);
    if (!st) return false;
    platform::sqlite::bindText(st, 1, messageID);
    const int rc = sqlite3_step(st);
    const bool found = rc == SQLITE_ROW;
    // The column has to be read before the reset below, which is why stepOnce isn't used.
    if (found && type) *type = sqlite3_column_int64(st, 0);
    if (!stepSucceeded(rc)) logSqlError(rc);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return found;
}

bool TPSDatabase::removeMessageFromMessageTypeTable(const std::string &messageID) {
    if (!isOpen() || !stmt(removeMessageFromMessageTypeTable_)) return false;
    platform::sqlite::bindText(stmt(removeMessageFromMessageTypeTable_), 1, messageID);
    const int rc = stepOnce(removeMessageFromMessageTypeTable_);
    if (!stepSucceeded(rc)) {
        logSqlError(rc);
        return false;
    }
    return true;
}

void TPSDatabase::sentSettingsSyncMessageForDomainKeysCloudEnabled(const std::optional<std::string> &messageID,
                                                                   const std::string &domain, const KeySet &keys,
                                                                   bool cloudEnabled) {
    // Key rows and type row are committed together, because delivery and purge find the key rows
    // only through the type row. Sending a key again replaces its row, so it belongs to the latest
    // message. Without a message ID the rows are stored detached and no type row is written.
    runInTransaction([&] {
        const bool stepped = stepForEachKey(setMessageIDForSettingSync, keys, [&](auto *st, const auto &key) {
            platform::sqlite::bindText(st, 1, domain);
            platform::sqlite::bindText(st, 2, key);
            bindOptionalText(st, 3, messageID);
            sqlite3_bind_int(st, 4, cloudEnabled ? 1 : 0);
        });
        return stepped && (!messageID || setMessageTypeForMessageID(kTPSMessageTypeSettingsSync, *messageID));
    });
}

void TPSDatabase::untrackSettingsSyncMessagesForDomainKeysCloudEnabled(const std::string &domain,
                                                                       const KeySet &keys, bool cloudEnabled) {
    runInTransaction([&] {
        // The cloud flag is part of the match: untracking with false leaves a row stored with 1
        // alone, and the other way round.
        return stepForEachKey(untrackSettingsSyncMessage, keys, [&](auto *st, const auto &key) {
            platform::sqlite::bindText(st, 1, domain);
            platform::sqlite::bindText(st, 2, key);
            sqlite3_bind_int(st, 3, cloudEnabled ? 1 : 0);
        });
    });
}

void TPSDatabase::sentSettingsBackupMessageForContainerDomainKeys(const std::optional<std::string> &messageID,
                                                                  const std::optional<std::string> &container,
                                                                  const std::string &domain, const KeySet &keys) {
    runInTransaction([&] {
        const bool stepped = stepForEachKey(setMessageIDForSettingBackup, keys, [&](auto *st, const auto &key) {
            // A missing container is stored as an empty string. SQLite treats NULLs in a key as
            // distinct, so with NULL a repeated send would add rows instead of replacing them, and
            // the untrack statement's container=? would never match.
            platform::sqlite::bindText(st, 1, container.value_or(""));
            platform::sqlite::bindText(st, 2, domain);
            platform::sqlite::bindText(st, 3, key);
            bindOptionalText(st, 4, messageID);
        });
        return stepped && (!messageID || setMessageTypeForMessageID(kTPSMessageTypeSettingsBackup, *messageID));
    });
}

void TPSDatabase::untrackSettingsBackupMessageForContainerDomainKeys(const std::optional<std::string> &container,
                                                                     const std::string &domain,
                                                                     const KeySet &keys) {
    runInTransaction([&] {
        return stepForEachKey(untrackSettingsBackupMessage, keys, [&](auto *st, const auto &key) {
            platform::sqlite::bindText(st, 1, container.value_or(""));
            platform::sqlite::bindText(st, 2, domain);
            platform::sqlite::bindText(st, 3, key);
        });
    });
}

void TPSDatabase::sentFileBackupMessageForFileAtPath(const std::optional<std::string> &messageID,
                                                     const std::string &path) {
    // As with settings, the path's row and the message's type row stand or fall together; a later
    // send for the same path takes the row over.
    runInTransaction([&] {
        sqlite3_stmt *st = stmt(setMessageIDForFileBackup);
        if (st) {
            platform::sqlite::bindText(st, 1, path);
            bindOptionalText(st, 2, messageID);
        }
        const int rc = stepOnce(setMessageIDForFileBackup);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
        return !messageID || setMessageTypeForMessageID(kTPSMessageTypeFileBackup, *messageID);
    });
}

void TPSDatabase::untrackFileBackupMessageForFileAtPath(const std::string &path) {
    runInTransaction([&] {
        if (sqlite3_stmt *st = stmt(untrackFileBackupMessage)) platform::sqlite::bindText(st, 1, path);
        const int rc = stepOnce(untrackFileBackupMessage);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
        return true;
    });
}

void TPSDatabase::messageWasDelivered(const std::string &messageID) {
    runInTransaction([&] {
        int64_t type = -1;
        // An unknown ID is a no-op that still commits, so a second report for the same message
        // changes nothing.
        if (!getMessageTypeForMessageID(&type, messageID)) return true;
        Stmt s;
        switch (type) {
            case kTPSMessageTypeSettingsSync: s = untrackSettingsSyncForMessageID; break;
            case kTPSMessageTypeSettingsBackup: s = untrackSettingsBackupForMessageID; break;
            case kTPSMessageTypeFileBackup: s = untrackFileBackupForMessageID; break;
            default:
                // A type this store never writes: the row alone goes.
                return removeMessageFromMessageTypeTable(messageID);
        }
        // Only rows that still carry this ID are deleted. If a key was sent as message A and then
        // as B, its row holds B, so delivery of A removes just A's type row and the key stays
        // tracked until B is delivered.
        if (sqlite3_stmt *st = stmt(s)) platform::sqlite::bindText(st, 1, messageID);
        const int rc = stepOnce(s);
        // A DELETE ends in SQLITE_DONE even when no row matched, so a message whose keys were all
        // taken over by later sends isn't an error.
        if (rc != SQLITE_DONE) {
            logSqlError(rc);
            return false;
        }
        return removeMessageFromMessageTypeTable(messageID);
    });
}

// Takes the same path as messageWasDelivered but detaches the rows instead of deleting them. The
// keys stay recorded with a NULL ID, and the type row goes because no row refers to that ID any
// more.
void TPSDatabase::messageWasPurged(const std::string &messageID) {
    runInTransaction([&] {
        int64_t type = -1;
        if (!getMessageTypeForMessageID(&type, messageID)) return true;
        Stmt s;
        switch (type) {
            case kTPSMessageTypeSettingsSync: s = setNullMessageIDForSettingSync; break;
            case kTPSMessageTypeSettingsBackup: s = setNullMessageIDForSettingBackup; break;
            case kTPSMessageTypeFileBackup: s = setNullMessageIDForFileBackup; break;
            default: return removeMessageFromMessageTypeTable(messageID);
        }
        if (sqlite3_stmt *st = stmt(s)) platform::sqlite::bindText(st, 1, messageID);
        const int rc = stepOnce(s);
        if (rc != SQLITE_DONE) {
            logSqlError(rc);
            return false;
        }
        return removeMessageFromMessageTypeTable(messageID);
    });
}

void TPSDatabase::getSettingsSyncDataForMessageHandler(
    const std::optional<std::string> &messageID,
    const std::function<void(const std::string &, const KeySet &, bool)> &handler) {
    if (!isOpen()) return;
    // Detached rows need a statement of their own, since messageID=? bound to NULL matches nothing
    // in SQL. That one has no parameter, hence the conditional bind below.
    const Stmt s = messageID ? getSettingsSyncForMessageID : getSettingsSyncWithNullMessageID;
    sqlite3_stmt *st = stmt(s);
    if (!st) return;
    if (messageID) platform::sqlite::bindText(st, 1, *messageID);
    std::map<std::string, KeySet> off, on;
    int rc;
    // Rows are grouped by cloud flag, then domain, and NULL reads as 0. Rows (a, k1, 0), (a, k2,
    // 1) and (b, k3, NULL) give three calls: a {k1} false, b {k3} false, a {k2} true.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto domain = columnText(st, 0);
        auto key = columnText(st, 1);
        if (!domain || !key) continue;
        (sqlite3_column_int(st, 2) != 0 ? on : off)[*domain].insert(*key);
    }
    // A read that breaks off is logged, and the rows gathered so far are still handed over.
    if (rc != SQLITE_DONE) logSqlError(rc);
    // The reset comes before the handlers run, so a handler may call this getter again or change
    // these tables without meeting a half-read statement.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (const auto &[domain, keys] : off) handler(domain, keys, false);
    for (const auto &[domain, keys] : on) handler(domain, keys, true);
}

void TPSDatabase::getSettingsBackupDataForMessageHandler(
    const std::optional<std::string> &messageID,
    const std::function<void(const std::optional<std::string> &, const std::string &, const KeySet &)> &handler) {
    if (!isOpen()) return;
    const Stmt s = messageID ? getSettingsBackupForMessageID : getSettingsBackupWithNullMessageID;
    sqlite3_stmt *st = stmt(s);
    if (!st) return;
    if (messageID) platform::sqlite::bindText(st, 1, *messageID);
    std::map<std::string, std::map<std::string, KeySet>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto container = columnText(st, 0);
        auto domain = columnText(st, 1);
        auto key = columnText(st, 2);
        if (!domain || !key) continue;
        rows[container.value_or("")][*domain].insert(*key);
    }
    if (rc != SQLITE_DONE) logSqlError(rc);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (const auto &[container, domains] : rows) {
        // Turns the stored empty string back into no container, so a caller gets the form it can
        // pass to the send and untrack methods.
        const std::optional<std::string> c = container.empty() ? std::nullopt : std::optional(container);
        for (const auto &[domain, keys] : domains) handler(c, domain, keys);
    }
}

void TPSDatabase::getFileBackupDataForMessageHandler(const std::optional<std::string> &messageID,
                                                     const std::function<void(const std::string &)> &handler) {
    if (!isOpen()) return;
    const Stmt s = messageID ? getFileBackupForMessageID : getFileBackupWithNullMessageID;
    sqlite3_stmt *st = stmt(s);
    if (!st) return;
    if (messageID) platform::sqlite::bindText(st, 1, *messageID);
    // Paths are collected first and handed over in sorted order, after the statement has been
    // reset.
    std::set<std::string> paths;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        if (auto path = columnText(st, 0)) paths.insert(*path);
    if (rc != SQLITE_DONE) logSqlError(rc);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (const auto &path : paths) handler(path);
}

void TPSDatabase::stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(const std::optional<platform::Bytes> &data,
                                                                         const std::string &domain,
                                                                         const std::string &key, bool twoWay,
                                                                         std::optional<double> timestamp) {
    runInTransaction([&] {
        // The count leaves out the pair being stored, so a full stash still accepts a newer value
        // for a pair it holds. With 4096 rows, a known pair counts 4095 others and is replaced,
        // while a new pair counts 4096 and is refused.
        sqlite3_stmt *count = stmt(countStashedOthers);
        if (count) {
            platform::sqlite::bindText(count, 1, domain);
            platform::sqlite::bindText(count, 2, key);
            // The count is read before the reset, which would discard the row.
            const bool full = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) >= kTPSMaxStashedRows;
            sqlite3_reset(count);
            sqlite3_clear_bindings(count);
            if (full) {
                dlog().error("Stash is full (%lld rows); dropped <%@, %@>", static_cast<long long>(kTPSMaxStashedRows),
                             domain, key);
                return false;
            }
        }
        sqlite3_stmt *st = stmt(stashSettingsSyncData);
        if (st) {
            platform::sqlite::bindText(st, 1, domain);
            platform::sqlite::bindText(st, 2, key);
            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. No data is stored as
            // NULL, distinct from a value with content.
            if (data) sqlite3_bind_blob(st, 3, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, 3);
            sqlite3_bind_int(st, 4, twoWay ? 1 : 0);
            if (timestamp) sqlite3_bind_double(st, 5, *timestamp);
            else sqlite3_bind_null(st, 5);
        }
        const int rc = stepOnce(stashSettingsSyncData);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
        return true;
    });
}

bool TPSDatabase::getStashedSettingsSyncDataWithHandler(
    const std::function<void(const std::string &, const std::string &, const std::optional<platform::Bytes> &, bool,
                             std::optional<double>)> &handler) {
    if (!isOpen()) return false;
    sqlite3_stmt *st = stmt(getStashedSettingSyncData);
    if (!st) return false;
    int rc;
    // Unlike the message getters, this one calls the handler between steps, while the SELECT is
    // still open. The handler must not call this method again, since both would step the same
    // statement.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto domain = columnText(st, 0);
        auto key = columnText(st, 1);
        if (!domain || !key) continue;
        std::optional<platform::Bytes> data;
        const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(st, 2));
        const int size = sqlite3_column_bytes(st, 2);
        // NULL and a zero-length blob both arrive as no data.
        if (blob && size > 0) data = platform::Bytes(blob, blob + size);
        std::optional<double> timestamp;
        // The type is checked because sqlite3_column_double returns 0.0 for NULL, which would look
        // like a real timestamp.
        if (sqlite3_column_type(st, 4) != SQLITE_NULL) timestamp = sqlite3_column_double(st, 4);
        handler(*domain, *key, data, sqlite3_column_int(st, 3) != 0, timestamp);
    }
    if (rc != SQLITE_DONE) logSqlError(rc);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// Empties the whole stash in one transaction; the tables that track sent messages are not touched.
void TPSDatabase::flushStashedSettingsSyncData() {
    runInTransaction([&] {
        const int rc = stepOnce(flushStashedSettingSyncData);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
        return true;
    });
}

void TPSDatabase::removeStashedSettingsSyncDataForDomainKey(const std::string &domain, const std::string &key) {
    runInTransaction([&] {
        // Removes a single pair, so a replayed value can be dropped while the others wait. A pair
        // that isn't there still counts as success.
        if (sqlite3_stmt *st = stmt(removeStashedSettingSyncData)) {
            platform::sqlite::bindText(st, 1, domain);
            platform::sqlite::bindText(st, 2, key);
        }
        const int rc = stepOnce(removeStashedSettingSyncData);
        if (!stepSucceeded(rc)) {
            logSqlError(rc);
            return false;
        }
        return true;
    });
}

void TPSDatabase::purgePendingOutgoingMessages() {
    runInTransaction([&] {
        // The four tables are emptied in one transaction, so a failure at any of them restores all
        // and no type row is left without its key rows. The stash holds incoming values and is
        // left as it is.
        for (Stmt s : {purgeMessageTypeTable, purgeSettingsSyncTable, purgeSettingsBackupTable, purgeFileBackupTable}) {
            const int rc = stepOnce(s);
            if (!stepSucceeded(rc)) {
                logSqlError(rc);
                return false;
            }
        }
        return true;
    });
}

}  // namespace companion
