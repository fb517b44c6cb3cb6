/*
 * Accepts app and private connections, keeps one client per communication ID and sends messages to
 * the paired device through two relay services. Listener callbacks hop to the main queue, where
 * the relay delegates are called as well, so the client map and the private client are handled
 * there. The private client answers whether an app's extension is privileged; without one, a timer
 * supplies the default. New connections and changes in reachability send the whole list of
 * reachable clients again. Instances come from createWithMonitorOptions, because init needs a
 * shared_ptr to own the object already.
 */
#include "companion/appchannel/acd_daemon.h"

#include <algorithm>
#include <limits>

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/once.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "companion/appchannel/acd_connection_additions.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::runtime::Id;
namespace ac = platform::appconnect;
namespace relay = platform::relay;

namespace {

const platform::log::Handle &dlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "daemon");
    return *h;
}

constexpr const char *kSettingsFile = "/var/db/appchanneld/settings.plist";

bool genericError(Error *error) {
    platform::setError(error, ac::acErrorWithCode(ac::ACErrorGeneric));
    return false;
}

// Returns null when the service cannot be created, and the daemon then runs without that listener.
// *keep receives the service listener, so the daemon holds it beside the proxy listener made from
// it.
std::shared_ptr<platform::proxy::Listener> makeListener(const std::string &name,
                                                        std::shared_ptr<platform::launch::ServiceListener> *keep) {
    Error error;
    *keep = platform::launch::ServiceListener::create(name, nullptr, &error);
    if (!*keep) {
        dlog().error("cannot listen on %s: %@", name, error);
        return nullptr;
    }
    return platform::proxy::Listener::createWithIpcListener((*keep)->listener());
}

}  // namespace

AppChannelDaemon::Options AppChannelDaemon::optionsFromSettings() {
    Options o;
    auto v = platform::plist::readFile(platform::paths::resolve(kSettingsFile));
    if (!v) return o;
    // Each wait is later taken in nanoseconds and added to the clock: one of
    // ages is held to the farthest wait, so it never wraps into the past.
    const auto farthest = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::dispatch::waitOfSeconds(std::numeric_limits<double>::infinity()));
    // A key that is missing, not an integer or negative leaves the default in place, while 0 is
    // accepted. 1500 becomes 1500 ms, and a value beyond farthest is cut to it.
    auto wait = [&](const char *key, std::chrono::milliseconds *into) {
        const Value *m = v->get(key);
        if (!m || !m->asInt() || *m->asInt() < 0) return;
        *into = std::min(std::chrono::milliseconds(*m->asInt()), farthest);
    };
    wait("SendReportMarginMilliseconds", &o.sendReportMargin);
    wait("PrivilegeWaitMilliseconds", &o.privilegeWait);
    wait("FirstUnlockRequestDelayMilliseconds", &o.firstUnlockRequestDelay);
    wait("PrivateClientConnectWaitMilliseconds", &o.privateClientConnectWait);
    return o;
}

AppChannelDaemon::AppChannelDaemon(Private, std::shared_ptr<ACDSystemMonitor> monitor, Options options)
    : monitor_(std::move(monitor)), options_(options) {}

AppChannelDaemon::~AppChannelDaemon() = default;

std::shared_ptr<AppChannelDaemon> AppChannelDaemon::sharedDaemon() {
    // Made on the first call and never destroyed, so the daemon lasts until the process ends.
    static auto *shared = new std::shared_ptr<AppChannelDaemon>(
        createWithMonitorOptions(ACDSystemMonitor::sharedSystemMonitor(), optionsFromSettings()));
    return *shared;
}

std::shared_ptr<AppChannelDaemon> AppChannelDaemon::createWithMonitorOptions(std::shared_ptr<ACDSystemMonitor> monitor,
                                                                             Options options) {
    // init is a separate step because shared_from_this works only once a shared_ptr owns the
    // object; the constructor could not yet hand itself out as a delegate.
    auto d = std::make_shared<AppChannelDaemon>(Private{}, std::move(monitor), options);
    d->init();
    return d;
}

