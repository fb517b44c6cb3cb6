/*
 * Carries client requests to a cache database through task objects, each sharing ownership of the
 * manager whose database it works on. Deletions by date or host, partition listings and shrinks
 * wait in the manager's queue, while single deletions, full deletions and host listings run on the
 * calling thread. Writes go a third way: run() appends to a list shared under monitor_, and one
 * queued operation empties it in batches inside a database transaction. The write manager's queue
 * runs one operation at a time. A manager consumes its sandbox extension on construction and gives
 * it up after its database is shut down.
 */
#include "network/urlcache/storage_tasks.h"

#include <cerrno>

#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"

namespace network {

using platform::dispatch::OperationQueuePriority;
using platform::dispatch::QualityOfService;

// Atomic because write managers each have their own queue and can count at the same moment. It
// counts attempts: the increment in processWriteItems does not look at how the write ended.
std::atomic<int64_t> gWriteTaskCounter{0};

namespace {

const platform::log::Handle &logger() {
    // Allocated once and never deleted, so logging still works while other static objects are
    // being destroyed at exit.
    static const auto *h = new platform::log::Handle("com.ovrin.webcached", "tasks");
    return *h;
}

// The handle of the consumed token; the failure is logged with the caller's wording.
int64_t consumeToken(const std::string &token, const std::string &path, const char *failureFormat) {
    // Cleared first so that the number logged below cannot be left over from an earlier, unrelated
    // call.
    errno = 0;
    const int64_t handle = platform::sandbox::consumeExtension(token);
    if (handle < 0) logger().error(failureFormat, path, errno);
    return handle;
}

}  // namespace

// Managers.

QFURLStorageTaskManager::QFURLStorageTaskManager(const std::string &path, int32_t maxSize,
                                                 const std::string &sandboxExtension, int32_t clientPid,
                                                 QFURLStorageCacheFolder folder)
    : _clientPid(clientPid) {
    // The database object takes over the folder here. The measuring or opening done by the create
    // functions comes after this constructor, when the extension has been consumed.
    _persistentDB = std::make_unique<QFURLStorageURLCacheDB>(path, maxSize, clientPid, false, std::move(folder));
    _sandboxExtensionData = sandboxExtension;
    _sandboxExtensionHandle =
        consumeToken(sandboxExtension, path, "Failed to consume the sandbox extension for path-=%@.  Errno:%d");
}

// The order matters: operations are cancelled before the database they use is shut down, and the
// extension is released last so that the shutdown still has access to the folder. A handle of zero
// or less stands for nothing to release.
QFURLStorageTaskManager::~QFURLStorageTaskManager() {
    queue_.cancelAllOperations();
    _persistentDB->cleanupAndShutdown_Lock();
    if (_sandboxExtensionHandle > 0) platform::sandbox::releaseExtension(_sandboxExtensionHandle);
}

// Returns a shared pointer copied under the lock, so the caller's client object stays alive even
// if another thread replaces the connection right after.
std::shared_ptr<QFURLStorageCacheClient> QFURLStorageTaskManager::nbxConnectionToRemoteEndpoint() const {
    std::lock_guard lock(connectionLock_);
    return _nbxConnectionToRemoteEndpoint;
}

void QFURLStorageTaskManager::setNbxConnectionToRemoteEndpoint(std::shared_ptr<QFURLStorageCacheClient> connection) {
    std::lock_guard lock(connectionLock_);
    _nbxConnectionToRemoteEndpoint = std::move(connection);
}

void QFURLStorageTaskManager::updateFileSystemUsageCounters() { _persistentDB->getcurrentTotalPersistentCacheUsage(); }

std::shared_ptr<QFURLWriteStorageTaskManager> QFURLWriteStorageTaskManager::create(const std::string &path,
                                                                                   int32_t maxSize,
                                                                                   const std::string &sandboxExtension,
                                                                                   int32_t clientPid,
                                                                                   QFURLStorageCacheFolder folder) {
    // Plain new, because the constructor is not public and make_shared could not reach it.
    std::shared_ptr<QFURLWriteStorageTaskManager> manager(
        new QFURLWriteStorageTaskManager(path, maxSize, sandboxExtension, clientPid, std::move(folder)));
    manager->updateFileSystemUsageCounters();
    // One operation at a time keeps batches, queued deletions and shrinks from overlapping. It is
    // set before the manager is handed out, so nothing can have been queued at a wider setting.
    manager->queue().setMaxConcurrentOperationCount(1);
    return manager;
}

// Drops only what no batch has taken yet. An operation already queued for these items still runs,
// finds the list empty and returns; a write arriving meanwhile queues another one, which does no
// harm.
void QFURLWriteStorageTaskManager::removeAllPendingWriteItems() {
    std::lock_guard lock(monitor_);
    _cachedKeyAndDataToWrite.clear();
}

std::vector<WriteCacheItem> QFURLWriteStorageTaskManager::cachedKeyAndDataToWrite() const {
    std::lock_guard lock(monitor_);
    return _cachedKeyAndDataToWrite;
}

// Queues nothing itself. Since run() queues a batch only when it finds the list empty, a caller
// that puts items here has to see that processWriteItems runs for them.
void QFURLWriteStorageTaskManager::setCachedKeyAndDataToWrite(std::vector<WriteCacheItem> items) {
    std::lock_guard lock(monitor_);
    _cachedKeyAndDataToWrite = std::move(items);
}

std::shared_ptr<QFURLReadStorageTaskManager> QFURLReadStorageTaskManager::create(const std::string &path,
                                                                                 int32_t maxSize,
                                                                                 const std::string &sandboxExtension,
                                                                                 int32_t clientPid,
                                                                                 QFURLStorageCacheFolder folder) {
    std::shared_ptr<QFURLReadStorageTaskManager> manager(
        new QFURLReadStorageTaskManager(path, maxSize, sandboxExtension, clientPid, std::move(folder)));
    // Done before the manager is returned, so the first query finds the database prepared. The
    // queue's width is left alone here, unlike the write manager's.
    manager->persistentDB()->openAndPrepareReadCacheDB();
    return manager;
}

// Tasks.

QFURLStorageTask::QFURLStorageTask(std::shared_ptr<QFURLStorageTaskManager> manager, std::string key)
    : _taskManager(std::move(manager)), _keyForRequest(std::move(key)) {}

void QFURLStorageTask::beginNBXTransaction() { platform::ipc::beginTransaction(); }

void QFURLStorageTask::endNBXTransaction() { platform::ipc::endTransaction(); }

// Without a manager neither work nor after is run. The block keeps a bare this because a shared
// pointer to the task inside its own block would be a cycle; shared_from_this() in turn needs the
// task to be owned by a shared_ptr already.
void QFURLStorageTask::enqueue(std::function<void()> work, std::function<void()> after) {
    if (!_taskManager) return;
    // The queue holds the task until it has run; the task holds its manager.
    setBlock([this, work = std::move(work), after = std::move(after)] {
        runNow(work);
        if (after) after();
    });
    _taskManager->queue().addOperation(shared_from_this());
}

// The null check here is what lets the work passed in by subclasses use _taskManager without
// testing it.
void QFURLStorageTask::runNow(const std::function<void()> &work) {
    if (!_taskManager) return;
    beginNBXTransaction();
    work();
    endNBXTransaction();
}

QFURLStorageTaskWrite::QFURLStorageTaskWrite(std::shared_ptr<QFURLWriteStorageTaskManager> manager,
                                             std::optional<platform::Value> cacheData, std::string key)
    : QFURLStorageTask(std::move(manager), std::move(key)), _cacheData(std::move(cacheData)) {
    setQueuePriority(OperationQueuePriority::VeryLow);
    setQualityOfService(QualityOfService::Background);
}

void QFURLStorageTaskWrite::run() {
    // The downcast holds because the constructor accepts nothing but a write manager.
    auto *manager = static_cast<QFURLWriteStorageTaskManager *>(_taskManager.get());
    if (!_cacheData || !manager) {
        logger().error(
            "NetworkStorageTaskWrite-run: no cached response or request.  Told to write but nothing was provided to "
            "persist.");
        return;
    }
    bool wasEmpty = false;
    {
        // Testing for empty and appending happen under one lock, so of several writers at once
        // just one sees the empty list and queues a batch. With three writes before the batch
        // runs, the first queues it and the other two only append; the batch then writes all
        // three.
        std::lock_guard lock(manager->monitor_);
        wasEmpty = manager->_cachedKeyAndDataToWrite.empty();
        manager->_cachedKeyAndDataToWrite.push_back(WriteCacheItem::writeCacheItemWithKey(_keyForRequest, *_cacheData));
    }
    // A batch already scheduled takes the new item.
    if (!wasEmpty) return;
    auto writer = std::static_pointer_cast<QFURLWriteStorageTaskManager>(_taskManager);
    // The block captures the manager alone: this task serves as the vehicle for the batch, and its
    // own item is already in the list.
    setBlock([writer] { processWriteItems(writer); });
    _taskManager->queue().addOperation(shared_from_this());
}

void QFURLStorageTaskWrite::processWriteItems(const std::shared_ptr<QFURLWriteStorageTaskManager> &manager) {
    if (!manager) return;
    std::vector<WriteCacheItem> batch;
    bool followUp = false;
    {
        std::lock_guard lock(manager->monitor_);
        auto &pending = manager->_cachedKeyAndDataToWrite;
        // With 450 items pending, this pass takes the oldest 200 and leaves 250, the next takes
        // 200 and leaves 50, and the last swaps out the rest without a follow-up. Exactly 200 also
        // goes by the swap. While a remainder is left, new writes see a list that is not empty and
        // rely on the follow-up.
        if (pending.size() > kWriteBatchSize) {
            batch.assign(std::make_move_iterator(pending.begin()),
                         std::make_move_iterator(pending.begin() + kWriteBatchSize));
            pending.erase(pending.begin(), pending.begin() + kWriteBatchSize);
            followUp = true;
        } else {
            batch.swap(pending);
        }
    }
    if (batch.empty()) return;

    // The database work is done after monitor_ is released, so clients can go on appending while a
    // slow batch is written.
    QFURLStorageURLCacheDB *db = manager->persistentDB();
    {
        platform::ipc::Transaction transaction;
        // The lock encloses the whole database transaction: taken before it begins and released
        // after the commit, as the _NoLock calls expect their caller to hold it.
        db->writeLock();
        db->beginTransaction_NoLock();
        for (const auto &item : batch) {
            // A write that fails is dropped; the rest of the batch is kept.
            db->writeDBwithCachedResponse_NoLockWithKeyTaskManager(item._dictData, item._key, manager.get());
            ++gWriteTaskCounter;
        }
        db->commitTransaction_NoLock();
        db->writeUnlock();
    }

    if (followUp) {
        // A new operation instead of a loop gives queued deletions, which have a higher priority,
        // a chance to run between batches. The captured shared pointer keeps the manager alive
        // until then.
        auto next = std::make_shared<platform::dispatch::BlockOperation>([manager] { processWriteItems(manager); });
        next->setQueuePriority(OperationQueuePriority::VeryLow);
        next->setQualityOfService(QualityOfService::Background);
        manager->queue().addOperation(std::move(next));
    }
    int64_t written = gWriteTaskCounter.load();
    // Five full batches make 1000, which is not yet enough; the sixth makes 1200 and measures. The
    // exchange resets the counter only if it still holds the value read, so two managers cannot
    // both measure for the same count. If another one has counted meanwhile, a later batch tries
    // again.
    if (written > kWritesBetweenUsageMeasurements &&
        gWriteTaskCounter.compare_exchange_strong(written, 0))
        db->getcurrentTotalPersistentCacheUsage();
}

QFURLStorageTaskShrink::QFURLStorageTaskShrink(std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)) {
    setQueuePriority(OperationQueuePriority::VeryLow);
    setQualityOfService(QualityOfService::Background);
}

