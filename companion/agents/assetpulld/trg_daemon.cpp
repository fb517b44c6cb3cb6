/*
 * Moves app icons in both directions between this device and its paired phone. A local client's
 * message passes the entitlement check and parsing, then the icon lookup tries the cache of the
 * active pairing and, failing that, asks the phone over the relay. Such a request waits in
 * requestDictionary_ until a response or a failed send finishes it. In the other direction, the
 * phone's resource and full-sync requests run on operationQueue_, which renders icons of local
 * apps and sends them back. The registered handlers hold the daemon weakly, so a shared_ptr must
 * own it before init() runs.
 */
#include "companion/agents/assetpulld/trg_daemon.h"

#include <algorithm>
#include <climits>

#include "companion/agents/assetpulld/trg_full_sync_response_operation.h"
#include "companion/agents/assetpulld/trg_logging.h"
#include "platform/base/format.h"
#include "platform/ipc/lifecycle.h"
#include "platform/dispatch/queue.h"
#include "platform/launch/event_stream.h"
#include "platform/resources/resource_cache.h"

namespace companion {

using platform::Bytes;
using platform::Error;
using platform::Value;
using platform::relay::RLYProtobuf;

// Does no set-up: inside a constructor weak_from_this() is still empty, so handlers registered
// here could never reach the daemon. That work waits for init().
TRGDaemon::TRGDaemon(Private) {}

// The listener is cancelled before the clients. It is null when init() stopped before creating it.
TRGDaemon::~TRGDaemon() {
    if (nbxListener_) nbxListener_->cancel();
    std::lock_guard lock(clientsMutex_);
    // The list holds weak references, so connections that have already gone are skipped.
    for (const auto &client : nbxClients_)
        if (auto c = client.connection()) c->cancel();
}

// The object is owned by a shared_ptr before init() runs, because init() calls weak_from_this()
// and shared_from_this().
std::shared_ptr<TRGDaemon> TRGDaemon::create(Error *error) {
    auto d = std::make_shared<TRGDaemon>(Private{});
    if (!d->init(error)) return nullptr;
    return d;
}

bool TRGDaemon::init(Error *error) {
    operationQueue_ = std::make_shared<platform::dispatch::OperationQueue>("com.ovrin.tikoassetpull.operations");
    operationQueue_->setMaxConcurrentOperationCount(5);
    registry_ = platform::pairing::TRPairedDeviceRegistry::sharedInstance();
    rlyService_ = platform::relay::RLYService::createWithService(kTRGRelayServiceName, error);
    if (!rlyService_) return false;
    // The daemon owns the relay service and the listener, which keep these handlers. A strong
    // capture would close a cycle, and the destructor would never run.
    std::weak_ptr<TRGDaemon> weak = weak_from_this();
    // Requests and responses share a message type and differ by direction, so both types are
    // registered twice, once for each direction.
    rlyService_->setProtobufActionForIncomingResponsesOfType(
        [weak](const std::shared_ptr<RLYProtobuf> &envelope) {
            if (auto self = weak.lock()) self->handleResourceResponse(envelope);
        },
        kTRGPBMessageTypeResource);
    rlyService_->setProtobufActionForIncomingRequestsOfType(
        [weak](const std::shared_ptr<RLYProtobuf> &envelope) {
            if (auto self = weak.lock()) self->handleResourceRequest(envelope);
        },
        kTRGPBMessageTypeResource);
    rlyService_->setProtobufActionForIncomingRequestsOfType(
        [weak](const std::shared_ptr<RLYProtobuf> &envelope) {
            if (auto self = weak.lock()) self->handleFullSyncRequest(envelope);
        },
        kTRGPBMessageTypeFullSync);
    rlyService_->setProtobufActionForIncomingResponsesOfType(
        [weak](const std::shared_ptr<RLYProtobuf> &envelope) {
            if (auto self = weak.lock()) self->handleFullSyncResponse(envelope);
        },
        kTRGPBMessageTypeFullSync);
    rlyService_->addDelegateQueue(shared_from_this(), platform::dispatch::Queue::main());
    platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream,
                                            platform::dispatch::Queue::main(), [](const Value &) {});

