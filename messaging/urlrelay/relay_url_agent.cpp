#include "messaging/urlrelay/relay_url_agent.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>

#include "messaging/agent/credential_loader.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/relay/messaging_log.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/server_bag.h"
#include "platform/remoteurl/relay_url_messages.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/network_manager.h"
#include "platform/urlload/public_address.h"

namespace messaging {

namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
namespace relay = platform::relay;
using platform::Value;

namespace {

const platform::log::Handle &urlLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("URLLoading");
    return log;
}
const platform::log::Handle &daemonLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("RLYRemoteURLConnectionDaemon");
    return log;
}
const platform::log::Handle &remoteLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("RemoteLoading");
    return log;
}

constexpr const char *kDaemonToken = "RLYRemoteURLConnectionDaemon";
constexpr const char *kLoaderAgentToken = "RLYRemoteURLLoaderAgent";

remoteurl::IMRemoteURLResult failure(int64_t code, const char *what) {
    remoteurl::IMRemoteURLResult r;
    r.error = platform::Error::make(remoteurl::RLYRemoteURLConnectionErrorDomain, code, what);
    return r;
}

bool flag(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->boolValue();
}
int32_t int32Of(const Value &m, const char *key) {
    const Value *v = m.get(key);
    auto n = v ? v->asInt() : std::nullopt;
    return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : 0;
}
std::string stringOf(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}
const platform::Bytes *dataOf(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asData() : nullptr;
}

}  // namespace

// Loader.

RLYRemoteAgentURLLoader::RLYRemoteAgentURLLoader(std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon,
                                                 urlload::URLRequest request, Block block)
    : daemon_(std::move(daemon)), request_(std::move(request)), block_(std::move(block)), uniqueID_(IMNewGUID()),
      wifiAssertionToken_(platform::format("%s-%s", "RLYRemoteAgent", uniqueID_)) {
    urlLog().info("Creating loader with request: %@", request_.url().absoluteString());
}

RLYRemoteAgentURLLoader::~RLYRemoteAgentURLLoader() {
    if (tookWiFiAssertion_)
        urlload::NetworkManager::sharedInstance().removeWiFiAutoAssociationClientToken(wifiAssertionToken_);
}

std::string RLYRemoteAgentURLLoader::description() const {
    return platform::format("<RLYRemoteAgentURLLoader %s %s>", uniqueID_, request_.url().absoluteString());
}

void RLYRemoteAgentURLLoader::load() {
    auto daemon = daemon_.lock();
    auto rly = daemon ? daemon->rlyInterface() : nullptr;
    // A load served for the phone never goes back to it.
    if (!servesPairedDevice_ && rly && rly->isNearby()) {
        auto bag = relay::RLYServerBag::sharedInstanceForBagType(relay::kRLYServerBagTypeMessaging);
        urlLog().info("Paired device is nearby, trying to proxy the request");
        auto archived = urlload::archiveURLRequest(request_);
        if (!archived) {
            urlLog().error("Failed encoding the request");
            loadDirectly(false);
            return;
        }
        Value message = Value::Dictionary{
            {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandLoadRequest)},
            {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value(uniqueID_)},
            {remoteurl::RLYRemoteURLConnectionKeyRequest, Value(std::move(*archived))},
            {remoteurl::RLYRemoteURLConnectionKeyTryForceCellular, Value(options_.forceCellularIfPossible)},
            {remoteurl::RLYRemoteURLConnectionKeyAlwaysForceCellular, Value(options_.alwaysForceCellular)},
            {remoteurl::RLYRemoteURLConnectionKeyRequireRLYHost, Value(options_.requireRLYHost)},
            {remoteurl::RLYRemoteURLConnectionShouldUsePipelining, Value(bag->boolForKey("do-http-pipelining"))},
            {remoteurl::RLYRemoteURLConnectionConcurrentConnections,
             Value(bag->integerForKey("max-concurrent-connections"))},
            {remoteurl::RLYRemoteURLConnectionDisableKeepAlive, Value(!bag->boolForKey("do-http-keep-alive"))},
            {remoteurl::RLYRemoteURLConnectionKeepAliveWifi,
             Value(bag->integerForKey("http-keep-alive-idle-timeout-wifi-millis"))},
            {remoteurl::RLYRemoteURLConnectionKeepAliveCell,
             Value(bag->integerForKey("http-keep-alive-idle-timeout-cell-millis"))},
            {remoteurl::RLYRemoteURLConnectionKeyVersion, Value(remoteurl::kRLYRemoteURLRequestVersion)},
        };
        if (!options_.bundleIdentifierForDataUsage.empty())
            message.set(remoteurl::RLYRemoteURLConnectionKeyDataUsageBundleIdentifier, options_.bundleIdentifierForDataUsage);
        if (!rly->sendRLYMessageForLoaderWithUniqueID(message, uniqueID_))
            complete(failure(1, "the request could not be sent to the paired device"));
        return;
    }
    loadDirectly(daemon && daemon->settings().assertsWiFi);
}