void QFURLStorageTaskShrink::run() {
    if (!_taskManager || !_cacheDBInstanceToUpdate) return;
    // On a write manager the batch that asked is the one operation allowed.
    const size_t allowed = _taskManager->isWriteManager() ? 1 : 0;
    // Other work in the queue means the shrink is given up, not postponed. This task is not queued
    // yet, so it does not count itself.
    if (_taskManager->operationCount() != allowed) return;
    QFURLStorageURLCacheDB *update = _cacheDBInstanceToUpdate;
    // Set before queuing, so the flag already shows while the shrink waits its turn.
    update->setPerformingShrink(true);
    enqueue([manager = _taskManager.get(), update] {
        manager->persistentDB()->shrinkDB();
        // The database shrunk is the manager's, whereas the counters refreshed belong to the
        // instance that was set, which may be another object. The flag is cleared last, once the
        // counters are up to date.
        update->updateFSBackedCacheUsageOnDisk();
        update->updateSQLiteDBCacheUsageOnDisk();
        update->setPerformingShrink(false);
    });
}

QFURLStorageTaskDeleteResponseForRequest::QFURLStorageTaskDeleteResponseForRequest(
    std::string key, std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)), _key(std::move(key)) {
    setQueuePriority(OperationQueuePriority::Low);
    setQualityOfService(QualityOfService::Utility);
}

