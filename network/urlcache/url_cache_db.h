#pragma once
// The URL cache database of one client's cache folder D: "Cache.db" (schema
// 202, write-ahead log, incremental auto-vacuum) and the body files beside
// it. webcached is its single writer; the client's URL loading reads the
// same files itself.

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/urlcache/cache_entries.h"
#include "platform/codesign/audit_token.h"
#include "platform/urlload/file_store.h"
#include "platform/value/value.h"

namespace network {

class QFURLStorageTaskManager;

// The smallest limit for which a database is opened (5 MiB).
inline constexpr int32_t kMinimumPersistentCacheSize = 0x500000;
inline constexpr int kCurrentCacheSchemaVersion = 202;
inline constexpr int kCacheStatementRetryCount = 10;

// A client's cache folder as the service holds it once the client's access
// was checked: the folder's descriptor, through which its body files are
// reached, and the client process itself, so a pid taken by another process
// later is never asked for in its place.
struct QFURLStorageCacheFolder {
    std::shared_ptr<const platform::FileDescriptor> descriptor;
    std::optional<platform::codesign::AuditToken> client;
};

// The connections, locks and access rules every store of the daemon shares.
class QFURLStorageDB {
  public:
    QFURLStorageDB();
    virtual ~QFURLStorageDB();
    QFURLStorageDB(const QFURLStorageDB &) = delete;
    QFURLStorageDB &operator=(const QFURLStorageDB &) = delete;

    // The client may read and write the database file (or, before it
    // exists, its folder); with a held folder, the folder's name still
    // leads to it and the client process is still the one checked.
    bool checkAccessToDatabaseFile();
    // The body files' store: through the held folder when there is one.
    std::shared_ptr<platform::urlload::FileResponseStore> bodyFileStore() const;
    int bodyFolderDescriptor() const { return _cacheFolder.descriptor ? _cacheFolder.descriptor->get() : -1; }
    bool _openDBWriteConnections();
    bool _openDBReadConnections();
    // A connection for one operation, owned by the caller; none on failure.
    sqlite3 *openReadWriteConnection();
    void closeConnection(sqlite3 *connection);
    void _closeDB();
    void _closeDBReadConnections();
    void _closeDBWriteConnections();

    void writeLock() { _dbWriteConnectionLock.lock(); }
    void writeUnlock() { _dbWriteConnectionLock.unlock(); }

    const std::string &dbPathDirectory() const { return _dbPathDirectory; }
    const std::string &dbPathFile() const { return _dbPathFile; }
    bool isDBOpen() const { return _isDBOpen; }
    int32_t maxDBSize() const { return _maxDBSize; }
    void setMaxDBSize(int32_t size) { _maxDBSize = size; }
    int32_t clientPid() const { return _clientPid; }

  protected:
    sqlite3 *_dbReadConnection = nullptr;
    sqlite3 *_dbWriteConnection = nullptr;
    std::mutex _dbReadConnectionLock;
    std::mutex _dbWriteConnectionLock;
    bool _isDBOpen = false;
    std::string _dbPathDirectory;
    std::string _dbPathFile;
    int32_t _maxDBSize = 0;
    int32_t _clientPid = 0;
    QFURLStorageCacheFolder _cacheFolder;

  private:
    sqlite3 *openConnection(const char *failureFormat);
};

class QFURLStorageURLCacheDB : public QFURLStorageDB {
  public:
    QFURLStorageURLCacheDB(const std::string &directory, int32_t maxSize, int32_t clientPid, bool schemaCheck = false,
                           QFURLStorageCacheFolder folder = {});
    ~QFURLStorageURLCacheDB() override;

    bool openCacheDB();
    bool openAndPrepareWriteCacheDB_NoLock();
    bool openAndPrepareReadCacheDB() { return _openDBReadConnections(); }
    void cleanupAndShutdown_Lock();
    void cleanupWriteConnections_NoLock();

    bool isSchemaCurrent();
    bool _setDBSchemaAndPragmas();
    void updateToCurrentSchema();
    void _purgeAllFileSystemCacheData();
    void _activateSecureDelete();

    bool _prepareDBStatements();
    bool _prepareDBInsertUpdateStatements();
    bool _prepareDBDeleteStatements();
    bool _finalizeAllDBStatements();
    bool _finalizeWriteConnectionDBStatements();
    bool _finalizeDBInsertUpdateStatements();
    bool _finalizeDBDeleteStatements();

    int stepSQLStatementToCompletionWithRetry(sqlite3_stmt *statement, int retryCount);
    int execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(const char *sql, sqlite3 *connection,
                                                                        int retryCount, bool writeLockHeld);
    bool beginTransaction_NoLock();
    bool commitTransaction_NoLock();

    void updateFSBackedCacheUsageOnDisk();
    void updateSQLiteDBCacheUsageOnDisk();
    // Both measured; the total saturates at what the 32-bit reply can hold.
    uint32_t getcurrentTotalPersistentCacheUsage();