    nbxListener_ = platform::launch::ServiceListener::create(kTRGServiceName, nullptr, error);
    if (!nbxListener_) return false;
    // Set before activate(), so that a peer cannot arrive while there is no handler. Events
    // without a peer are ignored, and a refused peer is cancelled at once.
    nbxListener_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (!self || !event.peer) return;
        if (!self->listenerShouldAcceptNewConnection(event.peer)) event.peer->cancel();
    });
    nbxListener_->activate();

    // Only a critical purge (urgency 3) drops the cache; nothing is counted as purgeable.
    cacheDelete_ = platform::cachedelete::registerService(
        kTRGCacheDeleteName, [](int) -> int64_t { return 0; },
        [weak](int64_t, int urgency) -> int64_t {
            // Lower urgencies leave the cache alone. The result is 0 even after a purge, so the
            // amount dropped is not reported.
            if (urgency == 3)
                if (auto self = weak.lock()) self->purgeCache();
            return 0;
        },
        error);
    // The registration is required: without it create() returns null, although the listener is
    // already active by then.
    return cacheDelete_ != nullptr;
}

namespace {

// Accepts a true boolean or a non-zero number: 1 passes, 0 does not. A value of another kind, such
// as a string, counts as not entitled.
bool entitled(const platform::ipc::Connection &connection) {
    const Value e = connection.entitlement(kTRGEntitlement);
    if (e.isBool()) return e.boolValue();
    return e.isNumber() && e.realValue() != 0;
}

}  // namespace

// Decides on a new peer and, if it is accepted, wires it up and activates it. On false the
// connection is left untouched, and the listener's handler cancels it.
bool TRGDaemon::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) {
    if (!entitled(*connection)) {
        if (connection->mayLogRefusal()) trg_log().error("No entitlement %s", kTRGEntitlement);
        return false;
    }
    std::weak_ptr<TRGDaemon> weak = weak_from_this();
    // The connection keeps its own event handler, so a strong reference inside that handler would
    // keep the connection alive for good.
    std::weak_ptr<platform::ipc::Connection> weakConnection = connection;
    connection->setEventHandler([weak, weakConnection](const Value &message) {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        // Connection errors arrive through the same handler as messages; they carry kErrorKey and
        // are dropped here.
        if (self && c && message.isDictionary() && !message.contains(platform::ipc::kErrorKey))
            self->handleClientMessage(c, message);
    });
    {
        // Guards the list against the destructor, which walks it under the same mutex.
        std::lock_guard lock(clientsMutex_);
        // Clients that have gone are cleared out whenever a new one is accepted; otherwise the
        // list would grow with each connection ever made.
        nbxClients_.erase(std::remove_if(nbxClients_.begin(), nbxClients_.end(),
                                         [](const TikoAssetPullTikoAgent &a) { return !a.connection(); }),
                          nbxClients_.end());
        nbxClients_.emplace_back(connection);
    }
    // Activation comes last, when the handler is set and the client is recorded, so the first
    // message finds both in place.
    connection->activate();
    return true;
}

// Answers one client message. Where a reply is possible, a refused or malformed request gets an
// empty one, which looks to the client just like "no icon".
void TRGDaemon::handleClientMessage(const std::shared_ptr<platform::ipc::Connection> &connection,
                                    const Value &message) {
    Value reply = platform::ipc::createReply(message);
    // Without a reply object there is nowhere to send an answer, so the message is dropped.
    if (reply.isNull()) return;
    // Asked at each request: a peer that exec'd since it connected is caught.
    auto query = TRGIconQueryFromMessage(message);
    if (!entitled(*connection) || !query) {
        connection->send(reply);
        return;
    }
    // The closure holds the connection strongly, which keeps it alive while the phone is being
    // asked. The reply gets its icon key only if there is an icon.
    nbxGetIconForBundleIDIconVariantWithTimeoutReply(
        query->bundleID, query->variant, query->timeout, [connection, reply](const std::optional<Bytes> &icon) mutable {
            if (icon) reply.set(kTRGIconKey, Value(*icon));
            connection->send(reply);
        });
}

