/*
 * Queues map snapshot requests and renders a limited number at once, and draws map icons directly
 * in the call. A snapshot request hops to the serial home queue, gets an id and joins the pending
 * queue; the start loop then takes requests from the front, refuses bad options and hands good
 * ones to a creator. When a render ends or is cancelled, its place goes to the next request. _lock
 * guards the latest-request map, the pending queue and the running map, and is released before a
 * reply handler is called.
 */
#include "system/services/mapthumbnailhost/snapshot_service.h"

#include <algorithm>

#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/boxes.h"

namespace sys {

namespace {

namespace maps = platform::maps;
namespace runtime = platform::runtime;
using platform::Value;
using runtime::Id;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.MapThumbnailHost", "SnapshotService");
    return *h;
}

Id errorObject(const std::optional<platform::Error> &error) {
    if (!error) return nullptr;
    return std::make_shared<platform::archive::QFError>(*error);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(SnapshotService) {
    c.method<&SnapshotService::requestSnapshotWithOptionsCompletionHandler>(
        "requestSnapshotWithOptions:completionHandler:");
    c.method<&SnapshotService::requestIconWithStyleAttributesSizeScaleCompletionHandler>(
        "requestIconWithStyleAttributes:size:scale:completionHandler:");
    c.conformsTo(maps::kMJSnapshotServiceProtocol);
}

SnapshotService::SnapshotService()
    : homeQueue_(platform::dispatch::Queue::createSerial(kSnapshotServiceHomeQueueLabel)) {
    _connectionToSnapshotRequest.reserve(5);
}

// The preference is read on each call, so a change applies the next time a place is considered,
// without a restart. A missing or non-integer value gives 2; 0 and -3 become 1, and 100 becomes
// 64.
int64_t SnapshotService::queueWidth() {
    const Value v = platform::prefs::copyValue(maps::kGeoServicesDomain, kSnapshotServiceQueueWidthKey);
    if (!v.isInt()) return kSnapshotServiceDefaultQueueWidth;
    // A width under one would never render again.
    return std::clamp<int64_t>(v.intValue(), 1, kSnapshotServiceMaxQueueWidth);
}

size_t SnapshotService::pendingRequestCount() const {
    std::lock_guard lock(_lock);
    return _pendingSnapshotRequests.size();
}

size_t SnapshotService::runningRequestCount() const {
    std::lock_guard lock(_lock);
    return _requestIdToSnapshotter.size();
}

void SnapshotService::requestSnapshotWithOptionsCompletionHandler(Id options, SnapshotReply completionHandler) {
    // The current connection is read here because the home queue block runs later, outside the
    // client's call.
    requestSnapshotForConnection(Connection::current(), std::move(options), std::move(completionHandler));
}

void SnapshotService::requestSnapshotForConnection(std::shared_ptr<Connection> connection, Id options,
                                                   SnapshotReply completionHandler) {
    auto self = std::static_pointer_cast<SnapshotService>(shared_from_this());
    homeQueue_->async([self, connection = std::move(connection), options = std::move(options),
                       completionHandler = std::move(completionHandler)] {
        auto request = std::make_shared<_SnapshotRequest>();
        request->requestId = self->_requestCounter++;
        request->connection = connection;
        request->options = runtime::cast<maps::MJMapSnapshotOptions>(options);
        request->completionHandler = completionHandler;
        {
            std::lock_guard lock(self->_lock);
            // A second request on the same connection replaces the first as the one that can be
            // cancelled; the first stays queued and can still be answered.
            if (connection) self->_connectionToSnapshotRequest[connection.get()] = request;
            self->_pendingSnapshotRequests.push_back(request);
        }
        self->_startNextSnapshotterIfPossible();
    });
}

void SnapshotService::_startNextSnapshotterIfPossible() {
    // Completions and cancellations are called outside the lock.
    std::vector<std::function<void()>> afterwards;
    {
        std::lock_guard lock(_lock);
        // Places are counted by running creators, so a refused request takes none and the loop
        // goes on. With width 2 and three good requests, two start and the third waits for a
        // completion.
        while (!_pendingSnapshotRequests.empty() &&
               static_cast<int64_t>(_requestIdToSnapshotter.size()) < queueWidth()) {
            Request request = _pendingSnapshotRequests.front();
            const auto &options = request->options;
            // Options are judged when a request reaches the front with a place free, so bad ones
            // wait in line too.
            auto creator = options ? maps::MJMapSnapshotCreator::create(options->size(), options->scale(), homeQueue_)
                                   : nullptr;
            if (!creator) {
                _pendingSnapshotRequests.pop_front();
                if (auto entry = _connectionToSnapshotRequest.find(request->connection.get());
                    request->connection && entry != _connectionToSnapshotRequest.end() && entry->second == request)
                    _connectionToSnapshotRequest.erase(entry);
                if (request->completionHandler) {
                    const std::string text = platform::format(
                        "Invalid MJMapSnapshotOptions: %s.", options ? options->description() : std::string("(null)"));
                    logger().notice("%{public}@", text);
                    platform::Error error(maps::MJErrorDomain, maps::kMJErrorUnknown,
                                          {{maps::kMJFailureReasonKey, Value(text)},
                                           {platform::Error::kDescriptionKey, Value(text)}});
                    // The handler and error are copied into the call, which runs after the lock is
                    // released: a handler that asked for pendingRequestCount under it would
                    // deadlock on the non-recursive mutex.
                    afterwards.push_back([handler = request->completionHandler, error] {
                        handler(nullptr, errorObject(error));
                    });
                }
                // The requests behind it go on.
                continue;
            }
            creator->configureWithOptions(*options);
            if (!options->customFeatureAnnotations().empty()) {
                // The store's class is looked up by name at run time; if that gives nothing, the
                // snapshot is rendered without the custom features.
                runtime::Class *storeClass = runtime::classFromString("_MJCustomFeatureStore");
                auto store = storeClass ? runtime::cast<maps::_MJCustomFeatureStore>(storeClass->createInstance())
                                        : nullptr;
                if (store) {
                    store->addAnnotations(options->customFeatureAnnotations());
                    creator->addCustomFeatureDataSource(store);
                }
            }
            // The creator is entered before it starts, so that its completion finds the entry to
            // remove. The lock is still held here and snapshotterFinished takes it, so the
            // completion must not run inside startWithCompletionHandler.
            _requestIdToSnapshotter[request->requestId] = creator;
            _pendingSnapshotRequests.pop_front();
            // A weak pointer, because the service owns the creator through the running map and a
            // strong one could tie the two in a cycle. If the service is gone, the result is
            // dropped.
            std::weak_ptr<SnapshotService> weak = std::static_pointer_cast<SnapshotService>(shared_from_this());
            creator->startWithCompletionHandler(
                [weak, request](std::shared_ptr<maps::MJMapSnapshot> snapshot, std::optional<platform::Error> error) {
                    if (auto self = weak.lock()) self->snapshotterFinished(request, std::move(snapshot), std::move(error));
                });
        }
    }
    for (auto &call : afterwards) call();
}

void SnapshotService::snapshotterFinished(const Request &request, std::shared_ptr<maps::MJMapSnapshot> snapshot,
                                          std::optional<platform::Error> error) {
    // Taken out of the map under the lock but released further down, after the reply, so the
    // creator is not destroyed while the lock is held.
    std::shared_ptr<maps::MJMapSnapshotCreator> creator;
    {
        std::lock_guard lock(_lock);
        // Only while it is still the connection's latest: a newer request
        // stays cancellable when this one ends.
        if (auto entry = _connectionToSnapshotRequest.find(request->connection.get());
            request->connection && entry != _connectionToSnapshotRequest.end() && entry->second == request)
            _connectionToSnapshotRequest.erase(entry);
        if (auto running = _requestIdToSnapshotter.find(request->requestId); running != _requestIdToSnapshotter.end()) {
            creator = running->second;
            _requestIdToSnapshotter.erase(running);
        }
    }
    if (request->completionHandler) request->completionHandler(snapshot, errorObject(error));
    creator.reset();
    _startNextSnapshotterIfPossible();
}

void SnapshotService::cancelSnapshotForConnection(std::shared_ptr<Connection> connection) {
    if (!connection) return;
    auto self = std::static_pointer_cast<SnapshotService>(shared_from_this());
    // Runs on the home queue, behind request blocks queued earlier, so a request made just before
    // the connection went away is already recorded and can be found.
    homeQueue_->async([self, connection] {
        std::shared_ptr<maps::MJMapSnapshotCreator> creator;
        Request request;
        {
            std::lock_guard lock(self->_lock);
            auto entry = self->_connectionToSnapshotRequest.find(connection.get());
            // Nothing is left to cancel once the latest request has ended or been cancelled, so a
            // second call does nothing.
            if (entry == self->_connectionToSnapshotRequest.end()) return;
            request = entry->second;
            self->_connectionToSnapshotRequest.erase(entry);
            if (auto running = self->_requestIdToSnapshotter.find(request->requestId);
                running != self->_requestIdToSnapshotter.end()) {
                creator = running->second;
                self->_requestIdToSnapshotter.erase(running);
            }
            auto &pending = self->_pendingSnapshotRequests;
            pending.erase(std::remove(pending.begin(), pending.end(), request), pending.end());
        }
        // Dropping a pending request frees no place, so the next start is tried just for a running
        // one. cancel is called with the lock released.
        if (creator) {
            logger().notice("Cancelled snapshot request %u of a gone connection", request->requestId);
            creator->cancel();
            // Its place in the width is free again.
            self->_startNextSnapshotterIfPossible();
        }
    });
}

void SnapshotService::requestIconWithStyleAttributesSizeScaleCompletionHandler(Id styleAttributes, uint64_t size,
                                                                              double scale,
                                                                              IconReply completionHandler) {
    if (!completionHandler) return;
    const maps::MJIconManager manager(maps::kMJDefaultResourceManifest, false);
    // Sizes above the enumeration's last take the default size.
    const int64_t sizeGroup = (size == 0 || size > 5) ? -1 : static_cast<int64_t>(size);
    // Zero is treated like a size above 5 and passes as group -1, while 3 passes as 3.
    auto image = manager.imageForStyleAttributesWithStylesheetNameContentScaleSizeGroupCustomIconID(
        runtime::cast<runtime::QFDictionary>(styleAttributes), "default-search", scale, sizeGroup, 0);
    if (!image || image->png.empty()) return completionHandler(nullptr);
    completionHandler(std::make_shared<maps::MJImage>(std::move(image->png), image->scale, 0));
}

bool ServiceDelegate::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                        const std::shared_ptr<platform::proxy::Connection> &connection) {
    connection->setExportedInterface(maps::MJSnapshotServiceInterface());
    connection->setExportedObject(service_);
    // The connection is given these handlers to keep, so a strong pointer to itself inside them
    // could keep it alive for good.
    std::weak_ptr<platform::proxy::Connection> weakConnection = connection;
    std::weak_ptr<SnapshotService> weakService = service_;
    auto cancel = [weakConnection, weakService] {
        auto service = weakService.lock();
        auto connection = weakConnection.lock();
        if (service && connection) service->cancelSnapshotForConnection(connection);
    };
    // Both events share the cancel; if both fire, the second finds no entry unless a new request
    // came between them.
    connection->setInvalidationHandler(cancel);
    connection->setInterruptionHandler(cancel);
    return true;
}

}  // namespace sys