void RLYRemoteAgentURLLoader::loadDirectly(bool assertWiFi) {
    if (assertWiFi) {
        urlload::NetworkManager::sharedInstance().addWiFiAutoAssociationClientToken(wifiAssertionToken_);
        tookWiFiAssertion_ = true;
    }
    urlLog().info("Wifi or cell are up, sending the request directly");
    auto daemon = daemon_.lock();
    const std::string service = daemon ? daemon->settings().directLoadService : remoteurl::kIMRemoteURLAgentServiceName;
    std::weak_ptr<RLYRemoteAgentURLLoader> weak = weak_from_this();
    remoteConnection_ = remoteurl::IMRemoteURLConnection::create(
        request_,
        [weak](const remoteurl::IMRemoteURLResult &result) {
            if (auto self = weak.lock()) self->complete(result);
        },
        platform::dispatch::Queue::main(), service);
    remoteConnection_->options() = options_;
    remoteConnection_->load();
}

void RLYRemoteAgentURLLoader::complete(const remoteurl::IMRemoteURLResult &result) {
    auto self = shared_from_this();
    Block block = std::move(block_);
    if (block) block(result);
    if (auto daemon = daemon_.lock()) daemon->removeURLLoaderForUniqueID(uniqueID_);
    if (tookWiFiAssertion_) {
        urlload::NetworkManager::sharedInstance().removeWiFiAutoAssociationClientToken(wifiAssertionToken_);
        tookWiFiAssertion_ = false;
    }
}

void RLYRemoteAgentURLLoader::cancel() {
    urlLog().info("Cancelling URL request: %@  (%p)", request_.url().absoluteString(), static_cast<const void *>(this));
    block_ = nullptr;
    if (remoteConnection_) {
        remoteConnection_->cancel();
    } else if (auto daemon = daemon_.lock(); daemon && daemon->rlyInterface()) {
        const Value cancel = Value::Dictionary{
            {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandCancel)},
            {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value(uniqueID_)}};
        if (!daemon->rlyInterface()->sendRLYMessageForLoaderWithUniqueID(cancel, {}))
            urlLog().error("RLYRemoteAgentURLLoader failed sending cancel");
    }
    if (tookWiFiAssertion_) {
        urlload::NetworkManager::sharedInstance().removeWiFiAutoAssociationClientToken(wifiAssertionToken_);
        tookWiFiAssertion_ = false;
    }
}

// Device-link side.

std::shared_ptr<RLYRemoteURLConnectionDaemonRLYInterface> RLYRemoteURLConnectionDaemonRLYInterface::create(
    std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon) {
    auto rly = std::make_shared<RLYRemoteURLConnectionDaemonRLYInterface>(std::move(daemon));
    platform::Error error;
    rly->service_ = relay::RLYService::createWithService(remoteurl::kRLYRemoteURLConnectionRelayService, &error);
    if (rly->service_)
        rly->service_->addDelegateQueue(rly, platform::dispatch::Queue::main());
    else
        daemonLog().error("Cannot open the relay service %s: %@", remoteurl::kRLYRemoteURLConnectionRelayService, error);
    return rly;
}

RLYRemoteURLConnectionDaemonRLYInterface::RLYRemoteURLConnectionDaemonRLYInterface(
    std::weak_ptr<RLYRemoteURLConnectionDaemon> daemon)
    : daemon_(std::move(daemon)) {}

bool RLYRemoteURLConnectionDaemonRLYInterface::isNearby() const {
    if (!service_) return false;
    for (const auto &device : service_->devices())
        if (device->isDefaultPairedDevice()) return device->isNearby();
    return false;
}