// Each listener gets its delegate before it resumes, so no connection arrives with nobody to
// decide on it. A listener or relay service that cannot be opened is logged and left null while
// the rest still starts, which is why later code checks these pointers. The monitor is observed
// only after the relay services are opened, because its callback for installed apps updates one of
// them.
void AppChannelDaemon::init() {
    auto self = shared_from_this();
    nbxListener_ = makeListener(ac::kACServiceName, &serviceListener_);
    if (nbxListener_) {
        nbxListener_->setDelegate(self);
        nbxListener_->resume();
    }
    nbxPrivateListener_ = makeListener(ac::kACPrivateServiceName, &privateServiceListener_);
    if (nbxPrivateListener_) {
        nbxPrivateListener_->setDelegate(self);
        nbxPrivateListener_->resume();
    }
    Error error;
    rlyService_ = relay::RLYService::createWithServiceManuallyAckMessages(rlyServiceIdentifier_, true, &error);
    if (rlyService_) rlyService_->addDelegateQueue(self, platform::dispatch::Queue::main());
    else dlog().error("cannot open %s: %@", rlyServiceIdentifier_, error);
    insecureRLYService_ =
        relay::RLYService::createWithServiceManuallyAckMessages(rlyInsecureServiceIdentifier_, true, &error);
    if (insecureRLYService_) insecureRLYService_->addDelegateQueue(self, platform::dispatch::Queue::main());
    else dlog().error("cannot open %s: %@", rlyInsecureServiceIdentifier_, error);
    indexManager_ = ACDIndexManager::createWithMonitor(monitor_);
    pairenScheduler_ = platform::activity::Scheduler::sharedScheduler();
    ACDFirstUnlockManager::Options fu;
    fu.requestDelay = options_.firstUnlockRequestDelay;
    fu.localUnlockedSinceBoot = options_.localUnlockedSinceBoot;
    firstUnlockManager_ = ACDFirstUnlockManager::createWithMonitorCoreOptions(monitor_, self, fu);
    monitor_->addObserver(self);
    // Posted only after the listeners, relay services and managers have been set up, so a client
    // that connects on hearing it does not meet a half-built daemon.
    platform::notify::post(ac::ACServiceListenerResumedNotification);
    // Treats the present devices as a change, so the monitor gets a computed state without waiting
    // for the first callback.
    if (rlyService_) serviceConnectedDevicesChanged(rlyService_, rlyService_->devices());
}

bool AppChannelDaemon::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                                         const std::shared_ptr<platform::proxy::Connection> &connection) {
    bool accepted = false;
    // The answer is the return value, so the caller blocks until the main queue has run work,
    // which also lets work capture locals by reference. A listener that is neither of the two is
    // refused.
    auto work = [&] {
        if (listener == nbxListener_) accepted = listenerShouldAcceptAppConnection(connection);
        else if (listener == nbxPrivateListener_) accepted = privateListenerShouldAcceptNewConnection(connection);
    };
    platform::dispatch::Queue::main()->sync(work);
    return accepted;
}

bool AppChannelDaemon::listenerShouldAcceptAppConnection(const std::shared_ptr<platform::proxy::Connection> &connection) {
    auto communicationID = ac_connectionCommunicationID(*connection);
    if (!communicationID) {
        dlog().error("could not resolve communication ID for client %@", *connection);
        return false;
    }
    dlog().info("Accepting new connection from client with bundle ID %s and communicationID %s",
                ac_connectionBundleID(*connection).value_or("(null)"), *communicationID);
    return acceptClientConnection(*communicationID, ACDMakeClientConnection(connection));
}

bool AppChannelDaemon::acceptClientConnection(const std::string &communicationID,
                                              const std::shared_ptr<ACDClientConnection> &connection) {
    // An app that connects again keeps its client object and only the connection is replaced. A
    // new client enters the map only if it could be created; otherwise false goes back and the
    // connection is refused.
    auto it = communicationIdentifierToClient_.find(communicationID);
    bool have = false;
    if (it != communicationIdentifierToClient_.end()) {
        it->second->setConnection(connection);
        have = true;
    } else if (auto client = createNewClientObjectWithCommunicationIDConnection(communicationID, connection)) {
        communicationIdentifierToClient_[communicationID] = client;
        have = true;
    }
    sendDaemonClientsInformation();
    return have;
}

std::shared_ptr<ACDClient> AppChannelDaemon::clientForCommunicationID(const std::string &communicationID) const {
    auto it = communicationIdentifierToClient_.find(communicationID);
    return it == communicationIdentifierToClient_.end() ? nullptr : it->second;
}