// The operation, bundle identifier and variant are required, while the timeout may be absent. An
// empty bundle identifier is not rejected here, since only its type is checked.
std::optional<TRGIconQuery> TRGIconQueryFromMessage(const Value &message) {
    const Value *op = message.get("op");
    const Value *bundle = message.get(kTRGBundleIDKey);
    const Value *variant = message.get(kTRGIconVariantKey);
    const Value *timeout = message.get(kTRGTimeoutKey);
    // The range is checked on the wide integer before the cast to 32 bits. Without that,
    // 2147483648 would wrap to -2147483648 and ask for a different variant.
    if (!op || op->stringValue() != kTRGGetIconOperation || !bundle || !bundle->isString() || !variant ||
        !variant->asInt() || *variant->asInt() < INT32_MIN || *variant->asInt() > INT32_MAX)
        return std::nullopt;
    TRGIconQuery q;
    q.bundleID = *bundle->asString();
    q.variant = static_cast<int32_t>(*variant->asInt());
    q.timeout = timeout ? timeout->realValue(0) : 0;
    return q;
}

// Gives an empty string when there is no registry or no active paired device; callers take that as
// "no pairing" and leave the cache alone. The path is looked up on each call, so it follows a
// change of pairing.
std::string TRGDaemon::pairingStorePath() const {
    auto device = registry_ ? registry_->getActivePairedDevice() : nullptr;
    return device ? device->pairingDataStore() : std::string();
}

// Null entries in the relay's list are passed over, and the result is null if no device is the
// default one.
std::shared_ptr<platform::relay::RLYDevice> TRGDaemon::defaultPairedDevice() const {
    for (const auto &d : rlyService_->devices())
        if (d && d->isDefaultPairedDevice()) return d;
    return nullptr;
}

// Tries the cache first and the phone second. The reply may run before this method returns (no
// pairing, cache hit, phone not nearby) or later from the request's completion, so callers must
// cope with both.
void TRGDaemon::nbxGetIconForBundleIDIconVariantWithTimeoutReply(const std::string &bundleID, int32_t variant,
                                                                 double timeout, Reply reply) {
    // Read once and captured by the completion below, so an icon that arrives late is filed under
    // the pairing it was requested for, even if another has become active meanwhile.
    const std::string store = pairingStorePath();
    if (store.empty()) {
        trg_log().error("no paired device store path, cannot retrieve icon for %s", bundleID);
        reply(std::nullopt);
        return;
    }
    // Checked before the device, so that cached icons are still served while the phone is out of
    // reach.
    if (auto icon = platform::resources::cachedIcon(variant, bundleID, store)) {
        trg_log().notice("Icon for %s found in local cache", bundleID);
        reply(*icon);
        return;
    }
    auto device = defaultPairedDevice();
    if (!device || !device->isNearby()) {
        trg_log().notice("not connected to paired device, will not request icon for %s", bundleID);
        reply(std::nullopt);
        return;
    }
    std::weak_ptr<TRGDaemon> weakSelf = weak_from_this();
    // The completion reads its request's identifier; the request holds the completion.
    auto weakRequest = std::make_shared<std::weak_ptr<TRGResourceRequest>>();
    auto request = std::make_shared<TRGResourceRequest>(
        kTRGPBResourceTypeIcon, bundleID, variant,
        [weakSelf, weakRequest, reply, variant, bundleID, store](const std::optional<Bytes> &data) {
            auto self = weakSelf.lock();
            // The weak pointer is filled in after the request is built and before it is sent, so
            // it is set by the time a response can arrive.
            auto r = weakRequest->lock();
            const std::string identifier = r ? r->rlyIdentifier() : std::string();
            // An empty identifier means there is no key to remove an entry by. The caching and the
            // reply below do not depend on this test or on the daemon still existing.
            if (self && !identifier.empty()) {
                if (!data)
                    trg_log().error("############ Resource request failed with RLY ID %s for %s, removing", identifier,
                                    r->description());
                self->requestDictionary_.removeObjectForKey(identifier);
            }
            // Kept before the answer, so a client asking again at once finds it.
            if (data) platform::resources::storeIcon(variant, bundleID, store, *data);
            reply(data);
        },
        platform::dispatch::Queue::main());
    *weakRequest = request;
    trg_log().notice("Requesting icon for %s from remote device with timeout %f", request->description(),
                     TRGBoundedTimeout(timeout));
    // The daemon passes itself as the sender. A failure is only logged here, because reply now
    // belongs to the request's completion and a direct call could answer the client twice.
    if (!requestDictionary_.sendAndRecord(request, *this, timeout))
        trg_log().error("############  RLY request failed for %s, no identifier", request->description());
}