bool RLYRemoteURLConnectionDaemonRLYInterface::sendRLYMessageForLoaderWithUniqueID(const Value &message,
                                                                                   const std::string &uniqueID) {
    if (!service_) return false;
    auto data = remoteurl::RLYRemoteURLEncodeMessage(message);
    std::string identifier;
    platform::Error error;
    const bool sent = data && service_->sendDataToDestinationsPriorityOptionsIdentifierError(
                                  *data, {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityUrgent,
                                  Value::Dictionary{{relay::RLYSendMessageOptionForceLocalDeliveryKey, Value(true)},
                                                    {relay::RLYSendMessageOptionEnforceRemoteTimeoutsKey, Value(false)}},
                                  &identifier, &error);
    const Value *command = message.get(remoteurl::RLYRemoteURLConnectionKeyCommand);
    daemonLog().info("Sending message to local account (messageDict %@) success: %@",
                     platform::format("{command %llu, id %s}",
                                      static_cast<unsigned long long>(command ? command->uintValue() : 0),
                                      stringOf(message, remoteurl::RLYRemoteURLConnectionKeyUniqueID)),
                     sent ? "YES" : "NO");
    if (sent && !uniqueID.empty()) messageMap_[identifier] = uniqueID;
    return sent;
}

bool RLYRemoteURLConnectionDaemonRLYInterface::fromActivePairedDevice(const std::string &fromID) const {
    if (!service_) return false;
    auto device = service_->deviceForFromID(fromID);
    return device && device->isDefaultPairedDevice() && device->isActive();
}

void RLYRemoteURLConnectionDaemonRLYInterface::serviceAccountIncomingDataFromIDContext(const Service &, const Account &,
                                                                                       const platform::Bytes &data,
                                                                                       const std::string &fromID,
                                                                                       const Context &) {
    daemonLog().info("incomingData on service %@, account %@ data %@ fromID %@ context %@",
                     remoteurl::kRLYRemoteURLConnectionRelayService, std::string("local"),
                     platform::format("<%zu bytes>", data.size()), fromID, std::string());
    auto message = remoteurl::RLYRemoteURLDecodeMessage(data);
    if (!message) {
        daemonLog().error("Dropped an incoming message that does not decode (%zu bytes)", data.size());
        return;
    }
    handleIncomingMessage(*message, fromID);
}

void RLYRemoteURLConnectionDaemonRLYInterface::handleIncomingMessage(const Value &message, const std::string &fromID) {
    // Only the active paired phone may ask, answer or cancel.
    if (!fromActivePairedDevice(fromID)) {
        daemonLog().error("Dropped a message from %@: not the active paired device", fromID);
        return;
    }
    const Value *command = message.get(remoteurl::RLYRemoteURLConnectionKeyCommand);
    const uint64_t c = command ? command->uintValue() : 0;
    if (c == remoteurl::kRLYRemoteURLCommandLoadRequest)
        handleLoadRequest(message);
    else if (c == remoteurl::kRLYRemoteURLCommandLoadResponse)
        handleLoadResponse(message);
    else if (c == remoteurl::kRLYRemoteURLCommandCancel)
        handleCancel(message);
    else
        daemonLog().notice("Unknown command %d, ignoring...", static_cast<int>(c));
}

bool RLYRemoteURLConnectionDaemonRLYInterface::mayServeURL(const urlload::URL &url) {
    const std::string scheme = url.scheme();
    if (scheme != "http" && scheme != "https") return false;
    const std::string host = url.host();
    if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool allowed = true;
    for (addrinfo *a = found; a; a = a->ai_next)
        if (!urlload::isPublicAddress(a->ai_addr)) allowed = false;
    ::freeaddrinfo(found);
    return allowed;
}

void RLYRemoteURLConnectionDaemonRLYInterface::handleLoadRequest(const Value &message) {
    daemonLog().info("Received load request message: %@", stringOf(message, remoteurl::RLYRemoteURLConnectionKeyUniqueID));
    auto daemon = daemon_.lock();
    if (!daemon) return;
    const std::string uniqueID = stringOf(message, remoteurl::RLYRemoteURLConnectionKeyUniqueID);
    remoteurl::IMRemoteURLOptions options;
    options.forceCellularIfPossible = flag(message, remoteurl::RLYRemoteURLConnectionKeyTryForceCellular);
    options.requireRLYHost = flag(message, remoteurl::RLYRemoteURLConnectionKeyRequireRLYHost);
    options.shouldUsePipelining = flag(message, remoteurl::RLYRemoteURLConnectionShouldUsePipelining);
    options.concurrentConnections = int32Of(message, remoteurl::RLYRemoteURLConnectionConcurrentConnections);
    options.disableKeepAlive = flag(message, remoteurl::RLYRemoteURLConnectionDisableKeepAlive);
    options.keepAliveWifi = int32Of(message, remoteurl::RLYRemoteURLConnectionKeepAliveWifi);
    options.keepAliveCell = int32Of(message, remoteurl::RLYRemoteURLConnectionKeepAliveCell);
    options.bundleIdentifierForDataUsage = stringOf(message, remoteurl::RLYRemoteURLConnectionKeyDataUsageBundleIdentifier);
    // The URL was looked at once below; the address each connection of the
    // load goes to, after every redirect and lookup, is held to the same rule.
    options.publicAddressesOnly = true;
    const Value *version = message.get(remoteurl::RLYRemoteURLConnectionKeyVersion);
    if (!version || version->intValue() < 1) {
        daemonLog().notice("We received a request from a local device which did not have a request version "
                           "specified, we will not allow this to require RLY host");
        options.requireRLYHost = false;
    }
    const platform::Bytes *archived = dataOf(message, remoteurl::RLYRemoteURLConnectionKeyRequest);
    auto request = archived ? urlload::unarchiveURLRequest(*archived) : std::nullopt;
    if (uniqueID.empty() || !request) {
        daemonLog().error("Dropped a load request without identifier or readable request");
        return;
    }
    pending_.insert(uniqueID);
    daemonLog().info("Added uniqueID %@ to _pendingResponseUniqueIDs. New map: %@", uniqueID,
                     static_cast<int64_t>(pending_.size()));
    std::weak_ptr<RLYRemoteURLConnectionDaemonRLYInterface> weak = weak_from_this();
    auto respond = [weak, uniqueID](const remoteurl::IMRemoteURLResult &result) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->pending_.count(uniqueID)) {
            daemonLog().info("Response is for deactivated zidiz and was dropped. _pendingResponseUniqueIDs does not "
                             "contain %@",
                             uniqueID);
            return;
        }
        self->pending_.erase(uniqueID);
        self->served_.erase(uniqueID);
        daemonLog().info("Removed uniqueID %@ from _pendingResponseUniqueIDs. New map: %@", uniqueID,
                         static_cast<int64_t>(self->pending_.size()));
        Value response = Value::Dictionary{
            {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandLoadResponse)},
            {remoteurl::RLYRemoteURLConnectionKeyUniqueID, Value(uniqueID)},
            {remoteurl::RLYRemoteURLConnectionKeyHeaders, Value(platform::Bytes{})},
            {remoteurl::RLYRemoteURLConnectionKeyURL, Value(platform::Bytes{})},
            {remoteurl::RLYRemoteURLConnectionKeyHTTPVersion, Value(remoteurl::kRLYHTTPVersion11)},
            {remoteurl::RLYRemoteURLConnectionKeyResponseStatusCode, Value(result.statusCode)},
            {remoteurl::RLYRemoteURLConnectionKeyResponseError, Value(platform::Bytes{})},
        };
        if (result.response) {
            if (auto archived = urlload::archiveURLResponse(*result.response))
                response.set(remoteurl::RLYRemoteURLConnectionKeyHeaders, std::move(*archived));
            if (!result.response->HTTPVersion().empty())
                response.set(remoteurl::RLYRemoteURLConnectionKeyHTTPVersion, result.response->HTTPVersion());
        }
        if (result.data) response.set(remoteurl::RLYRemoteURLConnectionKeyResultData, *result.data);
        if (result.error)
            if (auto archived = urlload::archiveError(*result.error))
                response.set(remoteurl::RLYRemoteURLConnectionKeyResponseError, std::move(*archived));
        daemonLog().info("Sending an RLY message back to the zidiz. loadResponse: %@", uniqueID);
        if (!self->sendRLYMessageForLoaderWithUniqueID(response, {}))
            daemonLog().error("Failed sending load request response");
    };
    // The phone may not make the wrist fetch what it could not reach
    // itself: its own addresses, loopback or the wrist's neighbours.
    if (!mayServeURL(request->url())) {
        daemonLog().error("Refused to serve %@: not a public http(s) URL", request->url().absoluteString());
        remoteurl::IMRemoteURLResult refused;
        refused.error = platform::Error::make(urlload::kURLErrorDomain, urlload::kURLErrorUnsupportedURL,
                                              "not a public http(s) URL");
        respond(refused);
        return;
    }
    platform::dispatch::Queue::main()->async([weak, daemon, request = *request, options, respond, uniqueID] {
        auto self = weak.lock();
        if (!self || !self->pending_.count(uniqueID)) return;  // cancelled meanwhile
        auto loader = std::make_shared<RLYRemoteAgentURLLoader>(daemon, request, respond);
        loader->options() = options;
        loader->setServesPairedDevice(true);
        self->served_[uniqueID] = loader->uniqueID();
        loader->load();
        daemon->addURLLoader(loader);
    });
}

