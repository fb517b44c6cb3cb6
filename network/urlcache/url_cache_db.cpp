/*
 * Keeps an on-disk URL cache in SQLite: one class opens and closes connections after checking the
 * client's access to the folder, and a derived one adds schema, prepared statements, transactions
 * and disk usage. Rows live in three tables joined by entry_ID, while larger bodies can sit in
 * files beside the database. A batch opens the write connection, begins, steps its statements and
 * commits, and body files are removed or kept to match the outcome. Methods named _NoLock expect
 * the caller to hold the write lock. Damage found while executing SQL leads to emptying the file
 * and building the schema again.
 */
#include "network/urlcache/url_cache_db.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"
#include "platform/urlload/file_store.h"

namespace network {

namespace {

// The handle is allocated once and never deleted, so destructors that run at process exit can
// still log through it.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.webcached", "db");
    return *h;
}

// Read-write, create, serialized; links are not followed into the file.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;

// The table is meant to hold a single row. isSchemaCurrent accepts exactly one row and one column,
// so an empty table counts as an unfinished schema.
const char *kCreateSchemaVersion = "CREATE table cfurl_cache_schema_version(schema_version INTEGER);";
// request_key is UNIQUE, so a second insert for the same key fails with a constraint error instead
// of adding a duplicate. AUTOINCREMENT keeps the id of a deleted row from being handed out again.
const char *kCreateResponse =
    "CREATE table cfurl_cache_response(entry_ID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, \t version INTEGER, "
    "hash_value INTEGER, storage_policy INTEGER, request_key TEXT UNIQUE, \t time_stamp NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP, partition TEXT);";
// Here entry_ID has no AUTOINCREMENT: the insert binds it explicitly, so that the row shares its
// id with the one in cfurl_cache_response. No foreign key ties them, so each table needs its own
// delete.
const char *kCreateBlob =
    "CREATE table cfurl_cache_blob_data(entry_ID INTEGER PRIMARY KEY, response_object BLOB, request_object BLOB, "
    "\t\t\t  proto_props BLOB, user_info BLOB);";
const char *kCreateReceiver =
    "CREATE table cfurl_cache_receiver_data(entry_ID INTEGER PRIMARY KEY, isDataOnFS INTEGER, receiver_data BLOB);";

const char *kInsertResponse =
    "INSERT into cfurl_cache_response (version, hash_value, storage_policy, \t\t\t\t\t\t\t\t\t request_key, "
    "partition) VALUES (?, ?, ?, ?, ?);";
const char *kInsertBlob =
    "INSERT into cfurl_cache_blob_data (entry_ID, response_object, request_object,\t\t\t\t\t\t\t\t\t proto_props, "
    "user_info) \t\t\t\t\t\t\t\t\t VALUES (?, ?, ?, ?, ?);";
const char *kInsertReceiver =
    "INSERT into cfurl_cache_receiver_data (entry_ID, isDataOnFS, receiver_data) \t\t\t\t\t\t\t\t\t VALUES (?, ?, "
    "?);";
// The row id is bound last, as parameter 5, and request_key is not among the columns changed: an
// update keeps the entry's key.
const char *kUpdateResponse =
    "UPDATE cfurl_cache_response SET version=?, hash_value=?, storage_policy=?, partition=?\t\t\t\t\t\t\t\t\t "
    "WHERE entry_ID=?;";
const char *kUpdateBlob =
    "UPDATE cfurl_cache_blob_data SET response_object=?, request_object=?,\t\t\t\t\t\t\t\t\t proto_props=?, "
    "user_info=? WHERE entry_ID=?;";
// The bind order differs from the insert: receiver_data is parameter 1 and isDataOnFS parameter 2,
// while kInsertReceiver takes the id, then isDataOnFS, then the data.
const char *kUpdateReceiver = "UPDATE cfurl_cache_receiver_data SET receiver_data=?, isDataOnFS=? WHERE entry_ID=?;";
// This is an inner join, so an entry whose receiver row is absent yields no row at all, just like
// an unknown key.
const char *kSelectEntry =
    "SELECT r.entry_ID, d.receiver_data, d.isDataOnFS FROM cfurl_cache_response r, cfurl_cache_receiver_data d "
    "WHERE r.request_key=? AND d.entry_ID=r.entry_ID";
const char *kDeleteResponse = "DELETE from cfurl_cache_response WHERE entry_ID=?;";
const char *kDeleteBlob = "DELETE from cfurl_cache_blob_data WHERE entry_ID=?;";
const char *kDeleteReceiver = "DELETE from cfurl_cache_receiver_data WHERE entry_ID=?;";

bool deviceUnlockedSinceBoot() { return platform::keystore::currentProtectionState().unlockedSinceBoot; }

// Takes the pointer by reference and nulls it, so a second call does nothing and the prepare
// methods see an empty field to fill again.
void finalize(sqlite3_stmt *&statement) {
    if (!statement) return;
    sqlite3_reset(statement);
    sqlite3_finalize(statement);
    statement = nullptr;
}

// The size of a file, or none when it cannot be inspected.
bool fileSize(const std::string &path, uint64_t *size) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link fails the regular-file test and is not
    // counted under the size of its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

// ---- QFURLStorageDB ----

QFURLStorageDB::QFURLStorageDB() = default;

// A derived object has already finalized its statements and closed its connections by now; what is
// left here is any connection the base still holds.
QFURLStorageDB::~QFURLStorageDB() { _closeDB(); }

// With a held folder descriptor the store is opened through it, so body files go to the folder
// that was checked even if the path now names another one. Without a descriptor the path alone
// decides.
std::shared_ptr<platform::urlload::FileResponseStore> QFURLStorageDB::bodyFileStore() const {
    if (_cacheFolder.descriptor)
        return platform::urlload::FileResponseStore::openWithDescriptor(_dbPathDirectory, _cacheFolder.descriptor->get());
    return platform::urlload::FileResponseStore::open(_dbPathDirectory, 1);
}

// Decides whether the client process may use the database, and is run again before each open,
// since the folder, the sandbox answer and the owner of the pid can all change in between. The
// first failing test ends it with false.
bool QFURLStorageDB::checkAccessToDatabaseFile() {
    if (_cacheFolder.descriptor) {
        struct stat held {}, named {};
        // Device and inode together identify a folder. If the path now leads to a different pair
        // than the held descriptor, the folder was replaced or renamed and the path may no longer
        // be used.
        if (::fstat(_cacheFolder.descriptor->get(), &held) != 0 || ::stat(_dbPathDirectory.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            logger().error("The cache folder %@ of process %d is no longer the one checked", _dbPathDirectory,
                           _clientPid);
            return false;
        }
    }
    struct stat st {};
    // Before the first open there is no Cache.db and realpath would fail on it, so the folder that
    // will contain it is tested in its place.
    const std::string tested = ::stat(_dbPathFile.c_str(), &st) == 0 ? _dbPathFile : _dbPathDirectory;
    char resolved[PATH_MAX];
    // Links are resolved first so that the sandbox is asked about the real location, not about a
    // name that points elsewhere.
    if (!::realpath(tested.c_str(), resolved)) {
        logger().error("realpath() returned NULL for %s", tested);
        return false;
    }
    const std::string path = resolved;
    if (platform::sandbox::sandboxCheckPath(_clientPid, "file-read-data", path) != 0 ||
        platform::sandbox::sandboxCheckPath(_clientPid, "file-write-data", path) != 0) {
        logger().error("Process %d does not have access to path %s", _clientPid, path);
        return false;
    }
    // The answer was about whatever process has the pid now.
    if (_cacheFolder.client && !_cacheFolder.client->isCurrent()) {
        logger().error("Process %d is no longer the client of %s", _clientPid, path);
        return false;
    }
    return true;
}

// Opens the database file and returns a connection the caller owns, or null. The format must take
// the path, the result code and the cause, in that order; passing null keeps a failure quiet.
sqlite3 *QFURLStorageDB::openConnection(const char *failureFormat) {
    sqlite3 *connection = nullptr;
    const int rc = sqlite3_open_v2(_dbPathFile.c_str(), &connection, kOpenFlags, nullptr);
    if (rc == SQLITE_OK) {
        // Usable while locked once the device has been unlocked since boot.
        int recorded = 0;
        // The class is set just for a file that has none recorded, so a class chosen earlier is
        // left as it is.
        if (platform::keystore::getProtectionClassOfPath(_dbPathFile, &recorded, false) == 0 &&
            recorded == platform::keystore::kProtectionClassUnrecorded)
            platform::keystore::setProtectionClassOfPath(_dbPathFile, platform::keystore::kProtectionClassC, false);
        return connection;
    }
    // SQLite usually hands back a handle even when the open fails, and it carries the detailed
    // message. When there is none, as after a failed allocation, the text comes from the code
    // alone.
    if (failureFormat)
        logger().log(platform::log::Level::Default, failureFormat, _dbPathFile, rc,
                     connection ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
    // A failed open still leaves a handle to release; closing a null one is a harmless no-op.
    sqlite3_close(connection);
    return nullptr;
}

// Returns false if a write connection is already open, as well as on failure. Callers therefore
// test _dbWriteConnection first, as openCacheDB does.
bool QFURLStorageDB::_openDBWriteConnections() {
    if (!checkAccessToDatabaseFile() || _dbWriteConnection || !deviceUnlockedSinceBoot()) return false;
    _dbWriteConnection = openConnection(
        "NetworkStorageDB:_openDBWriteConnections: failed to open write connection to DB @ %s.  Error=%d. Cause=%s");
    return _dbWriteConnection != nullptr;
}

bool QFURLStorageDB::_openDBReadConnections() {
    // Access is checked before the open flag, so a client that has lost access gets false even
    // while the read connection is still open.
    if (!checkAccessToDatabaseFile()) return false;
    if (_isDBOpen) return true;
    std::lock_guard lock(_dbReadConnectionLock);
    if (!deviceUnlockedSinceBoot() || _dbReadConnection) return false;
    _dbReadConnection = openConnection(
        "NetworkStorageDB:_openDBReadConnections: failed to open read connection to DB @ %s.  Error=%d. Cause=%s");
    if (_dbReadConnection) _isDBOpen = true;
    return _isDBOpen;
}

// Gives a connection that is not stored in any field; the caller must pass it to closeConnection.
// Unlike openConnection it leaves the file's protection class alone and reports SQLITE_CANTOPEN by
// the null result, without a log line.
sqlite3 *QFURLStorageDB::openReadWriteConnection() {
    if (!checkAccessToDatabaseFile() || !deviceUnlockedSinceBoot()) return nullptr;
    sqlite3 *connection = nullptr;
    const int rc = sqlite3_open_v2(_dbPathFile.c_str(), &connection, kOpenFlags, nullptr);
    if (rc == SQLITE_OK) return connection;
    if (rc != SQLITE_CANTOPEN)
        logger().error(
            "NetworkStorageDB:openReadWriteConnection: failed to open read connection to DB @ %s.  Error=%d. "
            "Cause=%s",
            _dbPathFile, rc, connection ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
    sqlite3_close(connection);
    return nullptr;
}

void QFURLStorageDB::closeConnection(sqlite3 *connection) {
    // sqlite3_close_v2 does not refuse when statements are still open: the connection lingers
    // until the last of them is finalized.
    if (connection) sqlite3_close_v2(connection);
}

void QFURLStorageDB::_closeDB() {
    _closeDBReadConnections();
    _closeDBWriteConnections();
}

void QFURLStorageDB::_closeDBReadConnections() {
    std::lock_guard lock(_dbReadConnectionLock);
    if (_dbReadConnection) {
        const int rc = sqlite3_close(_dbReadConnection);
        if (rc == SQLITE_OK) _dbReadConnection = nullptr;
        else logger().error("UNEXPECTED: close of sql read connection result=%d", rc);
    }
    _isDBOpen = false;
}

void QFURLStorageDB::_closeDBWriteConnections() {
    if (!_dbWriteConnection) return;
    // sqlite3_close answers SQLITE_BUSY and leaves the connection open while a statement on it is
    // not finalized. That is why the callers in the derived class finalize theirs first.
    const int rc = sqlite3_close(_dbWriteConnection);
    if (rc == SQLITE_OK) {
        _dbWriteConnection = nullptr;
        return;
    }
    logger().error("CLOSE-WRITE-ERROR: self=%p _dbWriteConnection=%p, result=%d", static_cast<const void *>(this),
                   static_cast<const void *>(_dbWriteConnection), rc);
    if (rc != SQLITE_BUSY) {
        logger().error("_closeDBWriteConnections: UNEXPECTED close result for sql write connection. result=%d", rc);
        return;
    }
    // Something still uses the connection: the background retries own it
    // from here, so this object never waits on them nor is touched by them.
    sqlite3 *connection = _dbWriteConnection;
    // Clearing the field lets a new write connection be opened while the old one is still being
    // retried.
    _dbWriteConnection = nullptr;
    // The lambda captures just the raw connection, not this, so the object can be destroyed while
    // the retries are still running.
    platform::dispatch::Queue::global()->async([connection] {
        for (int attempt = 0; attempt < kCacheStatementRetryCount; ++attempt) {
            const int result = sqlite3_close(connection);
            if (result == SQLITE_OK) return;
            if (result != SQLITE_BUSY)
                logger().error(
                    "_closeDBWriteConnections: Trying to close the DB connection but unexpected results returned. "
                    "result=%d",
                    result);
            // The pause follows each failed attempt, so the job occupies its queue thread for up
            // to two seconds times the retry count before it falls back to sqlite3_close_v2.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        // Given up: SQLite closes it once its last statement goes.
        sqlite3_close_v2(connection);
    });
}

// ---- QFURLStorageURLCacheDB ----

QFURLStorageURLCacheDB::QFURLStorageURLCacheDB(const std::string &directory, int32_t maxSize, int32_t clientPid,
                                               bool schemaCheck, QFURLStorageCacheFolder folder) {
    // The folder and the client pid must be in place before the schema check below, because each
    // open goes through checkAccessToDatabaseFile, which reads both.
    _cacheFolder = std::move(folder);
    _entryIDsToDelete.reserve(10);
    _clientPid = clientPid;
    _maxDBSize = maxSize;
    // Trailing slashes are cut so the file name is joined with one: "/a/b//" becomes "/a/b" and
    // the file "/a/b/Cache.db". The size test keeps a lone "/" from becoming empty.
    _dbPathDirectory = directory;
    while (_dbPathDirectory.size() > 1 && _dbPathDirectory.back() == '/') _dbPathDirectory.pop_back();
    _dbPathFile = _dbPathDirectory + "/Cache.db";
    // A new file has no version table, so the check fails and the tables are built here. A maximum
    // size under the minimum makes the open fail, and then the schema is left untouched.
    if (schemaCheck && !isSchemaCurrent() && openAndPrepareWriteCacheDB_NoLock()) {
        _setDBSchemaAndPragmas();
        _closeDBWriteConnections();
    }
}

QFURLStorageURLCacheDB::~QFURLStorageURLCacheDB() { cleanupAndShutdown_Lock(); }

// Takes the write lock itself, so it must not be called with the lock held. Statements go before
// connections, or the close would be refused as busy.
void QFURLStorageURLCacheDB::cleanupAndShutdown_Lock() {
    std::lock_guard lock(_dbWriteConnectionLock);
    _finalizeAllDBStatements();
    _closeDB();
}

// Ends any open transaction by closing its connection, and brings the body files back in line with
// the rows. The caller holds the write lock.
void QFURLStorageURLCacheDB::cleanupWriteConnections_NoLock() {
    _finalizeWriteConnectionDBStatements();
    _closeDBWriteConnections();
    // Closed before its commit, the transaction is rolled back.
    _bodyFilesTakenAtCommit.clear();
    // Files written for rows that are now undone have nothing naming them any more, so they are
    // deleted, while the files that were due for removal stay.
    dropNewBodyFilesOfRolledBackRows();
}

// Opens the write connection without preparing statements, which suits updateToCurrentSchema: the
// tables are about to be dropped or may not exist yet.
bool QFURLStorageURLCacheDB::openCacheDB() {
    if (_dbWriteConnection) return true;
    if (_maxDBSize >= kMinimumPersistentCacheSize) {
        if (!_openDBWriteConnections()) return false;
        _activateSecureDelete();
        return true;
    }
    // A size of zero means no persistent cache was asked for and is declined silently; a positive
    // size under the minimum is logged.
    if (_maxDBSize > 0)
        logger().error(
            "NetworkStorageURLCacheDB-openCacheDB: size of DB specified too small (%ld).  No persistent DB opened "
            "at %@.",
            _maxDBSize, _dbPathDirectory);
    return false;
}

// Does what openCacheDB does and also prepares the statements. Transactions come through here, so
// a connection closed by an earlier cleanup is reopened on demand.
bool QFURLStorageURLCacheDB::openAndPrepareWriteCacheDB_NoLock() {
    if (_dbWriteConnection) return true;
    if (_maxDBSize >= kMinimumPersistentCacheSize) {
        if (!_openDBWriteConnections()) return false;
        _activateSecureDelete();
        // A statement that did not prepare stays none; its user says so.
        _prepareDBStatements();
        return true;
    }
    if (_maxDBSize > 0)
        logger().error(
            "NetworkStorageURLCacheDB-openAndPrepareWriteCacheDB_NoLock: size of DB specified too small (%ld).  No "
            "persistent DB opened at %@.",
            _maxDBSize, _dbPathDirectory);
    return false;
}

// ---- schema ----

bool QFURLStorageURLCacheDB::isSchemaCurrent() {
    // A version once found current is remembered, so later calls open no connection.
    // recoverFromCorruption sets it to 0 to end that.
    if (_schemaVersion == kCurrentCacheSchemaVersion) return true;
    sqlite3 *connection = openReadWriteConnection();
    if (!connection) {
        logger().error("The read-connection to the DB=%@ is NOT valid.  Unable to determine schema version.",
                       _dbPathFile);
        return false;
    }
    char **table = nullptr;
    int rows = 0, columns = 0;
    const int rc = sqlite3_get_table(connection, "SELECT schema_version from cfurl_cache_schema_version", &table,
                                     &rows, &columns, nullptr);
    bool current = false;
    // A busy database is in use by another connection. Calling it current is the careful answer,
    // since false makes the constructor drop and recreate the tables.
    if (rc == SQLITE_BUSY) {
        current = true;
    } else if (rc != SQLITE_OK) {
        logger().debug("SCHEMA:  SQL schema version read failed. Recoverable error. rc=%d", rc);
    } else if (rows == 1 && columns == 1) {
        // table[0] is the column's name, table[1] the one cell.
        if (table[1]) _schemaVersion = static_cast<int32_t>(std::strtol(table[1], nullptr, 10));
        current = _schemaVersion == kCurrentCacheSchemaVersion;
    }
    // The result array belongs to SQLite and is released on each path, including a failed query,
    // where the pointer is null and the call does nothing.
    sqlite3_free_table(table);
    closeConnection(connection);
    return current;
}

// Drops and recreates all tables and their indexes, then records the version. It takes the write
// lock itself, so callers must have released it, and it ends with the write connection closed.
bool QFURLStorageURLCacheDB::_setDBSchemaAndPragmas() {
    sqlite3 *separate = nullptr;
    sqlite3 *connection = _dbWriteConnection;
    if (!connection) connection = separate = openReadWriteConnection();
    if (!connection) return false;
    writeLock();
    struct Step {
        const char *sql;
        const char *failure;  // none: the result is ignored
        bool retry;
        bool withConnection;  // the message names the connection first
    };
    // Order matters. auto_vacuum takes effect directly only while the database has no tables, so
    // it comes first. Each table is dropped before its create, which also drops its indexes and
    // frees their names. The drops with no message can be ignored because a table that stayed
    // would make the following create fail and be reported.
    const Step steps[] = {
        {"PRAGMA auto_vacuum = 2;",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: _dbWriteConnection=%p DB=%@ pragma auto vacuum - %s. ErrCode: "
         "%d.",
         true, true},
        {"PRAGMA journal_mode=WAL;", "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ pragma wal enable - %s. ErrCode: %d.",
         true, false},
        {"DROP table IF EXISTS cfurl_cache_schema_version;",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: _dbWriteConnection=%p DB=%@ drop schema table - %s. ErrCode: "
         "%d.",
         true, true},
        {kCreateSchemaVersion, "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ version create - %s. ErrCode: %d.",
         true, false},
        {"DROP table IF EXISTS cfurl_cache_response;", nullptr, true, false},
        {kCreateResponse, "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ response create - %s. ErrCode: %d.", true,
         false},
        {"DROP table IF EXISTS cfurl_cache_blob_data;", nullptr, true, false},
        {kCreateBlob, "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ blob_data create - %s. ErrCode: %d.", true,
         false},
        {"DROP table IF EXISTS cfurl_cache_receiver_data;", nullptr, false, false},
        {kCreateReceiver, "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ receiver_data create - %s. ErrCode: %d.",
         false, false},
        {"CREATE INDEX request_key_index ON cfurl_cache_response(request_key);",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ index on request_key - %s. ErrCode: %d.", true, false},
        {"CREATE INDEX time_stamp_index ON cfurl_cache_response(time_stamp);",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ table index on time_stamp - %s. ErrCode: %d.", true, false},
        {"CREATE INDEX proto_props_index ON cfurl_cache_blob_data(entry_ID);",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ table index on blob_data - %s. ErrCode: %d.\n", true,
         false},
        {"CREATE INDEX receiver_data_index ON cfurl_cache_receiver_data(entry_ID);",
         "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ table index on receiver_data - %s. ErrCode: %d.", true,
         false},
    };
    bool ok = true, rebuilt = false;
    for (const Step &step : steps) {
        // Steps without retry run once through sqlite3_exec, so they neither wait on a busy
        // database nor start recovery from damage.
        const int rc = step.retry ? execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                                        step.sql, connection, kCacheStatementRetryCount, true)
                                  : sqlite3_exec(connection, step.sql, nullptr, nullptr, nullptr);
        // Damage met on the write connection was recovered from by a rebuild
        // that closed it: the store is written anew, nothing is left to do
        // here, and the closed connection is never touched again.
        if (!separate && connection != _dbWriteConnection) {
            rebuilt = true;
            // The nested rebuild reports through _schemaVersion: recovery sets it to 0, and it
            // becomes current again only after the version row has been written.
            ok = _schemaVersion == kCurrentCacheSchemaVersion;
            break;
        }
        if (rc == SQLITE_OK || !step.failure) continue;
        if (step.withConnection)
            logger().error(step.failure, static_cast<const void *>(_dbWriteConnection), _dbPathFile,
                           sqlite3_errmsg(connection), rc);
        else
            logger().error(step.failure, _dbPathFile, sqlite3_errmsg(connection), rc);
        ok = false;
        break;
    }
    // The version row goes in last. If the work stops earlier, the version table is missing or
    // empty, isSchemaCurrent returns false, and the next check builds everything again.
    if (ok && !rebuilt) {
        char *insert = sqlite3_mprintf("INSERT INTO cfurl_cache_schema_version VALUES (%d)", kCurrentCacheSchemaVersion);
        if (!insert) {
            logger().error(
                "ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ table schema version string - %s. ErrCode: %d.",
                _dbPathFile, sqlite3_errmsg(connection), SQLITE_NOMEM);
            ok = false;
        } else {
            const int rc = execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                insert, connection, kCacheStatementRetryCount, true);
            if (rc != SQLITE_OK) {
                logger().error("ERROR: QFURLStorageURLCacheDB _setDBSchema: DB=%@ table schema version - %s. ErrCode: %d.",
                               _dbPathFile, sqlite3_errmsg(connection), rc);
                ok = false;
            } else {
                _schemaVersion = kCurrentCacheSchemaVersion;
            }
            // Memory from sqlite3_mprintf must go back through sqlite3_free, not free.
            sqlite3_free(insert);
        }
    }
    // separate is null when the write connection was used, and closeConnection accepts that.
    closeConnection(separate);
    // Runs on success and failure alike. The next user goes through
    // openAndPrepareWriteCacheDB_NoLock and gets statements prepared against the new tables.
    cleanupWriteConnections_NoLock();
    writeUnlock();
    return ok;
}

void QFURLStorageURLCacheDB::updateToCurrentSchema() {
    // Asked for from a request's thread while a batch may hold the write
    // connection: it is opened, and in the end closed with its statements,
    // only under the write lock, never under a batch at work.
    {
        std::lock_guard lock(_dbWriteConnectionLock);
        if (!openCacheDB()) return;
        // The rows that name the body files are about to be dropped, after which nothing could
        // find those files to delete them. Nothing is purged if the database did not open.
        _purgeAllFileSystemCacheData();
    }
    _setDBSchemaAndPragmas();
    {
        std::lock_guard lock(_dbWriteConnectionLock);
        cleanupWriteConnections_NoLock();
    }
    // Both figures are measured again, as they would otherwise still count the purged files and
    // the old database.
    updateFSBackedCacheUsageOnDisk();
    updateSQLiteDBCacheUsageOnDisk();
}

void QFURLStorageURLCacheDB::_purgeAllFileSystemCacheData() {
    auto store = bodyFileStore();
    if (!store) {
        logger().error("ERROR: _purgeAllFileSystemCacheData - failed to get the path to the FS cached data at %@",
                       _dbPathDirectory);
        return;
    }
    store->removeAll();
}

void QFURLStorageURLCacheDB::_activateSecureDelete() {
    // secure_delete makes SQLite overwrite deleted content with zeros. It belongs to the
    // connection rather than the file, so it is set after each open of the write connection. A
    // failure is logged and the connection is used anyway.
    const int rc = execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
        "PRAGMA secure_delete=true;", _dbWriteConnection, kCacheStatementRetryCount, false);
    if (rc != SQLITE_OK)
        logger().error("ERROR: _activateSecureDelete: DB=%@ failed to set PRAGMA secure_delete=true - %s. ErrCode: %d.",
                       _dbPathFile, _dbWriteConnection ? sqlite3_errmsg(_dbWriteConnection) : "", rc);
}

// ---- statements ----

sqlite3_stmt *QFURLStorageURLCacheDB::prepare(const char *sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(_dbWriteConnection, sql, -1, &statement, nullptr) != SQLITE_OK) {
        // A failed prepare normally leaves the pointer null, and finalizing null does nothing.
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

bool QFURLStorageURLCacheDB::_prepareDBStatements() {
    // Both results are taken before they are combined, so a failure in the first group does not
    // keep the delete statements from being prepared.
    const bool insertUpdate = _prepareDBInsertUpdateStatements();
    const bool remove = _prepareDBDeleteStatements();
    return insertUpdate && remove;
}

bool QFURLStorageURLCacheDB::_prepareDBInsertUpdateStatements() {
    if (!_dbWriteConnection) return true;
    bool ok = true;
    if (!_sqlInsertStmtResponse) {
        int rc = sqlite3_prepare_v2(_dbWriteConnection, kInsertResponse, -1, &_sqlInsertStmtResponse, nullptr);
        // The first prepare on a connection has to read the schema from the file and so can meet
        // another connection's lock. It waits and retries; the statements after it find the schema
        // loaded and are prepared once.
        for (int retry = 0; rc == SQLITE_BUSY && retry < kCacheStatementRetryCount; ++retry) {
            std::this_thread::sleep_for(busyRetryDelay_);
            rc = sqlite3_prepare_v2(_dbWriteConnection, kInsertResponse, -1, &_sqlInsertStmtResponse, nullptr);
        }
        if (rc != SQLITE_OK) {
            finalize(_sqlInsertStmtResponse);
            logger().error("INIT-FAIL: _sqlInsertStmtResponse=%p, DB=%@, error-code:%d.",
                           static_cast<const void *>(_sqlInsertStmtResponse), _dbPathFile, rc);
            ok = false;
        }
    }
    // Pointers to the fields let one loop fill them. A field that already holds a statement is
    // kept, so calling this again prepares just the missing ones, and one failure does not stop
    // the rest.
    const std::pair<sqlite3_stmt **, const char *> others[] = {
        {&_sqlInsertStmtBlobData, kInsertBlob},   {&_sqlInsertStmtReceiverData, kInsertReceiver},
        {&_sqlUpdateResponseStmt, kUpdateResponse}, {&_sqlUpdateBlobDataStmt, kUpdateBlob},
        {&_sqlUpdateReceiverDataStmt, kUpdateReceiver}, {&_sqlSelectEntry_idAndRecevierDataForKeyStmt, kSelectEntry},
    };
    for (const auto &[field, sql] : others) {
        if (!*field) *field = prepare(sql);
        ok = ok && *field;
    }
    return ok;
}

bool QFURLStorageURLCacheDB::_prepareDBDeleteStatements() {
    if (!_dbWriteConnection) return false;
    bool ok = true;
    // The three statements belong together: removing an entry means deleting its id from all three
    // tables.
    const std::pair<sqlite3_stmt **, const char *> group[] = {
        {&_sqlDeleteStmtResponse, kDeleteResponse},
        {&_sqlDeleteStmtBlobData, kDeleteBlob},
        {&_sqlDeleteStmtReceiverData, kDeleteReceiver},
    };
    for (const auto &[field, sql] : group) {
        if (!*field) *field = prepare(sql);
        ok = ok && *field;
    }
    return ok;
}

bool QFURLStorageURLCacheDB::_finalizeAllDBStatements() { return _finalizeWriteConnectionDBStatements(); }

bool QFURLStorageURLCacheDB::_finalizeWriteConnectionDBStatements() {
    _finalizeDBDeleteStatements();
    return _finalizeDBInsertUpdateStatements();
}

bool QFURLStorageURLCacheDB::_finalizeDBInsertUpdateStatements() {
    for (sqlite3_stmt **field :
         {&_sqlInsertStmtResponse, &_sqlInsertStmtBlobData, &_sqlInsertStmtReceiverData, &_sqlUpdateResponseStmt,
          &_sqlUpdateBlobDataStmt, &_sqlUpdateReceiverDataStmt, &_sqlSelectEntry_idAndRecevierDataForKeyStmt})
        finalize(*field);
    return true;
}

bool QFURLStorageURLCacheDB::_finalizeDBDeleteStatements() {
    for (sqlite3_stmt **field : {&_sqlDeleteStmtResponse, &_sqlDeleteStmtBlobData, &_sqlDeleteStmtReceiverData})
        finalize(*field);
    return true;
}

// Maps the outcome of a step to a few codes: SQLITE_OK for a row or completion, SQLITE_CONSTRAINT,
// SQLITE_BUSY when the attempts run out, or the raw error. The statement is not reset here, so the
// caller must do that before using it again.
int QFURLStorageURLCacheDB::stepSQLStatementToCompletionWithRetry(sqlite3_stmt *statement, int retryCount) {
    if (!statement) {
        logger().error("ERROR: stepSQLStatement:toCompletionWithRetry - nil statement, nothing to step.");
        return SQLITE_ERROR;
    }
    if (retryCount < 1) return SQLITE_ERROR;
    for (int attempt = 0; attempt < retryCount; ++attempt) {
        const int rc = sqlite3_step(statement);
        // A busy step is repeated at once, without the pause that the exec variant makes between
        // attempts.
        if (rc == SQLITE_BUSY) continue;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_OK) return SQLITE_OK;
        // The low byte of an extended code is its primary code. SQLITE_CONSTRAINT_UNIQUE is 2067,
        // and 2067 & 0xff is 19, SQLITE_CONSTRAINT. It is not logged, because a duplicate key is
        // an answer for the caller to handle.
        if ((rc & 0xff) == SQLITE_CONSTRAINT) return SQLITE_CONSTRAINT;
        logger().error("Error: stepSQLStatement:toCompletionWithRetry - stepping returned unhandled result=%d, DB=%@",
                       rc, _dbPathFile);
        return rc;
    }
    return SQLITE_BUSY;
}

// Runs SQL text that returns nothing of interest, waiting out a busy database and starting
// recovery when the file is damaged. writeLockHeld must tell the truth, because recovery releases
// and retakes the lock according to it. After recovery the passed connection may be closed.
int QFURLStorageURLCacheDB::execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(const char *sql,
                                                                                            sqlite3 *connection,
                                                                                            int retryCount,
                                                                                            bool writeLockHeld) {
    if (!sql || !connection || retryCount < 1) return SQLITE_ERROR;
    for (int attempt = 0; attempt < retryCount; ++attempt) {
        char *message = nullptr;
        const int rc = sqlite3_exec(connection, sql, nullptr, nullptr, &message);
        // Comparing the primary code catches the extended forms too: SQLITE_BUSY_SNAPSHOT is 517,
        // and 517 & 0xff is 5, SQLITE_BUSY.
        const int primary = rc & 0xff;
        if (primary != SQLITE_BUSY && message) {
            if (rc != SQLITE_OK)
                logger().error(
                    "Error: execSQLStatement:onConnection:toCompletionWithRetry:writeLockHelp - SQL=%s, "
                    "error-code=%d, error-message=%s",
                    sql, rc, message);
        }
        // Each attempt may allocate its own message, so it is freed inside the loop; freeing null
        // is a no-op.
        sqlite3_free(message);
        if (rc == SQLITE_OK) return SQLITE_OK;
        if (primary == SQLITE_BUSY) {
            std::this_thread::sleep_for(busyRetryDelay_);
            continue;
        }
        if (primary == SQLITE_CONSTRAINT) return SQLITE_CONSTRAINT;
        // A file that is not a database at all is as damaged as a corrupt one.
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return recoverFromCorruption(connection, writeLockHeld);
        return rc;
    }
    return SQLITE_BUSY;
}

// Empties the damaged file in place, through the connection that met the damage, and then has the
// schema rebuilt. The returned code tells how the emptying went; whether the tables came back
// shows in _schemaVersion.
int QFURLStorageURLCacheDB::recoverFromCorruption(sqlite3 *connection, bool writeLockHeld) {
    // Met again while rebuilding: give up rather than rebuild forever.
    if (recovering_) return SQLITE_CORRUPT;
    recovering_ = true;
    // The rebuild takes the write lock several times, so a lock held by the caller must be
    // released first or this thread would wait for itself.
    if (writeLockHeld) writeUnlock();
    // With this setting on, VACUUM resets the database to an empty one without having to read its
    // damaged content. It is switched off straight after, so that later VACUUMs behave normally.
    sqlite3_db_config(connection, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    int rc = sqlite3_exec(connection, "VACUUM;", nullptr, nullptr, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    if (rc != SQLITE_OK) {
        // A header SQLite cannot read at all: cut the file to nothing
        // through the connection's own handle.
        sqlite3_file *handle = nullptr;
        rc = sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &handle);
        if (rc == SQLITE_OK && handle && handle->pMethods) rc = handle->pMethods->xTruncate(handle, 0);
        else if (rc == SQLITE_OK) rc = SQLITE_CORRUPT;
    }
    // The emptied file takes incremental vacuum only through a VACUUM.
    for (const char *sql : {"PRAGMA auto_vacuum = 2;", "VACUUM;", "PRAGMA journal_mode=WAL;"})
        if (rc == SQLITE_OK) rc = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
    // The rebuild takes the write lock itself.
    _schemaVersion = 0;
    // Statements and connection are dropped so the rebuild starts on a fresh one. A connection
    // that is not the write connection stays open, for its owner to close.
    if (connection == _dbWriteConnection) {
        std::lock_guard lock(_dbWriteConnectionLock);
        cleanupWriteConnections_NoLock();
    }
    updateToCurrentSchema();
    // Restores the state the caller reported, so its own unlock still matches.
    if (writeLockHeld) writeLock();
    recovering_ = false;
    return rc;
}

// IMMEDIATE takes SQLite's write lock at the start, so a competing writer is met here, where the
// retries are, and not halfway through the batch.
bool QFURLStorageURLCacheDB::beginTransaction_NoLock() {
    return openAndPrepareWriteCacheDB_NoLock() &&
           execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
               "BEGIN IMMEDIATE TRANSACTION;", _dbWriteConnection, kCacheStatementRetryCount, true) == SQLITE_OK;
}

bool QFURLStorageURLCacheDB::commitTransaction_NoLock() {
    // If the connection was closed during the batch, a new one is opened here, but it has no
    // transaction, so the COMMIT fails and the batch is correctly reported as not committed.
    const bool committed = openAndPrepareWriteCacheDB_NoLock() &&
                           execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                               "COMMIT TRANSACTION;", _dbWriteConnection, kCacheStatementRetryCount, true) == SQLITE_OK;
    // A commit refused with the batch still open (a reader of an older
    // journal in the way) drops the batch: left open, it would take in the
    // next operation of the connection, which then answers YES for rows
    // undone when the connection closes.
    if (!committed && _dbWriteConnection && !sqlite3_get_autocommit(_dbWriteConnection) &&
        sqlite3_exec(_dbWriteConnection, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
        cleanupWriteConnections_NoLock();
    // Old body files are removed and clients told only once the rows are durable. Removing a file
    // earlier could leave a rolled-back row naming a file that is gone.
    if (committed) {
        if (auto store = bodyFileStore())
            for (const std::string &name : _bodyFilesTakenAtCommit) store->removeFile(name.c_str());
        for (const auto &tell : _clientToldAtCommit) tell();
        _bodyFilesNewInTransaction.clear();
        _clientToldAtCommit.clear();
    }
    // Rolled back, the rows name the files still.
    _bodyFilesTakenAtCommit.clear();
    // After a successful commit the list is already empty and this returns early; after a failed
    // one it deletes the files the batch had written.
    dropNewBodyFilesOfRolledBackRows();
    return committed;
}

void QFURLStorageURLCacheDB::dropNewBodyFilesOfRolledBackRows() {
    // Clients waiting for the commit are dropped without a call, since what they would have been
    // told did not happen.
    _clientToldAtCommit.clear();
    if (_bodyFilesNewInTransaction.empty()) return;
    if (auto store = bodyFileStore())
        for (const std::string &name : _bodyFilesNewInTransaction) store->removeFile(name.c_str());
    _bodyFilesNewInTransaction.clear();
    updateFSBackedCacheUsageOnDisk();
}

// ---- usage ----

void QFURLStorageURLCacheDB::updateFSBackedCacheUsageOnDisk() {
    auto store = bodyFileStore();
    // If the store cannot be opened, the previous figure is kept and still goes into the total.
    if (store) _currentFSBackedUsage = store->usage();
    else logger().error("ERROR: failed to get the path to the FS cached data at %@", _dbPathDirectory);
    _currentTotalPersistentCacheUsage = _currentFSBackedUsage + _currentSQLiteDBUsage;
}

void QFURLStorageURLCacheDB::updateSQLiteDBCacheUsageOnDisk() {
    uint64_t size = 0;
    // A file that cannot be inspected counts nothing, so the figure never
    // carries the companions of an earlier measurement.
    _currentSQLiteDBUsage = 0;
    if (fileSize(_dbPathFile, &size)) _currentSQLiteDBUsage = size;
    else logger().debug("DEBUG: there is no SQL cache DB located at %@.", _dbPathFile);
    // In WAL mode recent writes may sit in the -wal file, so the companions belong to the size.
    // With 40960 bytes in Cache.db, 32768 in -shm and 8192 in -wal, the usage is 81920.
    for (const std::string &companion : {_dbPathFile + "-shm", _dbPathFile + "-wal"}) {
        if (fileSize(companion, &size)) _currentSQLiteDBUsage += size;
        else logger().debug("DEBUG: there is no SQL cache DB located at %@.", companion);
    }
    _currentTotalPersistentCacheUsage = _currentFSBackedUsage + _currentSQLiteDBUsage;
}

uint32_t QFURLStorageURLCacheDB::getcurrentTotalPersistentCacheUsage() {
    updateFSBackedCacheUsageOnDisk();
    updateSQLiteDBCacheUsageOnDisk();
    // The total is 64 bits wide and is capped, not cut. 5368709120 bytes would turn into
    // 1073741824 by a plain cast and look like a small cache; here it gives 4294967295.
    return _currentTotalPersistentCacheUsage > UINT32_MAX ? UINT32_MAX
                                                          : static_cast<uint32_t>(_currentTotalPersistentCacheUsage);
}

}  // namespace network