// Matches a response to its waiting request by relay identifier. The entry is not removed here;
// the completion built with the request does that.
void TRGDaemon::handleResourceResponse(const std::shared_ptr<RLYProtobuf> &envelope) {
    if (!envelope) return;
    const std::string identifier = envelope->context() ? envelope->context()->incomingResponseIdentifier() : "";
    auto request = requestDictionary_.objectForKey(identifier);
    if (!request) {
        trg_log().error("############ Resource request for RLY ID %s not found", identifier);
        return;
    }
    // Data that cannot be decoded is passed on as a null message, the same value a failed send
    // delivers.
    request->handleResponse(platform::protobuf::Message::createWithData<TRGPBResourceResponse>(envelope->data()));
}

void TRGDaemon::serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<Error> &error) {
    // A successful send settles nothing yet: the request stays recorded until its response comes
    // in.
    if (success) {
        trg_log().info("RLY didSendWithSuccess identifier=%s", identifier);
        return;
    }
    trg_log().error("############ RLY didSendWithSuccess identifier=%s error=%s", identifier,
                    error ? error->description() : std::string("(null)"));
    // No response will follow a failed send, so a null one ends the wait. Identifiers of messages
    // that are not in the dictionary, such as this side's own responses, are ignored.
    if (auto request = requestDictionary_.objectForKey(identifier)) request->handleResponse(nullptr);
}

// Sends a request to the default paired device and reports the outcome through the handlers before
// returning. On success requestHandler gets the identifier; on failure both handlers are called,
// requestHandler first, and the result is empty.
std::optional<std::string> TRGDaemon::sendProtobufRequestTypePriorityExpectsResponseRequestHandlerErrorHandlerWithTimeout(
    const platform::protobuf::Message &message, uint16_t type, int64_t priority, bool expectsResponse,
    RequestHandler requestHandler, ErrorHandler errorHandler, double timeout) {
    Value::Dictionary options;
    options[platform::relay::RLYSendMessageOptionExpectsPeerResponseKey] = Value(expectsResponse);
    // A timeout of zero or less is not passed on, which leaves the option unset.
    if (timeout > 0) options[platform::relay::RLYSendMessageOptionTimeoutKey] = Value(timeout);
    const Bytes data = message.data();
    RLYProtobuf envelope(data, type, false);
    std::string identifier;
    Error error;
    if (rlyService_->sendProtobufToDestinationsPriorityOptionsIdentifierError(
            envelope, {platform::relay::RLYDefaultPairedDevice}, priority, options, &identifier, &error)) {
        if (requestHandler) {
            trg_log().notice("RLY Request Sent: %ld bytes, identifier %s", long(data.size()), identifier);
            requestHandler(identifier, std::nullopt);
        }
        return identifier;
    }
    trg_log().error("############ RLY Request Failed to Send: %ld bytes, identifier %s", long(data.size()), identifier);
    // A send can fail without filling in the error. The handlers then get a general one with code
    // 1, so they can tell failure from success.
    if (error.domain().empty()) {
        Value::Dictionary details;
        details["localizedDescription"] = Value("send was not successful");
        error = Error(kTRGErrorDomain, 1, std::move(details));
    }
    if (requestHandler) requestHandler(identifier, error);
    if (errorHandler) errorHandler(error);
    return std::nullopt;
}

