#pragma once
// Storage tasks and their task managers. Every request of a client becomes
// a task naming one operation of the client's cache database and the
// manager it runs on. A client has two managers for its cache folder: a
// serial write manager for writes (batched), deletions and shrinks, and a
// read manager whose queries run concurrently.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/urlcache/url_cache_db.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/value/value.h"

namespace network {

// Entries written, by all clients, since the last usage measurement.
extern std::atomic<int64_t> gWriteTaskCounter;
inline constexpr size_t kWriteBatchSize = 200;
inline constexpr int64_t kWritesBetweenUsageMeasurements = 1000;

class QFURLStorageTaskManager : public std::enable_shared_from_this<QFURLStorageTaskManager> {
  public:
    virtual ~QFURLStorageTaskManager();
    QFURLStorageTaskManager(const QFURLStorageTaskManager &) = delete;
    QFURLStorageTaskManager &operator=(const QFURLStorageTaskManager &) = delete;

    platform::dispatch::OperationQueue &queue() { return queue_; }
    size_t operationCount() const { return queue_.operationCount(); }
    void cancelAllOperations() { queue_.cancelAllOperations(); }
    virtual bool isWriteManager() const { return false; }

    QFURLStorageURLCacheDB *persistentDB() const { return _persistentDB.get(); }
    const std::string &sandboxExtensionData() const { return _sandboxExtensionData; }
    int64_t sandboxExtensionHandle() const { return _sandboxExtensionHandle; }
    int32_t clientPid() const { return _clientPid; }
    // The client's side, told when a body has gone to a file.
    std::shared_ptr<QFURLStorageCacheClient> nbxConnectionToRemoteEndpoint() const;
    void setNbxConnectionToRemoteEndpoint(std::shared_ptr<QFURLStorageCacheClient> connection);

    void updateFileSystemUsageCounters();

  protected:
    QFURLStorageTaskManager(const std::string &path, int32_t maxSize, const std::string &sandboxExtension,
                            int32_t clientPid, QFURLStorageCacheFolder folder);

    int64_t _sandboxExtensionHandle = 0;
    std::unique_ptr<QFURLStorageURLCacheDB> _persistentDB;
    std::shared_ptr<QFURLStorageCacheClient> _nbxConnectionToRemoteEndpoint;
    std::string _sandboxExtensionData;
    int32_t _clientPid = 0;

  private:
    mutable std::mutex connectionLock_;
    mutable platform::dispatch::OperationQueue queue_;
};

struct WriteCacheItem {
    std::string _key;
    platform::Value _dictData;
    static WriteCacheItem writeCacheItemWithKey(std::string key, platform::Value dictData) {
        return WriteCacheItem{std::move(key), std::move(dictData)};
    }
};

class QFURLWriteStorageTaskManager : public QFURLStorageTaskManager {
  public:
    // folder: the cache folder as the service checked and opened it.
    static std::shared_ptr<QFURLWriteStorageTaskManager> create(const std::string &path, int32_t maxSize,
                                                             const std::string &sandboxExtension, int32_t clientPid,
                                                             QFURLStorageCacheFolder folder = {});
    bool isWriteManager() const override { return true; }

    void removeAllPendingWriteItems();
    std::vector<WriteCacheItem> cachedKeyAndDataToWrite() const;
    void setCachedKeyAndDataToWrite(std::vector<WriteCacheItem> items);

  private:
    friend class QFURLStorageTaskWrite;
    using QFURLStorageTaskManager::QFURLStorageTaskManager;

    // Guards the pending writes, oldest first.
    mutable std::mutex monitor_;
    std::vector<WriteCacheItem> _cachedKeyAndDataToWrite;
};

class QFURLReadStorageTaskManager : public QFURLStorageTaskManager {
  public:
    // folder: the cache folder as the service checked and opened it.
    static std::shared_ptr<QFURLReadStorageTaskManager> create(const std::string &path, int32_t maxSize,
                                                             const std::string &sandboxExtension, int32_t clientPid,
                                                             QFURLStorageCacheFolder folder = {});

