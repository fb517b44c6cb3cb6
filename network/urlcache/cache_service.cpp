/*
 * Publishes the selectors a cache client may call and routes each call to the handler made for
 * that connection. A client has to name its folder first: until that succeeds both managers are
 * null, and the other requests do no storage work but still touch the timers and answer their
 * completions with false, zero or null. Changes to the cache go through the write manager, and
 * listings of names through the read manager. Locks are taken in one order, the class lock before
 * a handler's mutex_. The idle-exit timer is shared by the whole process and lives on its own
 * serial queue, outside both locks.
 */
#include "network/urlcache/cache_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/archive/value_objects.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/file_protection.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"

namespace network {

using platform::runtime::Id;
using platform::runtime::QFArray;
using platform::runtime::QFData;
using platform::runtime::QFDate;
using platform::runtime::QFString;
using platform::runtime::Requirement;
using platform::proxy::typesOf;

// The selector texts have to match those in the NetStorageNBXObjectHandler registration below, and
// each typesOf lists one argument per colon. For example, "addCachedResponseWithDictionary:key:"
// has two colons and takes two objects.
PLATFORM_RUNTIME_PROTOCOL(kNetworkStorageNBXProtocolName) {
    p.instanceMethod("createStorageTaskManagerForPath:maxSize:extension:", Requirement::Required,
                     typesOf<void(Id, int32_t, Id)>());
    p.instanceMethod("addCachedResponseWithDictionary:key:", Requirement::Required, typesOf<void(Id, Id)>());
    p.instanceMethod("deleteResponseForRequestWithKey:completionHandler:", Requirement::Required,
                     typesOf<void(Id, std::function<void(bool)>)>());
    p.instanceMethod("deleteAllResponses", Requirement::Required, typesOf<void()>());
    p.instanceMethod("deleteResponsesSinceDate:", Requirement::Required, typesOf<void(Id)>());
    p.instanceMethod("deleteAllHostNames:forOptionalPartition:", Requirement::Required, typesOf<void(Id, Id)>());
    p.instanceMethod("copyAllHostNamesForOptionalPartition:completionHandler:", Requirement::Required,
                     typesOf<void(Id, std::function<void(Id)>)>());
    p.instanceMethod("copyAllPartitionNamesWithCompletionHandler:", Requirement::Required,
                     typesOf<void(std::function<void(Id)>)>());
    p.instanceMethod("setMaxSize:", Requirement::Required, typesOf<void(int32_t)>());
    p.instanceMethod("currentDiskUsageWithCompletionHandler:", Requirement::Required,
                     typesOf<void(std::function<void(int32_t)>)>());
    p.instanceMethod("setMinSizeForVMCachedResource:", Requirement::Required, typesOf<void(int32_t)>());
    p.instanceMethod("performSchemaCheckAndUpdate", Requirement::Required, typesOf<void()>());
}

// Calls that go the other way, from the daemon to the client. CacheClientConnection sends the
// first; the second carries a collection, so storageCacheClientInterface has to name the classes
// allowed inside it.
PLATFORM_RUNTIME_PROTOCOL(kQFURLStorageCacheClientProtocolName) {
    p.instanceMethod("notifyCachedURLResponseBecameFileBacked:filePath:forUUID:", Requirement::Required,
                     typesOf<void(Id, Id, Id)>());
    p.instanceMethod("notifyCacheClientOfTimeRelativeResponses:", Requirement::Required, typesOf<void(Id)>());
}

// Binds each protocol selector to its C++ method. A new request needs an entry both here and in
// the protocol above, with the same text and argument types.
PLATFORM_RUNTIME_REGISTER(NetStorageNBXObjectHandler) {
    using H = NetStorageNBXObjectHandler;
    c.method<&H::createStorageTaskManagerForPathMaxSizeExtension>("createStorageTaskManagerForPath:maxSize:extension:");
    c.method<&H::addCachedResponseWithDictionaryKey>("addCachedResponseWithDictionary:key:");
    c.method<&H::deleteResponseForRequestWithKeyCompletionHandler>("deleteResponseForRequestWithKey:completionHandler:");
    c.method<&H::deleteAllResponses>("deleteAllResponses");
    c.method<&H::deleteResponsesSinceDate>("deleteResponsesSinceDate:");
    c.method<&H::deleteAllHostNamesForOptionalPartition>("deleteAllHostNames:forOptionalPartition:");
    c.method<&H::copyAllHostNamesForOptionalPartitionCompletionHandler>(
        "copyAllHostNamesForOptionalPartition:completionHandler:");
    c.method<&H::copyAllPartitionNamesWithCompletionHandler>("copyAllPartitionNamesWithCompletionHandler:");
    c.method<&H::setMaxSize>("setMaxSize:");
    c.method<&H::currentDiskUsageWithCompletionHandler>("currentDiskUsageWithCompletionHandler:");
    c.method<&H::setMinSizeForVMCachedResource>("setMinSizeForVMCachedResource:");
    c.method<&H::performSchemaCheckAndUpdate>("performSchemaCheckAndUpdate");
}

namespace {

// Allocated once and not freed, so code that still runs during process exit can log.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.webcached", "service");
    return *h;
}

// One mutex for all handlers, kept for the life of the process. It is not recursive: a thread that
// holds it must not call a method that takes it again.
std::mutex &classLock() {
    static auto *m = new std::mutex;
    return *m;
}

// The idle-exit timer: touched only on its queue.
const std::shared_ptr<platform::dispatch::Queue> &idleExitQueue() {
    // The queue has to be serial: the timer pointer has no lock, and only the queue keeps a touch,
    // a firing and a query from overlapping.
    static const auto *q = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial(kIdleExitTimerQueueLabel));
    return *q;
}
// Never destroyed: the timer may fire while the process exits.
std::shared_ptr<platform::dispatch::TimerSource> &idleExitTimer() {
    static auto *timer = new std::shared_ptr<platform::dispatch::TimerSource>;
    return *timer;
}