void RLYRemoteURLConnectionDaemonRLYInterface::handleLoadResponse(const Value &message) {
    const std::string uniqueID = stringOf(message, remoteurl::RLYRemoteURLConnectionKeyUniqueID);
    daemonLog().info("Received load request response message: %@", uniqueID);
    auto daemon = daemon_.lock();
    auto loader = daemon ? daemon->urlLoaderForUniqueID(uniqueID) : nullptr;
    if (!loader) {
        daemonLog().info("No URLLoader for uniqueID %@", uniqueID);
        return;
    }
    remoteurl::IMRemoteURLResult result;
    if (const auto *headers = dataOf(message, remoteurl::RLYRemoteURLConnectionKeyHeaders); headers && !headers->empty())
        result.response = urlload::unarchiveURLResponse(*headers);
    if (const auto *error = dataOf(message, remoteurl::RLYRemoteURLConnectionKeyResponseError); error && !error->empty())
        result.error = urlload::unarchiveError(*error);
    if (const Value *status = message.get(remoteurl::RLYRemoteURLConnectionKeyResponseStatusCode))
        result.statusCode = status->intValue();
    if (const auto *data = dataOf(message, remoteurl::RLYRemoteURLConnectionKeyResultData)) result.data = *data;
    loader->complete(result);
    daemon->removeURLLoaderForUniqueID(uniqueID);
}