// Synchronous: the completion is called before this returns, which is why the result can be
// captured by reference. Without a manager it still gets false.
void QFURLStorageTaskDeleteResponseForRequest::runWithCompletion(const std::function<void(bool)> &completion) {
    bool deleted = false;
    runNow([&] { deleted = _taskManager->persistentDB()->deleteResponseForRequestWithKey(_key); });
    if (completion) completion(deleted);
}

QFURLStorageTaskDeleteResponsesSinceDate::QFURLStorageTaskDeleteResponsesSinceDate(
    std::chrono::system_clock::time_point date, std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)), _date(date) {
    setQueuePriority(OperationQueuePriority::Low);
    setQualityOfService(QualityOfService::Utility);
}

void QFURLStorageTaskDeleteResponsesSinceDate::run() {
    // The block may use this after run() has returned, since the queue holds the task and with it
    // _date.
    enqueue([this] { _taskManager->persistentDB()->deleteResponsesSinceDate(_date); });
}

QFURLStorageTaskDeleteAllResponses::QFURLStorageTaskDeleteAllResponses(
    std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)) {}

// Runs at once, ahead of whatever is queued. It leaves a write manager's list of pending writes
// alone; removeAllPendingWriteItems empties that.
void QFURLStorageTaskDeleteAllResponses::run() {
    runNow([this] { _taskManager->persistentDB()->deleteAllResponses(); });
}