// Asked anew on each request and not cached, because a daemon started before the first unlock
// would otherwise go on refusing work after it.
bool unlockedSinceBoot() { return platform::keystore::currentProtectionState().unlockedSinceBoot; }

// Null and an object of another type both give nullopt, while an empty string counts as a value
// and is passed on.
std::optional<std::string> stringOf(const Id &object) {
    auto s = std::dynamic_pointer_cast<QFString>(object);
    if (!s) return std::nullopt;
    return s->string();
}

Id stringObject(const std::string &text) { return std::make_shared<QFString>(text); }

// Keeps "no answer" apart from "nothing found": an unset list becomes a null object, and an empty
// list becomes an empty array.
Id namesObject(const NameList &names) {
    if (!names) return Id();
    std::vector<Id> objects;
    objects.reserve(names->size());
    for (const auto &name : *names) objects.push_back(stringObject(name));
    return std::make_shared<QFArray>(std::move(objects));
}

// The token as the sandbox issued it: its text, without the terminating NULs
// a client may send with it.
std::string tokenOf(const Id &object) {
    // Null or anything but data gives an empty token. Only NULs at the end are cut: the bytes a,
    // b, NUL, NUL become "ab", while a NUL between other bytes stays.
    auto data = std::dynamic_pointer_cast<QFData>(object);
    if (!data) return {};
    std::string token(data->bytes().begin(), data->bytes().end());
    while (!token.empty() && token.back() == '\0') token.pop_back();
    return token;
}

// Tells the client over its connection when a body went to a file.
class CacheClientConnection : public QFURLStorageCacheClient {
  public:
    // Held weakly because the connection exports the handler, the handler owns the write manager,
    // and the manager is given this object; a strong reference would close that ring and keep them
    // all alive.
    explicit CacheClientConnection(std::weak_ptr<platform::proxy::Connection> connection)
        : connection_(std::move(connection)) {}
    void notifyCachedURLResponseBecameFileBackedFilePathForUUID(const std::string &key, const std::string &filePath,
                                                                const std::string &uuid) override {
        // The locked copy keeps the connection alive for the length of the call. Once the
        // connection is gone the notice is dropped without an error.
        auto connection = connection_.lock();
        if (!connection) return;
        static const auto sel = platform::runtime::selector("notifyCachedURLResponseBecameFileBacked:filePath:forUUID:");
        connection->remoteObjectProxy()->call(sel, {stringObject(key), stringObject(filePath), stringObject(uuid)});
    }