std::shared_ptr<ACDClient> AppChannelDaemon::createNewClientObjectWithCommunicationIDConnection(
    const std::string &communicationID, const std::shared_ptr<ACDClientConnection> &connection) {
    dlog().info("Creating new client %s with connection %s", communicationID,
                connection ? connection->description() : std::string("(null)"));
    // The client gets the daemon as a weak reference, here and as its delegate, so the daemon's
    // map can own clients without a cycle. The delegate is set before the values are pushed, so a
    // callback caused by the update has somewhere to go.
    auto client = ACDClient::initWithCommunicationIDConnection(communicationID, connection, monitor_, weak_from_this());
    if (!client) return nullptr;
    client->setDelegate(weak_from_this());
    updateClientWithValues(client);
    if (firstUnlockManager_) firstUnlockManager_->requestFirstUnlockStateIfNeccessary();
    return client;
}

bool AppChannelDaemon::privateListenerShouldAcceptNewConnection(
    const std::shared_ptr<platform::proxy::Connection> &connection) {
    // Either of the two entitlements is enough.
    if (!ac_connectionHasEntitlement(*connection, ac::ACPrivateServiceComplicationsManagerEntitlement) &&
        !ac_connectionHasEntitlement(*connection, ac::ACPrivateServiceTestToolEntitlement)) {
        dlog().error("Denying connection from bundle ID %s with pid %d as it is missing the private entitlement. "
                     "Please contact the AppChannel team before proceeding!",
                     ac_connectionBundleID(*connection).value_or("(null)"), connection->peer().pid());
        return false;
    }
    dlog().info("Accepting new private connection from client with bundle ID %s",
                ac_connectionBundleID(*connection).value_or("(null)"));
    auto client = ACDPrivateClient::create();
    client->setDelegate(weak_from_this());
    client->setConnection(connection);
    // The rest once the listener has resumed it.
    std::weak_ptr<AppChannelDaemon> weak = weak_from_this();
    privateClient_ = client;
    platform::dispatch::Queue::main()->async([weak, client] {
        // By now a newer private connection may have replaced this client or a disconnect may have
        // cleared it, and then the work is skipped. The block holds client strongly, so no other
        // client can have its address and the comparison is exact.
        if (auto self = weak.lock())
            if (self->privateClient_ == client) self->acceptPrivateClientConnection(client);
    });
    return true;
}

void AppChannelDaemon::acceptPrivateClientConnection(const std::shared_ptr<ACDPrivateClient> &client) {
    // Set first, since updateClientWithValues asks privateClient_ about each app. Apps that were
    // waiting on the privilege timer get their real answer from that. What was held back while
    // there was no private client is handled next, and the connect timer is dropped last.
    privateClient_ = client;
    updateAllClientsWithValues();
    dequeuePendingComplicationPings();
    if (pendingPairedSyncComplicationsStartedIdentifier_)
        handlePairedSyncComplicationsStartedWithIdentifier(*pendingPairedSyncComplicationsStartedIdentifier_);
    forgetClientConnectTimer();
}

void AppChannelDaemon::privateClientNBXConnectionDidDisconnect(ACDPrivateClient &client) {
    dlog().debug("%s", client.description());
    privateClient_.reset();
}

void AppChannelDaemon::updateAllClientsWithValues() {
    for (auto &[id, client] : communicationIdentifierToClient_) updateClientWithValues(client);
}

void AppChannelDaemon::updateClientWithValues(const std::shared_ptr<ACDClient> &client) {
    // Nothing is pushed until the monitor's initial setup is complete, so a client made earlier
    // gets its values only from a later call.
    if (!client || !monitor_->initialSetUpComplete()) return;
    client->setCounterpartCanEstablishNBXConnection(true);
    const auto bundleID = bundleIDForCommunicationID(client->communicationID());
    std::weak_ptr<ACDClient> weakClient = client;
    // The answer can arrive after the client is gone, so the client is held weakly and looked up
    // again on the main queue. An error is logged and leaves the privileged state as it was.
    if (privateClient_) {
        privateClient_->isExtensionPrivilegedCompletionHandler(
            bundleID, [weakClient](bool privileged, const std::optional<Error> &e) {
                platform::dispatch::Queue::main()->async([weakClient, e, privileged] {
                    auto c = weakClient.lock();
                    if (!c) return;
                    if (e) return dlog().error("failed isPrivileged check. error: %@", *e);
                    c->setPrivileged(privileged);
                });
            });
        return;
    }
    dlog().debug("no private clients connected. Notifying anyone listening to reconnect");
    platform::notify::post(ac::ACPrivateServiceShouldConnectNotification);
    // Without any private peer the session state would never reach the app:
    // after the wait, the app counts as not privileged.
    platform::dispatch::Queue::main()->after(options_.privilegeWait, [weakClient] {
        // A private client that connects during the wait makes acceptPrivateClientConnection ask
        // again for every app. If an answer has come by now, this default must not overwrite it.
        auto c = weakClient.lock();
        if (c && !c->privilegedCalled()) c->setPrivileged(false);
    });
}