// Drops the icons of the active pairing only. Without a pairing it does nothing.
void TRGDaemon::purgeCache() {
    const std::string store = pairingStorePath();
    if (!store.empty()) platform::resources::dropPairing(store);
}

// ---- serving the phone

namespace {

std::string holdName(const char *what) { return platform::format("com.ovrin.tikoassetpull.%s", what); }

}  // namespace

// Queues the rendering of one icon for the phone, so the calling queue is not held up by it.
void TRGDaemon::handleResourceRequest(const std::shared_ptr<RLYProtobuf> &envelope) {
    if (!envelope) return;
    // Shared by the queued block and the completion of the send, so the transaction lasts until
    // both have been released.
    auto hold = std::make_shared<platform::ipc::Transaction>();
    trg_log().debug("holding %s", holdName("request_response"));
    std::weak_ptr<TRGDaemon> weak = weak_from_this();
    // The weak reference lets the daemon go away while work is still queued; the block then ends
    // without sending anything.
    operationQueue_->addOperationWithBlock([weak, envelope, hold] {
        auto self = weak.lock();
        if (self) {
            trg_log().notice("Handling resource request");
            auto request = platform::protobuf::Message::createWithData<TRGPBResourceRequest>(envelope->data());
            TRGPBResourceResponse response;
            // The variant is taken whether or not it was sent: none asks for variant 0.
            if (request && request->type() == kTRGPBResourceTypeIcon)
                if (auto data = TRGIconForBundleIDVariant(request->bundleID(), request->iconVariant()))
                    response.setResource(std::move(*data));
            if (response.hasResource()) trg_log().notice("Responding to remote request: found");
            else trg_log().error("Responding to remote request: not found");
            // Sent even when no icon was found: a response without a resource tells the phone so,
            // instead of leaving it to wait.
            self->sendProtobufResponseTypePriorityRlyRequestCompletionHandlerWithTimeout(
                response, kTRGPBMessageTypeResource, platform::relay::RLYMessagePriorityHigh, envelope,
                [hold](bool success, const std::optional<Error> &error) {
                    if (!success)
                        trg_log().error("RLY error %s sending resource response",
                                        error ? error->description() : std::string("(null)"));
                },
                60);
        }
    });
}

// The completion carries the transaction, which therefore lives as long as the operation or a copy
// of its completion.
void TRGDaemon::handleFullSyncRequest(const std::shared_ptr<RLYProtobuf> &envelope) {
    if (!envelope) return;
    auto hold = std::make_shared<platform::ipc::Transaction>();
    trg_log().notice("received full sync request");
    auto operation = std::make_shared<TRGFullSyncResponseOperation>(
        envelope,
        [hold](bool success, const std::optional<Error> &error) {
            if (!success)
                trg_log().error("Full sync request failed %s", error ? error->description() : std::string("(null)"));
        },
        weak_from_this());
    // The block shares ownership of the operation and so keeps it alive until main() has run.
    operationQueue_->addOperationWithBlock([operation] { operation->main(); });
}