  private:
    std::weak_ptr<platform::proxy::Connection> connection_;
};

// The folder the client may write, opened and held: none when the client
// may not write it, or when what was opened is not what was checked, or
// when the client process is gone and its pid perhaps another's.
std::optional<QFURLStorageCacheFolder> openCheckedFolder(const std::string &path,
                                                         const platform::ipc::PeerIdentity &peer) {
    const pid_t pid = peer.pid();
    if (pid <= 0 || path.empty()) return std::nullopt;
    // Asked before the open, so a path the client may not write is refused without the daemon
    // opening it with its own rights.
    if (platform::sandbox::sandboxCheckPath(pid, "file-write-data", path) != 0) {
        logger().error("Process %d may not write the cache path %s", int(pid), path);
        return std::nullopt;
    }
    // O_NOFOLLOW refuses a link only in the last part of the path; links in earlier parts are
    // still followed, which is why the opened folder is compared and checked again below.
    // O_DIRECTORY turns away plain files, and O_CLOEXEC keeps the descriptor out of programs the
    // daemon starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logger().error("Cannot open the cache folder %s of process %d (errno %d)", path, int(pid), errno);
        return std::nullopt;
    }
    // The descriptor belongs to this shared object from here on, so the early returns below do not
    // close it themselves.
    auto folder = std::make_shared<platform::FileDescriptor>(fd);
    // The check again, on the very folder now held, and on its name still
    // leading there.
    struct stat held {}, named {};
    // This name leads to the folder held by the descriptor, whatever the original path has come to
    // mean since.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    // Device and inode together identify a folder. If the held one is inode 100 and the path now
    // leads to inode 200 on the same device, the two differ and the request is refused. A failed
    // fstat or stat counts as different too.
    const bool same = ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino;
    if (!same || platform::sandbox::sandboxCheckPath(pid, "file-write-data", through) != 0) {
        logger().error("The cache folder %s changed while process %d was checked", path, int(pid));
        return std::nullopt;
    }
    // Has to come last. Both sandbox answers were given for a bare pid, and they describe this
    // client only if the pid was still its own after they were given.
    if (!peer.auditToken.isCurrent()) {
        logger().error("The client %@ is gone; its pid no longer names it", peer.auditToken.description());
        return std::nullopt;
    }
    return QFURLStorageCacheFolder{std::move(folder), peer.auditToken};
}

}  // namespace

std::shared_ptr<platform::proxy::Interface> networkStorageNBXInterface() {
    return platform::proxy::Interface::createWithProtocolName(kNetworkStorageNBXProtocolName);
}

// The class list applies to argument 0 of the call itself, not to a reply (the false). The
// selector text has to match the one in the client protocol above.
std::shared_ptr<platform::proxy::Interface> storageCacheClientInterface() {
    auto interface = platform::proxy::Interface::createWithProtocolName(kQFURLStorageCacheClientProtocolName);
    if (interface)
        interface->setClassesForSelectorArgumentIndexOfReply(
            {platform::runtime::QFDictionary::runtimeClass(), QFArray::runtimeClass(),
             platform::runtime::QFNumber::runtimeClass(), QFData::runtimeClass(), QFString::runtimeClass()},
            platform::runtime::selector("notifyCacheClientOfTimeRelativeResponses:"), 0, false);
    return interface;
}

// ---- handler ----

NetStorageNBXObjectHandler::~NetStorageNBXObjectHandler() {
    cleanupTaskManagers();
    if (_memoryPressureSource) _memoryPressureSource->cancel();
}

// Gives callers the same lock that the making and clean-up of managers use. Each call needs a
// matching unlock() on the same thread, with neither of those two run in between.
void NetStorageNBXObjectHandler::lock() { classLock().lock(); }