void AppChannelDaemon::dequeueContentForClient(ACDClient &) { dlog().debug("%s", "dequeueContentForClient"); }

// The client stays in the map, so the same app finds it again on reconnecting; it is removed when
// the app terminates. The list is sent again only if the client was reachable before, since
// otherwise it was not on it.
void AppChannelDaemon::clientNBXConnectionDidDisconnect(ACDClient &client) {
    dlog().debug("%@", client);
    if (client.previousReachable()) sendDaemonClientsInformation();
    indexManager_->clearCacheForBundleID(client.bundleID());
}

void AppChannelDaemon::clientReachabilityDidChange(ACDClient &client) {
    dlog().debug("%@", client);
    sendDaemonClientsInformation();
}

void AppChannelDaemon::systemObserverAppDidTerminateForBundleID(const std::string &bundleID) {
    // The map is keyed by communication ID, so the two bundle IDs have to be searched for. erase
    // makes the iterator invalid, hence the immediate return; one call removes at most one client.
    for (auto it = communicationIdentifierToClient_.begin(); it != communicationIdentifierToClient_.end(); ++it) {
        if (it->second->bundleID() == bundleID || it->second->zidizAppBundleID() == bundleID) {
            dlog().debug("removing client: %s from list of clients", it->first);
            communicationIdentifierToClient_.erase(it);
            return;
        }
    }
}

void AppChannelDaemon::systemObserverInstalledApplicationsChanged() {
    auto apps = monitor_->MalvinApplicationsContainingZidizApp();
    std::vector<std::string> list(apps.begin(), apps.end());
    // The relay gets the full set each time, not the difference from the last one.
    if (rlyService_) rlyService_->updateSubServices(list);
    dlog().debug("updated RLY with list of services: %zu", list.size());
}

// A send hook (tests) takes what would go to the relay; it refuses with the
// error a failed send gives, and names the send as the relay does: by its
// UUID option when it has one.
bool AppChannelDaemon::sendThroughHook(const ACDSentRecord &record, std::string *identifier, Error *error) {
    if (!options_.sendHook(record)) return genericError(error);
    // Counts accepted sends, those named by a UUID too: if the first two carry one and the third
    // does not, the third is named "hooked-3". A refused send does not count.
    ++hookedSends_;
    auto uuid = record.options.find(relay::RLYSendMessageOptionUUIDKey);
    const platform::Bytes *bytes = uuid != record.options.end() ? uuid->second.asData() : nullptr;
    // Only exactly 16 bytes fill a UUID; any other size or type falls back to the counter.
    if (bytes && bytes->size() == 16) {
        Value::Uuid u;
        std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
        *identifier = u.string();
    } else {
        *identifier = platform::format("hooked-%zu", hookedSends_);
    }
    return true;
}

// For the hook's record the two services are told apart by the address of the pointer passed in,
// since both may be null and would then compare equal. Callers must therefore pass the member
// itself: a copy of insecureRLYService_ would be recorded under rlyServiceIdentifier_.
bool AppChannelDaemon::sendProtobuf(const std::shared_ptr<relay::RLYService> &service, const ACDProtoMessage &message,
                                    uint16_t type, int64_t priority, const Value::Dictionary &options,
                                    std::string *identifier, Error *error) {
    // Asked before the null check, so a hook sees sends even when no relay service is open.
    if (options_.sendHook) {
        ACDSentRecord r;
        // Told apart by which of the two it is, opened or not.
        r.service = &service == &insecureRLYService_ ? rlyInsecureServiceIdentifier_ : rlyServiceIdentifier_;
        r.type = type;
        r.data = message.data();
        r.priority = priority;
        r.options = options;
        return sendThroughHook(r, identifier, error);
    }
    if (!service) return genericError(error);
    return service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
        relay::RLYProtobuf(message.data(), type, false), {relay::RLYDefaultPairedDevice}, priority, options, identifier,
        error);
}

