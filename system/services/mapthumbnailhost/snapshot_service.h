#pragma once
// MapThumbnailHost's service: apps' map snapshots, queued and rendered a few
// at a time (the geo services' "SnapshotServiceQueueWidth", default 2), and
// map icons, drawn at once. A connection that goes away cancels its latest
// request: a pending one is dropped, a running render is cancelled, and
// neither is answered.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch/queue.h"
#include "platform/maps/snapshot_objects.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"

namespace sys {

inline constexpr const char *kSnapshotServiceQueueWidthKey = "SnapshotServiceQueueWidth";
inline constexpr int64_t kSnapshotServiceDefaultQueueWidth = 2;
// A larger width is taken as this one.
inline constexpr int64_t kSnapshotServiceMaxQueueWidth = 64;
inline constexpr const char *kSnapshotServiceHomeQueueLabel = "com.ovrin.MapThumbnailHost.homeQueue";

class SnapshotService : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(SnapshotService, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using Connection = platform::proxy::Connection;
    using SnapshotReply = std::function<void(Id snapshot, Id error)>;
    using IconReply = std::function<void(Id image)>;

    SnapshotService();

    // MJSnapshotServiceProtocol, called on a connection's queue.
    void requestSnapshotWithOptionsCompletionHandler(Id options, SnapshotReply completionHandler);
    void requestIconWithStyleAttributesSizeScaleCompletionHandler(Id styleAttributes, uint64_t size, double scale,
                                                                  IconReply completionHandler);

    // The same request for a named connection (null: none), as
    // requestSnapshotWithOptionsCompletionHandler makes it.
    void requestSnapshotForConnection(std::shared_ptr<Connection> connection, Id options,
                                      SnapshotReply completionHandler);
    // On the home queue.
    void cancelSnapshotForConnection(std::shared_ptr<Connection> connection);

    const std::shared_ptr<platform::dispatch::Queue> &homeQueue() const { return homeQueue_; }
    size_t pendingRequestCount() const;
    size_t runningRequestCount() const;
    // The queue width now, from the geo services' defaults.
    static int64_t queueWidth();

  private:
    struct _SnapshotRequest {
        uint32_t requestId = 0;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<platform::maps::MJMapSnapshotOptions> options;
        SnapshotReply completionHandler;
    };
    using Request = std::shared_ptr<_SnapshotRequest>;

    void _startNextSnapshotterIfPossible();
    void snapshotterFinished(const Request &request, std::shared_ptr<platform::maps::MJMapSnapshot> snapshot,
                             std::optional<platform::Error> error);

    const std::shared_ptr<platform::dispatch::Queue> homeQueue_;
    uint32_t _requestCounter = 0;  // on the home queue
    mutable std::mutex _lock;
    // Keyed by the connection's identity; the key is held by the request.
    std::unordered_map<const Connection *, Request> _connectionToSnapshotRequest;
    std::deque<Request> _pendingSnapshotRequests;
    std::map<uint32_t, std::shared_ptr<platform::maps::MJMapSnapshotCreator>> _requestIdToSnapshotter;
};

// The listener's delegate: every connection is served by the one service.
class ServiceDelegate : public platform::proxy::ListenerDelegate {
  public:
    ServiceDelegate() : service_(std::make_shared<SnapshotService>()) {}
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
    const std::shared_ptr<SnapshotService> &service() const { return service_; }

  private:
    std::shared_ptr<SnapshotService> service_;
};

}  // namespace sys