void NetStorageNBXObjectHandler::unlock() { classLock().unlock(); }

// Returns a strong reference for the caller's use, or null once the connection has gone.
std::shared_ptr<platform::proxy::Connection> NetStorageNBXObjectHandler::nbxConnection() const {
    std::lock_guard guard(mutex_);
    return _nbxConnection.lock();
}

void NetStorageNBXObjectHandler::setNbxConnection(const std::shared_ptr<platform::proxy::Connection> &connection) {
    std::lock_guard guard(mutex_);
    _nbxConnection = connection;
}

std::shared_ptr<platform::dispatch::MemoryPressureSource> NetStorageNBXObjectHandler::memoryPressureSource() const {
    std::lock_guard guard(mutex_);
    return _memoryPressureSource;
}

uint32_t NetStorageNBXObjectHandler::lastMemoryPressureEvent() const {
    std::lock_guard guard(mutex_);
    return _lastMemoryPressureEvent;
}

double NetStorageNBXObjectHandler::idleTime() const {
    std::lock_guard guard(mutex_);
    return _idleTime;
}

// Null until a folder has been accepted. The returned copy keeps the manager alive while a request
// uses it without holding mutex_; the same goes for writeTaskManager.
std::shared_ptr<QFURLReadStorageTaskManager> NetStorageNBXObjectHandler::readTaskManager() const {
    std::lock_guard guard(mutex_);
    return _readTaskManager;
}

std::shared_ptr<QFURLWriteStorageTaskManager> NetStorageNBXObjectHandler::writeTaskManager() const {
    std::lock_guard guard(mutex_);
    return _writeTaskManager;
}

void NetStorageNBXObjectHandler::createStorageTaskManagerForPathMaxSizeExtension(Id path, int32_t maxSize,
                                                                                 Id extension) {
    {
        std::lock_guard classGuard(classLock());
        // The connection whose call is being served comes first; the stored one is used when there
        // is no current call.
        auto connection = platform::proxy::Connection::current();
        if (!connection) connection = nbxConnection();
        const auto directory = stringOf(path);
        const std::string token = tokenOf(extension);
        auto folder = connection && directory ? openCheckedFolder(*directory, connection->peer()) : std::nullopt;
        if (folder) {
            const int32_t pid = connection->peer().pid();
            // Runs before the managers are made, and on each accepted call, even when they already
            // exist. Before the first unlock it is skipped, but the managers are still made.
            if (unlockedSinceBoot()) QFURLStorageTaskSchemaCheck(*directory, maxSize, pid, token, *folder).run();
            std::lock_guard guard(mutex_);
            // The first folder wins: a later call with another path or size leaves existing
            // managers as they are. Each manager is tested on its own, so one whose create gave
            // null is tried again on the next call.
            if (!_writeTaskManager) {
                _writeTaskManager = QFURLWriteStorageTaskManager::create(*directory, maxSize, token, pid, *folder);
                // Reads _nbxConnection directly because mutex_ is already held here, and
                // nbxConnection() would try to lock it a second time.
                if (_writeTaskManager)
                    _writeTaskManager->setNbxConnectionToRemoteEndpoint(
                        std::make_shared<CacheClientConnection>(_nbxConnection));
            }
            if (!_readTaskManager)
                _readTaskManager = QFURLReadStorageTaskManager::create(*directory, maxSize, token, pid, *folder);
        }
    }
    // Outside both scopes, because touchTimers locks mutex_ itself. A refused folder counts as a
    // request too.
    touchTimers();
}

void NetStorageNBXObjectHandler::addCachedResponseWithDictionaryKey(Id dictionary, Id key) {
    auto writer = writeTaskManager();
    if (writer && unlockedSinceBoot()) {
        const auto k = stringOf(key);
        auto value = dictionary ? platform::archive::valueFromObject(dictionary) : std::nullopt;
        // One message covers a key that is not a string, a missing dictionary, a failed conversion
        // and a value of another kind. Nothing is written in these cases.
        if (!k || !value || !value->isDictionary())
            logger().error("ERROR: failed to decode data into dictionary for key=%@. Error=%@", k.value_or("(null)"),
                           std::string("(null)"));
        else
            std::make_shared<QFURLStorageTaskWrite>(writer, std::move(*value), *k)->run();
    }
    touchTimers();
}