void RLYRemoteURLConnectionDaemonRLYInterface::handleCancel(const Value &message) {
    const std::string uniqueID = stringOf(message, remoteurl::RLYRemoteURLConnectionKeyUniqueID);
    daemonLog().info("Received cancel message: %@", uniqueID);
    auto daemon = daemon_.lock();
    if (!daemon) return;
    // The phone names a load it asked for by its own identifier.
    std::string loaderID = uniqueID;
    if (auto it = served_.find(uniqueID); it != served_.end()) {
        loaderID = it->second;
        served_.erase(it);
    }
    if (auto loader = daemon->urlLoaderForUniqueID(loaderID))
        loader->cancel();
    else
        daemonLog().info("No URLLoader for uniqueID %@", uniqueID);
    daemon->removeURLLoaderForUniqueID(loaderID);
    pending_.erase(uniqueID);
}

void RLYRemoteURLConnectionDaemonRLYInterface::serviceAccountIdentifierDidSendWithSuccessError(
    const Service &, const Account &, const std::string &identifier, bool success,
    const std::optional<platform::Error> &error) {
    daemonLog().info("didSendWithSuccess %@ success %@", identifier, success ? "YES" : "NO");
    auto it = messageMap_.find(identifier);
    if (it == messageMap_.end()) {
        daemonLog().info("Did not find loader ID for identifier %@", identifier);
        return;
    }
    const std::string uniqueID = it->second;
    messageMap_.erase(it);
    auto daemon = daemon_.lock();
    if (!daemon) return;
    if (!success) {
        (void)error;
        if (auto loader = daemon->urlLoaderForUniqueID(uniqueID))
            loader->complete(failure(1, "the paired device did not take the request"));
        else
            daemonLog().info("No URLLoader for uniqueID %@ message ID %@", uniqueID, identifier);
        return;
    }
    std::weak_ptr<RLYRemoteURLConnectionDaemon> weak = daemon;
    platform::dispatch::Queue::main()->after(daemon->settings().answerTimeout, [weak, uniqueID, identifier] {
        daemonLog().info("Message timeout block fired; checking if we still have a URLLoader for the request");
        auto daemon = weak.lock();
        if (!daemon) return;
        if (auto loader = daemon->urlLoaderForUniqueID(uniqueID)) {
            loader->complete(failure(2, "no answer came from the paired device"));
            daemon->removeURLLoaderForUniqueID(uniqueID);
        } else {
            daemonLog().info("No URLLoader for uniqueID %@ message ID %@", uniqueID, identifier);
        }
    });
}