    int32_t schemaVersion() const { return _schemaVersion; }
    uint64_t currentFSBackedUsage() const { return _currentFSBackedUsage; }
    uint64_t currentSQLiteDBUsage() const { return _currentSQLiteDBUsage; }
    uint64_t currentTotalPersistentCacheUsage() const { return _currentTotalPersistentCacheUsage; }
    int32_t minSizeForFileSystemBackedCacheItem() const { return _minSizeForFileSystemBackedCacheItem; }
    void setMinSizeForFileSystemBackedCacheItem(int32_t size) { _minSizeForFileSystemBackedCacheItem = size; }
    int32_t getMinSizeForVMCachedResource() const { return _minSizeForFileSystemBackedCacheItem; }
    bool performingShrink() const { return _performingShrink; }
    void setPerformingShrink(bool shrinking) { _performingShrink = shrinking; }
    // Past the limit and with no shrink under way, a shrink is scheduled on
    // the manager's queue.
    void _ensureDBCapacityConstraints(QFURLStorageTaskManager *taskManager);

    // Entry operations. The write expects the write lock and the batch's
    // transaction; the manager's client hears of bodies gone to files.
    bool writeDBwithCachedResponse_NoLockWithKeyTaskManager(const platform::Value &response, const std::string &key,
                                                          QFURLStorageTaskManager *taskManager);
    std::optional<_entry_idAndRecevierDataInfo> getEntryIDandReceiverDataForRequestKeyKeyLength(const char *key,
                                                                                                size_t keyLength);
    bool deleteResponseForRequestWithKey(const std::string &key);
    void deleteAllHostNamesForOptionalPartition(const std::vector<std::string> *hostNames,
                                                const std::string *partition);
    void deleteAllResponses();
    std::optional<std::vector<std::string>> copyAllPartitionNames();
    std::optional<std::vector<std::string>> copyHostNamesForOptionalPartition(const std::string *partition);
    void deleteResponsesSinceDate(std::chrono::system_clock::time_point date);
    // One pass: the file-backed entries among the 1500 oldest, the inline
    // ones among the 500 oldest left.
    void shrinkDB();

    // The pause between busy attempts (a second); tests shorten it.
    void setBusyRetryDelay(std::chrono::milliseconds delay) { busyRetryDelay_ = delay; }

  private:
    sqlite3_stmt *prepare(const char *sql);
    // A body file the entry's rows no longer name: removed at once outside
    // a transaction, else once the transaction commits.
    void takeBodyFileWithItsRows(const std::string &name);
    // A body file written for rows of the open transaction, and the client's
    // word of it: both kept once it commits, the file removed and the word
    // never sent when it is rolled back. Outside a transaction the rows are
    // stored already and the client is told at once.
    void keepNewBodyFileWithItsRows(const std::string &name, std::function<void()> tellClient);
    // The open transaction is gone without its rows: the body files written
    // for them go, and the usage is measured again.
    void dropNewBodyFilesOfRolledBackRows();
    bool inWriteTransaction() const { return _dbWriteConnection && !sqlite3_get_autocommit(_dbWriteConnection); }
    // Empties the file in place (write-ahead log and incremental vacuum
    // kept) and rebuilds the store; the file control's result.
    int recoverFromCorruption(sqlite3 *connection, bool writeLockHeld);

    sqlite3_stmt *_sqlInsertStmtResponse = nullptr;
    sqlite3_stmt *_sqlInsertStmtBlobData = nullptr;
    sqlite3_stmt *_sqlInsertStmtReceiverData = nullptr;
    sqlite3_stmt *_sqlUpdateResponseStmt = nullptr;
    sqlite3_stmt *_sqlUpdateBlobDataStmt = nullptr;
    sqlite3_stmt *_sqlUpdateReceiverDataStmt = nullptr;
    sqlite3_stmt *_sqlSelectEntry_idAndRecevierDataForKeyStmt = nullptr;
    sqlite3_stmt *_sqlDeleteStmtResponse = nullptr;
    sqlite3_stmt *_sqlDeleteStmtBlobData = nullptr;
    sqlite3_stmt *_sqlDeleteStmtReceiverData = nullptr;
    int32_t _schemaVersion = 0;
    std::vector<std::string> _entryIDsToDelete;
    // Files of rows changed in the open transaction; rows rolled back name them still.
    std::vector<std::string> _bodyFilesTakenAtCommit;
    // Files written for rows of the open transaction, and the client's word of them.
    std::vector<std::string> _bodyFilesNewInTransaction;
    std::vector<std::function<void()>> _clientToldAtCommit;
    std::atomic<bool> _performingShrink{false};
    // Counted in 64 bits so a cache past 4 GiB still compares with its limit.
    // Written by the write tasks and by the connections' usage requests.
    std::atomic<uint64_t> _currentFSBackedUsage{0};
    std::atomic<uint64_t> _currentSQLiteDBUsage{0};
    std::atomic<uint64_t> _currentTotalPersistentCacheUsage{0};
    int32_t _minSizeForFileSystemBackedCacheItem = 4096;
    std::chrono::milliseconds busyRetryDelay_{1000};
    bool recovering_ = false;
};

}  // namespace network