void NetStorageNBXObjectHandler::deleteResponseForRequestWithKeyCompletionHandler(
    Id key, std::function<void(bool)> completion) {
    auto writer = writeTaskManager();
    const auto k = stringOf(key);
    // Stays false when there is no manager, before the first unlock, or when the key is not a
    // string, so the client still gets its one answer.
    bool deleted = false;
    if (writer && unlockedSinceBoot() && k)
        std::make_shared<QFURLStorageTaskDeleteResponseForRequest>(*k, writer)->runWithCompletion(
            [&](bool result) { deleted = result; });
    // The request counts as made before its answer is out.
    touchTimers();
    if (completion) completion(deleted);
}

void NetStorageNBXObjectHandler::deleteAllResponses() {
    if (auto writer = writeTaskManager(); writer && unlockedSinceBoot()) {
        // Has to come before the delete: a write still waiting could otherwise run after it and
        // put a response back.
        writer->removeAllPendingWriteItems();
        std::make_shared<QFURLStorageTaskDeleteAllResponses>(writer)->run();
    }
    touchTimers();
}

void NetStorageNBXObjectHandler::deleteResponsesSinceDate(Id date) {
    auto writer = writeTaskManager();
    auto when = std::dynamic_pointer_cast<QFDate>(date);
    if (writer && unlockedSinceBoot() && when) {
        // Moves the date from its reference-date epoch to the Unix epoch used by system_clock. An
        // interval of 0 becomes kUnixOffset seconds after 1970; the cast then drops any fraction
        // finer than the clock's tick.
        const double unix = when->timeIntervalSinceReferenceDate() + platform::Value::Date::kUnixOffset;
        const auto point = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(unix)));
        std::make_shared<QFURLStorageTaskDeleteResponsesSinceDate>(point, writer)->run();
    }
    touchTimers();
}

void NetStorageNBXObjectHandler::deleteAllHostNamesForOptionalPartition(Id hostNames, Id partition) {
    auto writer = writeTaskManager();
    auto list = std::dynamic_pointer_cast<QFArray>(hostNames);
    if (writer && unlockedSinceBoot() && list) {
        std::vector<std::string> names;
        // Items that are not strings are skipped and the rest are still used. A partition that is
        // null or not a string reaches the task as no partition.
        for (const Id &item : list->objects())
            if (auto name = stringOf(item)) names.push_back(std::move(*name));
        std::make_shared<QFURLStorageTaskDeleteHostNames>(std::move(names), stringOf(partition), writer)->run();
    }
    touchTimers();
}

void NetStorageNBXObjectHandler::copyAllHostNamesForOptionalPartitionCompletionHandler(
    Id partition, std::function<void(Id)> completion) {
    auto reader = readTaskManager();
    // Left unset when no query runs, so the client receives null and not an empty array.
    NameList names;
    if (reader && unlockedSinceBoot())
        std::make_shared<QFURLStorageTaskCopyHostNames>(stringOf(partition), reader)->runWithCompletion(
            [&](NameList found) { names = std::move(found); });
    touchTimers();
    if (completion) completion(namesObject(names));
}

void NetStorageNBXObjectHandler::copyAllPartitionNamesWithCompletionHandler(std::function<void(Id)> completion) {
    auto reader = readTaskManager();
    // Touched before the task starts, since the answer may come after this method has returned.
    // For the same reason the lambda below copies the completion and does not refer to it.
    touchTimers();
    // Answered from the read manager's queue once the query has run.
    if (reader && unlockedSinceBoot())
        std::make_shared<QFURLStorageTaskCopyAllPartitionNames>(reader)->runWithCompletion(
            [completion](NameList names) {
                if (completion) completion(namesObject(names));
            });
    else if (completion)
        completion(Id());
}

void NetStorageNBXObjectHandler::setMaxSize(int32_t maxSize) {
    if (auto writer = writeTaskManager()) writer->persistentDB()->setMaxDBSize(maxSize);
    touchTimers();
}