void RLYRemoteURLConnectionDaemonRLYInterface::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(
    const Service &, const std::shared_ptr<relay::RLYDevice> &device, std::function<void()> acknowledge) {
    daemonLog().info("didSwitchActivePairedDevice %@", device ? device->description() : std::string("(null)"));
    if (!pending_.empty()) {
        daemonLog().info("Dropping all pending responses for previously active zidiz. _pendingResponseUniqueIDs: %@",
                         static_cast<int64_t>(pending_.size()));
        std::set<std::string> loaders = pending_;
        for (const auto &[phoneID, loaderID] : served_) loaders.insert(loaderID);
        if (auto daemon = daemon_.lock()) daemon->removeURLLoadersForUniqueIDs(loaders);
        pending_.clear();
        served_.clear();
    }
    acknowledge();
}

void RLYRemoteURLConnectionDaemonRLYInterface::serviceNearbyDevicesChanged(const Service &, const Devices &) {
    // Whether the next request goes to the phone or is loaded directly.
    daemonLog().info("Paired device nearby: %@", isNearby() ? "YES" : "NO");
}

// Agent object.

std::shared_ptr<RLYRemoteURLConnectionDaemon> RLYRemoteURLConnectionDaemon::create(RLYRemoteURLAgentSettings settings) {
    return std::make_shared<RLYRemoteURLConnectionDaemon>(std::move(settings));
}

namespace {

IMRemoteURLRequestHandlingConfiguration handlingConfiguration() {
    IMRemoteURLRequestHandlingConfiguration c;
    c.entitlements = {remoteurl::kRLYRemoteURLConnectionEntitlement, remoteurl::kIMRemoteURLConnectionEntitlement};
    c.denyFormat = "Denying nbx connection, task does not have entitlement: %@ (%@:%d)";
    c.fastDormancyToken = kLoaderAgentToken;
    c.remoteLoading = remoteLog();
    return c;
}

}  // namespace

RLYRemoteURLConnectionDaemon::RLYRemoteURLConnectionDaemon(RLYRemoteURLAgentSettings settings)
    : settings_(std::move(settings)), loaders_(daemonLog()), handling_(handlingConfiguration()) {}

RLYRemoteURLConnectionDaemon::~RLYRemoteURLConnectionDaemon() {
    urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kDaemonToken);
    if (server_) server_->denyIncomingGrantRequests();
}

void RLYRemoteURLConnectionDaemon::exitProcess(int status) const {
    if (settings_.exitProcess)
        settings_.exitProcess(status);
    else
        std::exit(status);
}

void RLYRemoteURLConnectionDaemon::start() {
    daemonLog().notice("Opening up the grant MIG port");
    IMGrantPortServer::Configuration configuration;
    configuration.portName = remoteurl::kRLYRemoteURLConnectionDaemonAuthGrantPortName;
    configuration.log = remoteLog();
    configuration.couldNotCreateFormat = "RLYRemoteURLConnectionDaemonMIGInterface: Could not create server with name: %@";
    configuration.portDiedFormat = "RLYRemoteURLConnectionDaemonMIGInterface auth port died: %@";
    configuration.exitProcess = settings_.exitProcess;
    std::weak_ptr<RLYRemoteURLConnectionDaemon> weak = weak_from_this();
    configuration.peerEventHandler = [weak](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
        // The loader work leaves the grant port's queue for the main queue.
        platform::dispatch::Queue::main()->async([weak, peer, event] {
            if (auto self = weak.lock()) self->handlePeerEvent(peer, event);
        });
    };
    server_ = IMGrantPortServer::create(std::move(configuration));
    server_->acceptIncomingGrantRequests();
    daemonLog().notice("Now accepting grants, setup complete");
    daemonLog().notice("Opening up the RLY interface");
    rly_ = RLYRemoteURLConnectionDaemonRLYInterface::create(weak_from_this());
}

void RLYRemoteURLConnectionDaemon::shutdown() {
    daemonLog().notice("Shutting down");
    _terminate();
}

void RLYRemoteURLConnectionDaemon::_terminate() {
    if (server_) server_->denyIncomingGrantRequests();
    exitProcess(0);
}

