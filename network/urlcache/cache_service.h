#pragma once
// webcached's IPC service "com.ovrin.qfurlstorage-cache". Each client
// connection gets a handler that keeps the client's two task managers for
// the cache folder it names and turns each request into a storage task. The
// handlers together keep the daemon in a transaction from a request until 5
// seconds after the last one, and drop idle or all connections under memory
// pressure.
//
// The client is known by its connection's peer identity: the folder's
// access is asked for that process's pid, the answer counts only while the
// audit token still names the process, and the folder is then opened and
// held by descriptor, so neither a reused pid nor a link swapped in later
// leads the daemon elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "network/urlcache/storage_tasks.h"
#include "platform/dispatch/memory_pressure.h"
#include "platform/launch/check_in.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"

namespace network {

inline constexpr const char *kNetworkStorageCacheServiceName = "com.ovrin.qfurlstorage-cache";
inline constexpr const char *kNetworkStorageNBXProtocolName = "NetworkStorageNBXProtocol";
inline constexpr const char *kQFURLStorageCacheClientProtocolName = "QFURLStorageCacheClient";
inline constexpr const char *kIdleExitTimerQueueLabel = "com.ovrin.webcached.IdleExitTimerQueue";
// How long after its last request the daemon stays in its transaction.
inline constexpr std::chrono::seconds kIdleExitDelay{5};
inline constexpr std::chrono::seconds kIdleExitLeeway{2};
// A connection idle longer than this is dropped at a warning.
inline constexpr double kMemoryPressureIdleSeconds = 120;

// The service's interface, and the client's (its time-relative responses
// allow dictionaries, lists, numbers, data and strings).
std::shared_ptr<platform::proxy::Interface> networkStorageNBXInterface();
std::shared_ptr<platform::proxy::Interface> storageCacheClientInterface();

class NetStorageNBXObjectHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(NetStorageNBXObjectHandler, platform::runtime::QFObject)
    using Id = platform::runtime::Id;

    NetStorageNBXObjectHandler() = default;
    ~NetStorageNBXObjectHandler() override;

    // NetworkStorageNBXProtocol. Strings, data, dates and lists arrive as
    // their runtime objects; anything else in their place is dropped.
    void createStorageTaskManagerForPathMaxSizeExtension(Id path, int32_t maxSize, Id extension);
    void addCachedResponseWithDictionaryKey(Id dictionary, Id key);
    void deleteResponseForRequestWithKeyCompletionHandler(Id key, std::function<void(bool)> completion);
    void deleteAllResponses();
    void deleteResponsesSinceDate(Id date);
    void deleteAllHostNamesForOptionalPartition(Id hostNames, Id partition);
    void copyAllHostNamesForOptionalPartitionCompletionHandler(Id partition, std::function<void(Id)> completion);
    void copyAllPartitionNamesWithCompletionHandler(std::function<void(Id)> completion);
    void setMaxSize(int32_t maxSize);
    void currentDiskUsageWithCompletionHandler(std::function<void(int32_t)> completion);
    void setMinSizeForVMCachedResource(int32_t size);
    void performSchemaCheckAndUpdate();

    void cleanupTaskManagers();
    void touchTimers();
    void setupMemoryPressureHandler();

    static void lock();
    static void unlock();
    static void touchIdleExitTimer();
    // Whether the idle-exit timer (and its transaction) exists now; asked on
    // its queue.
    static bool idleExitTimerActive();

    std::shared_ptr<platform::proxy::Connection> nbxConnection() const;
    void setNbxConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    std::shared_ptr<platform::dispatch::MemoryPressureSource> memoryPressureSource() const;
    uint32_t lastMemoryPressureEvent() const;
    double idleTime() const;

    std::shared_ptr<QFURLReadStorageTaskManager> readTaskManager() const;
    std::shared_ptr<QFURLWriteStorageTaskManager> writeTaskManager() const;

  private:
    static void _resetIdleExitTimer();
    void handleMemoryPressure(uint32_t level);

    // Guards the fields below; the class-wide lock orders the managers'
    // making and clean-up across connections.
    mutable std::mutex mutex_;
    std::shared_ptr<QFURLReadStorageTaskManager> _readTaskManager;
    std::shared_ptr<QFURLWriteStorageTaskManager> _writeTaskManager;
    std::weak_ptr<platform::proxy::Connection> _nbxConnection;
    std::shared_ptr<platform::dispatch::MemoryPressureSource> _memoryPressureSource;
    uint32_t _lastMemoryPressureEvent = 0;
    double _idleTime = 0;
};

class NetStorageNBXListenerDelegate : public platform::proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
};

// The listener of the service, on the launcher's socket when launched, with
// its delegate, resumed; none (with error) when it cannot listen.
struct NetworkStorageCacheService {
    std::shared_ptr<platform::launch::ServiceListener> source;
    std::shared_ptr<NetStorageNBXListenerDelegate> delegate;
    std::shared_ptr<platform::proxy::Listener> listener;
};
std::optional<NetworkStorageCacheService> initNetworkStorageCacheNBXServiceObjects(platform::Error *error = nullptr);

}  // namespace network