void NetStorageNBXObjectHandler::currentDiskUsageWithCompletionHandler(std::function<void(int32_t)> completion) {
    int32_t usage = 0;
    if (auto writer = writeTaskManager(); writer && unlockedSinceBoot()) {
        const uint32_t total = writer->persistentDB()->getcurrentTotalPersistentCacheUsage();
        // The total is unsigned and the reply is signed, so large totals are capped: 3,000,000,000
        // is reported as 2,147,483,647 and not as a negative number.
        usage = total > uint32_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(total);
    }
    touchTimers();
    if (completion) completion(usage);
}

void NetStorageNBXObjectHandler::setMinSizeForVMCachedResource(int32_t size) {
    if (auto writer = writeTaskManager()) writer->persistentDB()->setMinSizeForFileSystemBackedCacheItem(size);
    touchTimers();
}

void NetStorageNBXObjectHandler::performSchemaCheckAndUpdate() {
    // The update is made only when the database reports an old schema, so repeated calls on a
    // current one change nothing.
    if (auto writer = writeTaskManager(); writer && !writer->persistentDB()->isSchemaCurrent())
        writer->persistentDB()->updateToCurrentSchema();
    touchTimers();
}

void NetStorageNBXObjectHandler::cleanupTaskManagers() {
    // Keeps the cancelling from overlapping with the making of managers on any connection. This
    // method can run more than once for a handler, on interruption, on invalidation and at
    // destruction, and it leaves the manager fields set.
    std::lock_guard classGuard(classLock());
    std::shared_ptr<QFURLReadStorageTaskManager> reader;
    std::shared_ptr<QFURLWriteStorageTaskManager> writer;
    {
        // Held only to copy the pointers, so the cancelling below does not block requests that
        // need mutex_.
        std::lock_guard guard(mutex_);
        reader = _readTaskManager;
        writer = _writeTaskManager;
    }
    if (reader) reader->cancelAllOperations();
    if (writer) writer->cancelAllOperations();
}

// Updates two clocks: this handler's own idle time, which memory pressure looks at, and the
// idle-exit timer shared by all handlers.
void NetStorageNBXObjectHandler::touchTimers() {
    {
        std::lock_guard guard(mutex_);
        _idleTime = platform::dispatch::currentDateSinceReferenceDate();
    }
    touchIdleExitTimer();
}

void NetStorageNBXObjectHandler::touchIdleExitTimer() {
    idleExitQueue()->async([] {
        auto &timer = idleExitTimer();
        // An existing timer means the transaction is already open, so only the deadline moves.
        // With requests at seconds 0 and 3, the transaction begins once at 0 and the deadline
        // shifts from 5 to 8, plus up to 2 seconds of leeway.
        if (timer) {
            _resetIdleExitTimer();
            return;
        }
        // Begun once per timer and ended once when that timer fires. A begin on each touch would
        // leave transactions without an end.
        platform::ipc::beginTransaction();
        timer = platform::dispatch::TimerSource::create(idleExitQueue(), [] {
            platform::ipc::endTransaction();
            // Clearing the pointer lets the next request begin a new transaction with a new timer.
            // This runs on the idle-exit queue, so no touch can see the timer halfway through.
            if (auto &fired = idleExitTimer()) fired->cancel();
            idleExitTimer() = nullptr;
        });
        _resetIdleExitTimer();
        timer->resume();
    });
}

// Call it only on the idle-exit queue, as it reads the timer pointer without a lock. Without a
// timer it does nothing.
void NetStorageNBXObjectHandler::_resetIdleExitTimer() {
    if (auto &timer = idleExitTimer()) timer->schedule(kIdleExitDelay, std::nullopt, kIdleExitLeeway);
}

bool NetStorageNBXObjectHandler::idleExitTimerActive() {
    bool active = false;
    // Waits behind touches already queued, so a touch made earlier by the same thread is counted.
    // Calling this from the idle-exit queue itself would wait forever.
    idleExitQueue()->sync([&] { active = idleExitTimer() != nullptr; });
    return active;
}