// Resources go only through rlyService_. For the hook, path and metadata are filled in and data
// and type are not, the reverse of what sendProtobuf does.
bool AppChannelDaemon::sendResource(const std::string &path, const Value &metadata, int64_t priority,
                                    const Value::Dictionary &options, std::string *identifier, Error *error) {
    if (options_.sendHook) {
        ACDSentRecord r;
        r.service = rlyServiceIdentifier_;
        r.path = path;
        r.metadata = metadata;
        r.priority = priority;
        r.options = options;
        return sendThroughHook(r, identifier, error);
    }
    if (!rlyService_) return genericError(error);
    return rlyService_->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        path, metadata, {relay::RLYDefaultPairedDevice}, priority, options, identifier, error);
}

// Sends the complete list of reachable communication IDs, so the newest message is enough on its
// own. With A reachable and B not, the payload is a binary plist holding just A; with none
// reachable an empty list still goes out, which is how the loss of the last one is told. While the
// service is unavailable the call does nothing and keeps nothing for later.
void AppChannelDaemon::sendDaemonClientsInformation() {
    if (!monitor_->appChannelServiceAvailable()) return;
    Value::Array reachable;
    for (auto &[id, client] : communicationIdentifierToClient_)
        if (client->reachable()) reachable.emplace_back(id);
    Error error;
    auto data = platform::plist::serialize(Value(reachable), platform::plist::Format::Binary, &error);
    if (!data) return dlog().error("error: %@", error);
    ACDProtoDaemonClientsInformation m;
    m.setVersion(1);
    m.setInformationData(*data);
    std::string id;
    if (sendProtobuf(rlyService_, m, ACDPayloadSendTypeDaemonsClientsInformation, relay::RLYMessagePriorityUrgent,
                     {{relay::RLYSendMessageOptionQueueOneIdentifierKey, Value("ACDProtoDaemonClientsInformation")},
                      {relay::RLYSendMessageOptionTimeoutKey, Value(relay::RLYMaxMessageTimeout)},
                      {relay::RLYSendMessageOptionNonWakingKey, Value(true)}},
                     &id, &error))
        dlog().debug("%s", id);
    else dlog().error("error: %@", error);
}

std::optional<Error> AppChannelDaemon::errorIfPreconditionsNotSatisfiedWithClientPairingID(
    const std::optional<std::string> &clientPairingID) {
    return preconditionsError(monitor_->appChannelServiceAvailable(), clientPairingID, monitor_->pairingID());
}

// Goes the opposite way to ac_connectionCommunicationID, from the companion app's ID to its
// extension's bundle ID.
std::optional<std::string> AppChannelDaemon::bundleIDForCommunicationID(const std::string &communicationID) {
    return monitor_->extensionBundleIDForCompanionAppID(communicationID);
}

std::optional<std::string> AppChannelDaemon::pairingIDForRLYUniqueDeviceID(const std::string &deviceID) {
    if (!rlyService_) return std::nullopt;
    // The first device with that ID decides: if it has no UUID the answer is nullopt and the
    // search does not go on. An unopened service or an unknown ID gives nullopt as well.
    for (auto &d : rlyService_->devices())
        if (d->uniqueIDOverride() == deviceID) {
            auto uuid = d->nsuuid();
            return uuid ? monitor_->pairingIDForBTUUID(uuid->string()) : std::nullopt;
        }
    return std::nullopt;
}

// The device list passed in is not used; the state is worked out again from the service. init can
// therefore call this with the current devices.
void AppChannelDaemon::serviceConnectedDevicesChanged(const Service &service, const Devices &) {
    dlog().debug("%s", "service:connectedDevicesChanged:");
    if (service) updateActiveDeviceConnectedForService(*service);
}

void AppChannelDaemon::serviceDevicesChanged(const Service &service, const Devices &) {
    dlog().debug("%s", "service:devicesChanged:");
    if (service) updateActiveDeviceConnectedForService(*service);
}

void AppChannelDaemon::updateActiveDeviceConnectedForService(const relay::RLYService &service) {
    monitor_->setActiveDeviceConnected(isActiveDeviceConnected(service));
}