  private:
    using QFURLStorageTaskManager::QFURLStorageTaskManager;
};

// A task owns its manager; queued tasks add themselves to its queue, the
// others work at once on the calling thread. Every task's work holds a
// process transaction so the daemon is not stopped for idleness meanwhile.
class QFURLStorageTask : public platform::dispatch::BlockOperation,
                         public std::enable_shared_from_this<QFURLStorageTask> {
  public:
    const std::shared_ptr<QFURLStorageTaskManager> &taskManager() const { return _taskManager; }
    const std::string &keyForRequest() const { return _keyForRequest; }
    void beginNBXTransaction();
    void endNBXTransaction();

  protected:
    explicit QFURLStorageTask(std::shared_ptr<QFURLStorageTaskManager> manager, std::string key = {});
    // Puts the work, inside a transaction, into this task and queues it;
    // then, once the transaction is closed, runs after.
    void enqueue(std::function<void()> work, std::function<void()> after = {});
    // Does the work inside a transaction on the calling thread.
    void runNow(const std::function<void()> &work);

    std::shared_ptr<QFURLStorageTaskManager> _taskManager;
    std::string _keyForRequest;
};

class QFURLStorageTaskWrite : public QFURLStorageTask {
  public:
    QFURLStorageTaskWrite(std::shared_ptr<QFURLWriteStorageTaskManager> manager,
                          std::optional<platform::Value> cacheData, std::string key);
    void run();
    // Writes one batch of the manager's pending writes.
    static void processWriteItems(const std::shared_ptr<QFURLWriteStorageTaskManager> &manager);

  private:
    std::optional<platform::Value> _cacheData;
};

class QFURLStorageTaskShrink : public QFURLStorageTask {
  public:
    explicit QFURLStorageTaskShrink(std::shared_ptr<QFURLStorageTaskManager> manager);
    // The database whose usage is measured afterwards; it outlives the task's work.
    void setCacheDBInstanceToUpdateAfterShrink(QFURLStorageURLCacheDB *db) { _cacheDBInstanceToUpdate = db; }
    void run();

  private:
    QFURLStorageURLCacheDB *_cacheDBInstanceToUpdate = nullptr;
};

class QFURLStorageTaskDeleteResponseForRequest : public QFURLStorageTask {
  public:
    QFURLStorageTaskDeleteResponseForRequest(std::string key, std::shared_ptr<QFURLStorageTaskManager> manager);
    void runWithCompletion(const std::function<void(bool)> &completion);

  private:
    std::string _key;
};

class QFURLStorageTaskDeleteResponsesSinceDate : public QFURLStorageTask {
  public:
    QFURLStorageTaskDeleteResponsesSinceDate(std::chrono::system_clock::time_point date,
                                             std::shared_ptr<QFURLStorageTaskManager> manager);
    void run();

  private:
    std::chrono::system_clock::time_point _date;
};

class QFURLStorageTaskDeleteAllResponses : public QFURLStorageTask {
  public:
    explicit QFURLStorageTaskDeleteAllResponses(std::shared_ptr<QFURLStorageTaskManager> manager);
    void run();
};

class QFURLStorageTaskDeleteHostNames : public QFURLStorageTask {
  public:
    QFURLStorageTaskDeleteHostNames(std::vector<std::string> hostNames, std::optional<std::string> partition,
                                    std::shared_ptr<QFURLStorageTaskManager> manager);
    void run();

  private:
    std::vector<std::string> _hostNames;
    std::optional<std::string> _partition;
};

using NameList = std::optional<std::vector<std::string>>;

class QFURLStorageTaskCopyHostNames : public QFURLStorageTask {
  public:
    QFURLStorageTaskCopyHostNames(std::optional<std::string> partition,
                                  std::shared_ptr<QFURLStorageTaskManager> manager);
    void runWithCompletion(const std::function<void(NameList)> &completion);

  private:
    std::optional<std::string> _partition;
};

class QFURLStorageTaskCopyAllPartitionNames : public QFURLStorageTask {
  public:
    explicit QFURLStorageTaskCopyAllPartitionNames(std::shared_ptr<QFURLStorageTaskManager> manager);
    void runWithCompletion(std::function<void(NameList)> completion);
};

// Brings a client's database to the current schema; made without a manager.
class QFURLStorageTaskSchemaCheck {
  public:
    QFURLStorageTaskSchemaCheck(std::string path, int32_t size, int32_t clientPid,
                                const std::string &sandboxExtension, QFURLStorageCacheFolder folder = {});
    ~QFURLStorageTaskSchemaCheck();
    QFURLStorageTaskSchemaCheck(const QFURLStorageTaskSchemaCheck &) = delete;
    QFURLStorageTaskSchemaCheck &operator=(const QFURLStorageTaskSchemaCheck &) = delete;
    void run();
    int64_t sandboxExtensionHandle() const { return _sandboxExtensionHandle; }

  private:
    std::string _dbPath;
    int32_t _dbSize = 0;
    int32_t _pid = 0;
    int64_t _sandboxExtensionHandle = 0;
    QFURLStorageCacheFolder _folder;
};

}  // namespace network