void RLYRemoteURLConnectionDaemon::handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer,
                                                   const Value &event) {
    if (platform::ipc::isErrorEvent(event)) {
        const int pid = static_cast<int>(peer->peer().pid());
        if (event == platform::ipc::kErrorConnectionInvalid)
            remoteLog().info("peer(%d) received NBX_ERROR_CONNECTION_INVALID", pid);
        else if (event == platform::ipc::kErrorConnectionInterrupted)
            remoteLog().info("peer(%d) received NBX_ERROR_CONNECTION_INTERRUPTED", pid);
        else if (event == platform::ipc::kErrorTerminationImminent)
            remoteLog().info("peer(%d) received NBX_ERROR_TERMINATION_IMMINENT", pid);
        return;
    }
    if (!handling_.admitPeer(peer) || !event.isDictionary()) return;
    IMRemoteURLRequestMessage decoded = handling_.decode(event, peer->peer().pid());
    auto request = handling_.begin();
    std::weak_ptr<RLYRemoteURLConnectionDaemon> weak = weak_from_this();
    auto reply = [weak, peer, event, decoded, request](const remoteurl::IMRemoteURLResult &result) {
        auto self = weak.lock();
        if (!self) return;
        const int64_t before = self->handling_.reply(request, peer, event, decoded.request, decoded.options, result,
                                                     std::nullopt);
        if (before <= 1) urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kLoaderAgentToken);
        std::weak_ptr<RLYRemoteURLConnectionDaemon> again = self;
        platform::dispatch::Queue::main()->after(self->settings_.idleExitDelay, [again] {
            auto self = again.lock();
            if (!self || self->handling_.inFlightCount() > 0) return;
            remoteLog().notice("Idle exiting, we're done here");
            self->exitProcess(0);
        });
    };
    if (!decoded.request) {
        // Nothing to load: the client hears so at once.
        remoteurl::IMRemoteURLResult failed;
        failed.error = platform::Error::make(urlload::kURLErrorDomain, urlload::kURLErrorBadURL,
                                             "the message holds no URL request that can be read");
        reply(failed);
        return;
    }
    platform::dispatch::Queue::main()->async([weak, decoded, reply] {
        auto self = weak.lock();
        if (!self) return;
        auto loader = std::make_shared<RLYRemoteAgentURLLoader>(self, *decoded.request, reply);
        loader->options() = decoded.options;
        loader->load();
        self->addURLLoader(loader);
    });
}

void RLYRemoteURLConnectionDaemon::addURLLoader(const std::shared_ptr<RLYRemoteAgentURLLoader> &loader) {
    // A loader that finished already (a failed send) is not kept.
    if (!loader || !loader->hasBlock()) return;
    if (!loaders_.add(loader)) return;
    urlload::NetworkManager::sharedInstance().addFastDormancyDisableToken(kDaemonToken);
}

void RLYRemoteURLConnectionDaemon::removeURLLoaderForUniqueID(const std::string &uniqueID) {
    if (!uniqueID.empty()) removeURLLoadersForUniqueIDs({uniqueID});
}

void RLYRemoteURLConnectionDaemon::removeURLLoadersForUniqueIDs(const std::set<std::string> &uniqueIDs) {
    if (uniqueIDs.empty()) return;
    loaders_.remove(uniqueIDs);
    daemonLog().info("Removing Loaders for uniqueIDs %@", static_cast<int64_t>(uniqueIDs.size()));
    daemonLog().info("New map %@", loaders_.description());
    if (loaders_.empty()) urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kDaemonToken);
    _terminateAfterDelayIfIdle();
}

std::shared_ptr<RLYRemoteAgentURLLoader> RLYRemoteURLConnectionDaemon::urlLoaderForUniqueID(
    const std::string &uniqueID) const {
    return loaders_.find(uniqueID);
}

void RLYRemoteURLConnectionDaemon::_terminateAfterDelayIfIdle() {
    std::weak_ptr<RLYRemoteURLConnectionDaemon> weak = weak_from_this();
    platform::dispatch::Queue::main()->after(settings_.idleExitDelay, [weak] {
        auto self = weak.lock();
        if (!self || !self->loaders_.empty() || self->handling_.inFlightCount() > 0) return;
        daemonLog().notice("Idle exiting, we're done here");
        self->_terminate();
    });
}

}  // namespace messaging