void NetStorageNBXObjectHandler::setupMemoryPressureHandler() {
    // The handler owns the source and the source owns the callback, so a strong reference here
    // would keep the handler alive for good. shared_from_this needs a handler already held by a
    // shared_ptr, which rules out calling this from the constructor.
    std::weak_ptr<NetStorageNBXObjectHandler> weak =
        std::static_pointer_cast<NetStorageNBXObjectHandler>(shared_from_this());
    auto source = platform::dispatch::MemoryPressureSource::create(
        platform::dispatch::kMemoryPressureWarning | platform::dispatch::kMemoryPressureCritical,
        platform::dispatch::Queue::global(), [weak](uint32_t level) {
            if (auto self = weak.lock()) self->handleMemoryPressure(level);
        });
    {
        std::lock_guard guard(mutex_);
        _memoryPressureSource = source;
    }
    if (source) source->activate();
    // Gives _idleTime a real starting point. Left at 0, it would make a client that has sent no
    // request yet look idle for far longer than the limit.
    touchTimers();
}

void NetStorageNBXObjectHandler::handleMemoryPressure(uint32_t level) {
    bool drop = false;
    std::weak_ptr<platform::proxy::Connection> connection;
    {
        std::lock_guard guard(mutex_);
        // Only a change of level is acted on; the last level starts at 0 and is recorded even when
        // the connection is kept.
        if (level == _lastMemoryPressureEvent) return;
        _lastMemoryPressureEvent = level;
        const double idle = platform::dispatch::currentDateSinceReferenceDate() - _idleTime;
        // Critical drops the connection however busy it is. At a warning the idle time must exceed
        // the limit: 121 seconds drops it, exactly 120 does not.
        drop = level == platform::dispatch::kMemoryPressureCritical || idle > kMemoryPressureIdleSeconds;
        connection = _nbxConnection;
    }
    if (!drop) return;
    if (auto c = connection.lock()) {
        logger().notice("Memory pressure %u: dropping the client connection %s", level, c->description());
        // Called without mutex_, because the invalidation handler runs cleanupTaskManagers, which
        // locks it.
        c->invalidate();
    }
}

// ---- listener ----

bool NetStorageNBXListenerDelegate::listenerShouldAcceptNewConnection(
    const std::shared_ptr<platform::proxy::Listener> &, const std::shared_ptr<platform::proxy::Connection> &connection) {
    // One handler per connection, so clients do not share managers. The folder is checked later,
    // when the client names it.
    auto handler = std::make_shared<NetStorageNBXObjectHandler>();
    connection->setExportedInterface(networkStorageNBXInterface());
    connection->setExportedObject(handler);
    connection->setRemoteObjectInterface(storageCacheClientInterface());
    // The clean-up callback belongs to the connection, which also exports the handler, so it holds
    // the handler only weakly.
    std::weak_ptr<NetStorageNBXObjectHandler> weak = handler;
    auto cleanup = [weak] {
        if (auto h = weak.lock()) h->cleanupTaskManagers();
    };
    connection->setInvalidationHandler(cleanup);
    connection->setInterruptionHandler(cleanup);
    // Set before the memory-pressure handler is started, so that an event finds a connection to
    // drop.
    handler->setNbxConnection(connection);
    handler->setupMemoryPressureHandler();
    return true;
}

std::optional<NetworkStorageCacheService> initNetworkStorageCacheNBXServiceObjects(platform::Error *error) {
    auto source = platform::launch::ServiceListener::create(kNetworkStorageCacheServiceName, nullptr, error);
    if (!source) return std::nullopt;
    NetworkStorageCacheService service;
    service.source = source;
    service.delegate = std::make_shared<NetStorageNBXListenerDelegate>();
    service.listener = platform::proxy::Listener::createWithIpcListener(source->listener());
    // The delegate goes in before resume, so that the first connection already finds it. The
    // returned struct carries source, delegate and listener for the caller to keep together while
    // the service runs.
    service.listener->setDelegate(service.delegate);
    service.listener->resume();
    return service;
}

}  // namespace network