void AppChannelDaemon::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(
    const Service &service, const std::shared_ptr<relay::RLYDevice> &device, std::function<void()> acknowledge) {
    // The daemon is the delegate of both services and can hear of a switch from each, so only
    // rlyService_ reports it to the monitor. That happens before the acknowledgement, which is
    // given for either service.
    if (service == rlyService_) monitor_->handleSwitchStartedByRLY();
    dlog().debug("%s \"%s\". Acknowledging switch with RLY", service ? service->serviceIdentifier() : std::string(),
                device ? device->name() : std::string());
    if (acknowledge) acknowledge();
}

// Shared by the three first-unlock messages, which go through insecureRLYService_, unlike the
// client list and resources. An unavailable service drops the message and a failed send is only
// logged; the caller learns of neither, so it cannot count on delivery.
void AppChannelDaemon::sendFirstUnlockMessage(const ACDProtoMessage &message, uint16_t type, int64_t priority,
                                              const char *queueOne) {
    if (!monitor_->appChannelServiceAvailable()) return;
    std::string id;
    Error error;
    if (sendProtobuf(insecureRLYService_, message, type, priority,
                     {{relay::RLYSendMessageOptionQueueOneIdentifierKey, Value(queueOne)},
                      {relay::RLYSendMessageOptionTimeoutKey, Value(relay::RLYMaxMessageTimeout)}},
                     &id, &error))
        dlog().debug("%s: %s", descriptionFromPayloadSendType(type), id);
    else dlog().error("%s error: %@", descriptionFromPayloadSendType(type), error);
}

// The state goes out at urgent priority, the request and the acknowledgement at high. Each has a
// queue-one key of its own, shared neither with the others nor with the client list.
void AppChannelDaemon::sendFirstUnlockState(const ACDProtoFirstUnlockState &message) {
    sendFirstUnlockMessage(message, ACDPayloadSendTypeFirstUnlockState, relay::RLYMessagePriorityUrgent,
                           "ACDProtoCompanionFirstUnlockState");
}

void AppChannelDaemon::sendFirstUnlockRequest(const ACDProtoFirstUnlockRequest &message) {
    sendFirstUnlockMessage(message, ACDPayloadSendTypeFirstUnlockRequest, relay::RLYMessagePriorityHigh,
                           "ACDProtoCompanionFirstUnlockRequest");
}

void AppChannelDaemon::sendFirstUnlockAck(const ACDProtoFirstUnlockAck &message) {
    sendFirstUnlockMessage(message, ACDPayloadSendTypeFirstUnlockAck, relay::RLYMessagePriorityHigh,
                           "ACDProtoCompanionFirstUnlockAck");
}

// Builds a text dump without changing anything. The first-unlock manager's text comes first and
// the clients' last; a missing service, listener or private client shows as "(null)", and send
// handlers appear only as a count.
std::string AppChannelDaemon::state() const {
    std::string s = firstUnlockManager_ ? firstUnlockManager_->state() : std::string();
    s += "AppChannelDaemon\n-------------\n";
    s += platform::format("RLY Service: %s\n", rlyService_ ? rlyService_->description() : std::string("(null)"));
    s += platform::format("NBX Listener: %s\n", nbxListener_ ? nbxListener_->description() : std::string("(null)"));
    s += platform::format("NBX Private Listener: %s\n",
                          nbxPrivateListener_ ? nbxPrivateListener_->description() : std::string("(null)"));
    s += platform::format("Private Client: %s\n", privateClient_ ? privateClient_->description() : std::string("(null)"));
    s += platform::format("Send Identifier To Handler: %zu\n", sendIdentifierToHandler_.size());
    s += platform::format("Pending Paired Sync Complications Started Identifier: %s\n",
                          pendingPairedSyncComplicationsStartedIdentifier_.value_or("(null)"));
    Value::Array pings;
    for (auto &b : pendingPingsForExtensionBundleIDs_) pings.emplace_back(b);
    s += platform::format("Pending Pings For Extension Bundle IDs: %s\n", ac::ACCompactStringFromCollection(Value(pings)));
    s += platform::format("Pairen Scheduler: %s\n", pairenScheduler_ ? "corvel-activityd" : "(null)");
    s += "Clients:\n";
    for (auto &[id, client] : communicationIdentifierToClient_) s += client->state();
    return s;
}

}  // namespace companion