// Stores the icons of a full sync in the cache, where later client lookups find them without
// asking the phone.
void TRGDaemon::handleFullSyncResponse(const std::shared_ptr<RLYProtobuf> &envelope) {
    if (!envelope) return;
    trg_log().notice("received full sync response");
    auto response = platform::protobuf::Message::createWithData<TRGPBFullSyncResponse>(envelope->data());
    const size_t count = response ? response->iconsCount() : 0;
    trg_log().notice("full sync returned %ld icons (with variants)", long(count));
    if (!response) return;
    // Read once before the loop, so that one response is never split between two pairings.
    const std::string store = pairingStorePath();
    for (size_t i = 0; i < count; ++i) {
        const auto &icon = response->iconsAtIndex(i);
        trg_log().info("icon at index %ld is %s (%d) length %ld", long(i), icon->bundleID(), icon->iconVariant(),
                       long(icon->data().size()));
        // Unusable entries are skipped one at a time and the rest are still stored. Without a
        // pairing the icons are logged but none is kept.
        if (store.empty() || !icon->hasBundleID() || !icon->hasData()) continue;
        platform::resources::storeIcon(icon->iconVariant(), icon->bundleID(), store, icon->data());
    }
}

// Sends a response tied to the request it answers. The completion runs before this method returns,
// and its success flag is the result of the send call, not proof of delivery.
std::optional<std::string> TRGDaemon::sendProtobufResponseTypePriorityRlyRequestCompletionHandlerWithTimeout(
    const platform::protobuf::Message &message, uint16_t type, int64_t priority,
    const std::shared_ptr<RLYProtobuf> &rlyRequest, SendCompletion completionHandler, double timeout) {
    Value::Dictionary options;
    const std::string answered =
        rlyRequest && rlyRequest->context() ? rlyRequest->context()->outgoingResponseIdentifier() : std::string();
    // This identifier lets the other side match the response to its waiting request. It is empty
    // if the request came without a context.
    options[platform::relay::RLYSendMessageOptionPeerResponseIdentifierKey] = Value(answered);
    if (timeout > 0) options[platform::relay::RLYSendMessageOptionTimeoutKey] = Value(timeout);
    const Bytes data = message.data();
    // The last argument is true for a response; the request method above passes false.
    RLYProtobuf envelope(data, type, true);
    std::string identifier;
    Error error;
    const bool sent = rlyService_->sendProtobufToDestinationsPriorityOptionsIdentifierError(
        envelope, {platform::relay::RLYDefaultPairedDevice}, priority, options, &identifier, &error);
    if (sent) {
        trg_log().notice("RLY Response Sent: %ld bytes, identifier %s (for %s)", long(data.size()), identifier,
                         answered);
    } else {
        trg_log().error("############ RLY Response Failed to Send: %ld bytes, identifier %s (for %s)",
                        long(data.size()), identifier, answered);
        if (error.domain().empty()) {
            Value::Dictionary details;
            details["localizedDescription"] = Value("send was not successful");
            error = Error(kTRGErrorDomain, 1, std::move(details));
        }
    }
    // The completion gets an error exactly when the send failed, and the block above has made sure
    // that error has a domain.
    if (completionHandler) completionHandler(sent, sent ? std::nullopt : std::optional<Error>(error));
    // The result shows whether an identifier was assigned, not whether the send worked: a failed
    // send that was given one still returns it.
    return identifier.empty() ? std::nullopt : std::optional<std::string>(identifier);
}

// The original request is passed along so that its response identifier goes into the options. The
// timeout is 120, twice what a single icon gets.
void TRGDaemon::sendFullSyncResponseForProtobufCompletionHandler(const TRGPBFullSyncResponse &response,
                                                                const std::shared_ptr<RLYProtobuf> &protobuf,
                                                                SendCompletion completionHandler) {
    trg_log().notice("sending full sync response with %ld icons", long(response.iconsCount()));
    sendProtobufResponseTypePriorityRlyRequestCompletionHandlerWithTimeout(
        response, kTRGPBMessageTypeFullSync, platform::relay::RLYMessagePriorityHigh, protobuf,
        std::move(completionHandler), 120);
}

}  // namespace companion