QFURLStorageTaskDeleteHostNames::QFURLStorageTaskDeleteHostNames(std::vector<std::string> hostNames,
                                                                 std::optional<std::string> partition,
                                                                 std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)), _hostNames(std::move(hostNames)), _partition(std::move(partition)) {
    setQueuePriority(OperationQueuePriority::Normal);
    setQualityOfService(QualityOfService::Utility);
}

void QFURLStorageTaskDeleteHostNames::run() {
    enqueue([this] {
        // Both pointers lead into this task's own fields, which live until the work has run. A
        // null pointer says that no partition was given, which differs from a partition with an
        // empty name.
        _taskManager->persistentDB()->deleteAllHostNamesForOptionalPartition(&_hostNames,
                                                                            _partition ? &*_partition : nullptr);
    });
}

QFURLStorageTaskCopyHostNames::QFURLStorageTaskCopyHostNames(std::optional<std::string> partition,
                                                             std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)), _partition(std::move(partition)) {}

// Synchronous like the single deletion; without a manager the completion receives no list at all,
// not an empty one.
void QFURLStorageTaskCopyHostNames::runWithCompletion(const std::function<void(NameList)> &completion) {
    NameList names;
    runNow([&] {
        names = _taskManager->persistentDB()->copyHostNamesForOptionalPartition(_partition ? &*_partition : nullptr);
    });
    if (completion) completion(std::move(names));
}

QFURLStorageTaskCopyAllPartitionNames::QFURLStorageTaskCopyAllPartitionNames(
    std::shared_ptr<QFURLStorageTaskManager> manager)
    : QFURLStorageTask(std::move(manager)) {
    setQueuePriority(OperationQueuePriority::High);
    setQualityOfService(QualityOfService::UserInitiated);
}

void QFURLStorageTaskCopyAllPartitionNames::runWithCompletion(std::function<void(NameList)> completion) {
    // On the heap because this function returns before the work has run. The work fills it and the
    // second block hands it on after the process transaction is closed. Without a manager, enqueue
    // drops both and the completion is not called.
    auto names = std::make_shared<NameList>();
    enqueue([this, names] { *names = _taskManager->persistentDB()->copyAllPartitionNames(); },
            [names, completion = std::move(completion)] {
                if (completion) completion(std::move(*names));
            });
}

QFURLStorageTaskSchemaCheck::QFURLStorageTaskSchemaCheck(std::string path, int32_t size, int32_t clientPid,
                                                         const std::string &sandboxExtension,
                                                         QFURLStorageCacheFolder folder)
    : _dbPath(std::move(path)), _dbSize(size), _pid(clientPid), _folder(std::move(folder)) {
    // With no manager to hold access to the folder, the task consumes the extension itself and
    // keeps it for its own lifetime.
    _sandboxExtensionHandle =
        consumeToken(sandboxExtension, _dbPath, "Failed to consume the sandbox extension for path=%@.  Errno:%d");
}

QFURLStorageTaskSchemaCheck::~QFURLStorageTaskSchemaCheck() {
    if (_sandboxExtensionHandle > 0) platform::sandbox::releaseExtension(_sandboxExtensionHandle);
}

void QFURLStorageTaskSchemaCheck::run() {
    // An empty path, a size below one or a zero pid ends the check before a database object is
    // made.
    if (_dbPath.empty() || _dbSize < 1 || _pid == 0) return;
    // The database object lives only within this call, so it is gone before the destructor
    // releases the extension. The folder is copied, not moved, so the task keeps its own.
    QFURLStorageURLCacheDB db(_dbPath, _dbSize, _pid, false, _folder);
    platform::ipc::Transaction transaction;
    if (!db.isSchemaCurrent()) db.updateToCurrentSchema();
}

}  // namespace network
