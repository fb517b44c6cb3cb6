#include "companion/settings/tss_server.h"

#include <algorithm>

#include "platform/base/assert.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/notify/named.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::dispatch::Queue;
using namespace platform::relay;

namespace {

// The notifications whose handlers apply or forward changed wrist settings.
constexpr const char *kSettingsNotifications[] = {
    "TikoBrightnessCurveUserDefaultsChangedNotification",
    "TikoContinuityChangedNotification",
    "com.ovrin.tiko.invertUIChangedNotification",
    "TikoSimplePasscodeSettingChangedNotification",
    "com.ovrin.orbiton.uservolumepreferenceschanged",
    "com.ovrin.tikosystemsettings.volumeRestored",
    "TikoSelectedKeyboardLanguageChangedNotification",
};

}  // namespace

const platform::log::Handle &TSSServer::log() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikosystemsettings", "server");
    return *h;
}

TSSServer::~TSSServer() {
    if (languageToken_ >= 0) platform::notify::cancel(languageToken_);
    if (vmPressureHandler_) vmPressureHandler_->cancel();
    if (listener_) listener_->invalidate();
}

bool TSSServer::start(Options options) {
    log().notice("wristfactsd launched");
    device_ = options.device ? std::move(*options.device) : TSSDevicePort::system();
    gatherTimeout_ = options.gatherTimeout;
    std::weak_ptr<TSSServer> weak = shared_from_this();
    if (options.launchEvents) {
        platform::notify::registerDispatch(kTSSLanguageChangedNotification, &languageToken_, Queue::main(),
                                           [](int) {
                                               log().notice("System language changed");
                                               platform::launch::exitWhenClean();
                                           });
    }
    earlyIvarInitialzation();
    // The relay first: a client's request may be served as soon as the
    // listener resumes, and it asks the relay whether the phone is nearby
    // and hears its sends' outcomes through the delegate.
    relay_ = std::move(options.relay);
    if (!relay_) {
        Error error;
        auto service = RLYService::createWithService(kTSSRelayServiceName, &error);
        if (!service) {
            log().fault("Cannot open the relay service %s: %s", std::string(kTSSRelayServiceName),
                        error.localizedDescription());
            return false;
        }
        relay_ = std::make_shared<TSSRelayServicePort>(std::move(service));
    }
    associateProtobufHandlers(*relay_);
    relay_->addDelegateQueue(shared_from_this(), rlyQueue_);
    if (options.listen) {
        std::shared_ptr<platform::ipc::Listener> ipcListener = options.ipcListener;
        if (!ipcListener) {
            Error error;
            auto source = platform::launch::ServiceListener::create(kTSSServiceName, nullptr, &error);
            if (!source) {
                log().fault("Cannot listen on %s: %s", std::string(kTSSServiceName), error.localizedDescription());
                return false;
            }
            ipcListener = source->listener();
        }
        listener_ = platform::proxy::Listener::createWithIpcListener(std::move(ipcListener));
        listener_->setDelegate(weak);
        listener_->resume();
    }
    if (options.launchEvents) {
        platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream, Queue::main(),
                                                [weak](const Value &event) {
                                                    if (auto self = weak.lock()) self->handleLaunchEvent(event);
                                                });
    }
    vmPressureHandler_ = platform::dispatch::MemoryPressureSource::create(
        platform::dispatch::kMemoryPressureWarning | platform::dispatch::kMemoryPressureCritical,
        Queue::createSerial("com.ovrin.tikosystemsettings.memoryPressure"), [weak](uint32_t) {
            if (auto self = weak.lock()) self->memoryPressureEventReceived();
        });
    vmPressureHandler_->activate();
    return true;
}

void TSSServer::earlyIvarInitialzation() {
    connectionHandlersQueue_ = Queue::createConcurrent("com.ovrin.tikosystemsettings.connectionHandlers");
    rlyQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.rly");
    airplaneModeQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.airplaneMode");
}

void TSSServer::bindType(TSSRelayPort &service, uint16_t type, void (TSSServer::*handler)(const TSSProtobuf &)) {
    std::weak_ptr<TSSServer> weak = shared_from_this();
    service.setProtobufActionForIncomingRequestsOfType(
        [weak, handler](const TSSProtobuf &protobuf) {
            if (auto self = weak.lock(); self && protobuf) ((*self).*handler)(protobuf);
        },
        type);
}

void TSSServer::associateProtobufHandlers(TSSRelayPort &service) {
    bindType(service, 0, &TSSServer::handleAirplaneModeMsg);
}


void TSSServer::dropIncoming(const TSSProtobuf &protobuf, const char *handlerName) {
    log().notice("%s: not served by this daemon; dropped %s", std::string(handlerName), protobuf->description());
}

bool TSSServer::requestResponseIdentifier(const TSSProtobuf &protobuf, std::string *identifier) {
    const auto &context = protobuf->context();
    *identifier = context ? context->outgoingResponseIdentifier() : std::string();
    log().info("Received %s; response identifier: (%s)", protobuf->description(), *identifier);
    // An answer could not be addressed: drop the request before any work.
    if (identifier->empty()) {
        log().error("Dropping request of type (%u) without a response identifier", unsigned(protobuf->type()));
        return false;
    }
    return true;
}

std::string TSSServer::systemBuildVersion() {
    static const std::string version = platform::devicefacts::stringAnswer("BuildVersion").value_or("");
    return version;
}

bool TSSServer::isFromActivePairedDevice(const TSSProtobuf &protobuf) const {
    const auto &context = protobuf->context();
    if (!relay_ || !context || context->fromID().empty()) return false;
    for (const auto &device : relay_->devices())
        if (device && device->isActive() &&
            context->fromID() == std::string(kRLYDeviceDestinationPrefix) + device->uniqueIDOverride())
            return true;
    return false;
}

bool TSSServer::isDefaultPairedDeviceNearby() const {
    bool nearby = false;
    if (relay_)
        for (const auto &device : relay_->devices())
            if (device && device->isDefaultPairedDevice()) {
                nearby = device->isNearby();
                break;
            }
    log().info("isNearby: %d", int(nearby));
    return nearby;
}

std::optional<Error> TSSServer::sendProtobufOptionsIdentifier(const platform::protobuf::Message &message,
                                                              const Value::Dictionary &options,
                                                              std::string *identifier) {
    Value::Dictionary sent = options;
    auto timeout = sent.find(RLYSendMessageOptionTimeoutKey);
    if (timeout == sent.end() || timeout->second.realValue(0) == 0)
        sent[RLYSendMessageOptionTimeoutKey] = Value(RLYMaxMessageTimeout);
    const bool isResponse = sent.count(RLYSendMessageOptionPeerResponseIdentifierKey) != 0;
    const auto type = TSSMessageTypeForMessage(message);
    // Only the daemon's own classes are ever sent.
    PLATFORM_ASSERT(type.has_value());
    const platform::Bytes data = message.data();
    RLYProtobuf protobuf(data, *type, isResponse);
    std::string sentIdentifier;
    Error error;
    const bool ok = relay_ && relay_->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                                  protobuf, {RLYDefaultPairedDevice}, kTSSMessagePriority, sent, &sentIdentifier,
                                  &error);
    if (!relay_) error = Error::make(kTSSErrorDomain, 2, "no relay service");
    if (ok)
        log().info("sendProtobuf: success; identifier: (%s); length: (%lu)", sentIdentifier,
                   static_cast<unsigned long>(data.size()));
    else
        log().error("Failed to send message of length (%lu) with error: (%s); ", static_cast<unsigned long>(data.size()),
                    error.localizedDescription());
    if (identifier) *identifier = sentIdentifier;
    if (ok) return std::nullopt;
    return error;
}

std::optional<Error> TSSServer::sendMessageIdentifierSendTimeoutWantsAcknowledgementQueueOneIdentifierOverBluetoothOnly(
    const platform::protobuf::Message &message, std::string *identifier, double timeout, bool wantsAcknowledgement,
    const std::string &queueOneIdentifier, bool overBluetoothOnly) {
    return sendProtobufOptionsIdentifier(message,
                                         {{RLYSendMessageOptionTimeoutKey, Value(timeout)},
                                          {RLYSendMessageOptionWantsClientAcknowledgementKey, Value(wantsAcknowledgement)},
                                          {RLYSendMessageOptionQueueOneIdentifierKey, Value(queueOneIdentifier)},
                                          {RLYSendMessageOptionRequireBluetoothKey, Value(overBluetoothOnly)}},
                                         identifier);
}

std::optional<Error> TSSServer::sendRequestExpectsResponseReplyBlockReplyDictionarySendTimeoutWantsAcknowledgementBypassPairen(
    const platform::protobuf::Message &message, bool, TSSReplyBlock replyBlock, TSSReplyBlocks *replyDictionary,
    double timeout, bool wantsAcknowledgement, bool bypassPairen) {
    std::string identifier;
    auto error = sendProtobufOptionsIdentifier(
        message,
        {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)},
         {RLYSendMessageOptionTimeoutKey, Value(timeout)},
         {RLYSendMessageOptionWantsClientAcknowledgementKey, Value(wantsAcknowledgement)},
         {RLYSendMessageOptionBypassPairenKey, Value(bypassPairen)}},
        &identifier);
    if (!error && !identifier.empty() && replyBlock && replyDictionary)
        (*replyDictionary)[identifier] = std::move(replyBlock);
    return error;
}

std::optional<Error> TSSServer::sendResponseForRequestIdentifierBypassPairen(const platform::protobuf::Message &response,
                                                                             const std::string &requestResponseIdentifier,
                                                                             std::string *identifier, bool bypassPairen) {
    return sendProtobufOptionsIdentifier(response,
                                         {{RLYSendMessageOptionPeerResponseIdentifierKey, Value(requestResponseIdentifier)},
                                          {RLYSendMessageOptionBypassPairenKey, Value(bypassPairen)}},
                                         identifier);
}

bool TSSServer::scheduleTimerForIdentifierRequestsTimeoutTimeoutHandlerTimersUtilityName(
    const std::string &identifier, TSSReplyBlocks *requests, double timeout, TSSTimeoutHandler timeoutHandler,
    TSSTimers *timers, const std::string &utilityName) {
    TSSReplyBlock replyBlock;
    if (requests) {
        auto found = requests->find(identifier);
        if (found == requests->end() || !found->second) return false;
        replyBlock = found->second;
        log().info("Found replyBlock for identifier (%s) in container (%s): (%p)", identifier, utilityName,
                   static_cast<const void *>(&found->second));
    }
    if (!timers) return false;
    // The handler reaches its source through a weak cell, so nothing holds
    // the source but the timer table.
    auto cell = std::make_shared<std::weak_ptr<platform::dispatch::TimerSource>>();
    auto source = platform::dispatch::TimerSource::create(
        rlyQueue_, [cell, identifier, requests, timers, utilityName, replyBlock, timeoutHandler] {
            log().notice("Timed out waiting for reply to message (%s) in container (%s)", identifier, utilityName);
            auto self = cell->lock();
            if (self) self->cancel();
            if (requests) requests->erase(identifier);
            timers->erase(identifier);
            if (timeoutHandler) timeoutHandler(replyBlock);
        });
    *cell = source;
    source->setCancelHandler([] { platform::ipc::endTransaction(); });
    source->schedule(platform::dispatch::waitOfSeconds(timeout));
    (*timers)[identifier] = source;
    platform::ipc::beginTransaction();
    source->resume();
    return true;
}

void TSSServer::cancelTimerForIdentifierTimersUtilityName(const std::string &identifier, TSSTimers *timers,
                                                          const std::string &utilityName) {
    if (identifier.empty() || !timers) return;
    auto found = timers->find(identifier);
    if (found == timers->end()) return;
    log().info("Found timerSource for identifier (%s) in container (%s): (%p)", identifier, utilityName,
               static_cast<const void *>(found->second.get()));
    auto source = found->second;
    timers->erase(found);
    source->cancel();
}

void TSSServer::serviceAccountIdentifierDidSendWithSuccessError(const Service &service, const Account &account,
                                                                const std::string &identifier, bool success,
                                                                const std::optional<Error> &error) {
    log().info("service: (%s), account: (%s), identifier: (%s), success: (%d), error: (%s)",
               service ? service->serviceIdentifier() : std::string("(null)"),
               account ? account->description() : std::string("(null)"), identifier, int(success),
               error ? error->localizedDescription() : std::string("(null)"));
    messageIdentifierDidSendWithSuccessError(identifier, success, error);
}

void TSSServer::serviceAccountIdentifierHasBeenDeliveredWithContext(const Service &service, const Account &account,
                                                                    const std::string &identifier,
                                                                    const Context &context) {
    log().info("service: (%s), account: (%s), identifier: (%s), context: (%s)",
               service ? service->serviceIdentifier() : std::string("(null)"),
               account ? account->description() : std::string("(null)"), identifier,
               context ? context->description() : std::string("(null)"));
    messageIdentifierHasBeenDeliveredWithContext(identifier, context);
}

void TSSServer::messageIdentifierDidSendWithSuccessError(const std::string &identifier, bool success,
                                                         const std::optional<Error> &error) {
    messageIdentifierDidSendWithSuccessErrorForAirplaneMode(identifier, success, error);
}

bool TSSServer::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                  const std::shared_ptr<platform::proxy::Connection> &connection) {
    log().notice("New connection (%p) received from process: (%d)", static_cast<const void *>(connection.get()),
                 int(connection->peer().pid()));
    auto handler = acceptConnection(connection);
    connectionHandlersQueue_->barrierSync([&] { connectionHandlers_.push_back(handler); });
    return true;
}

std::shared_ptr<TSSConnectionHandler> TSSServer::acceptConnection(const std::shared_ptr<platform::proxy::Connection> &) {
    // Only the wrist side accepts connections.
    PLATFORM_ASSERT(!"TSSServer::acceptConnection must be overridden");
}

void TSSServer::connectionHandlerLostConnection(const std::shared_ptr<TSSConnectionHandler> &handler) {
    log().notice("Connection invalidated: (%p)", static_cast<const void *>(handler.get()));
    connectionHandlersQueue_->barrierSync([&] { std::erase(connectionHandlers_, handler); });
}

size_t TSSServer::connectionHandlerCount() const {
    size_t n = 0;
    connectionHandlersQueue_->barrierSync([&] { n = connectionHandlers_.size(); });
    return n;
}

bool TSSServer::handlePellowNotification(const std::string &) { return false; }

void TSSServer::handleLaunchEvent(const Value &event) {
    if (!event.isDictionary()) {
        log().error("Received unexpected non-dictionary type event: (%s)", event.description());
        return;
    }
    const Value *name = event.get("Notification");
    if (!name || !name->asString()) {
        log().error("Received unexepectedly NULL notification");
        return;
    }
    log().notice("Received notification: %s", *name->asString());
    handlePellowNotification(*name->asString());
}

void TSSServer::handleMemoryPressureEvent() { log().notice(""); }

void TSSServer::memoryPressureEventReceived() {
    log().notice("Received memory warning");
    const auto now = platform::dispatch::monotonicNow();
    if (!lastMemoryPressure_ || now - *lastMemoryPressure_ > kTSSMemoryPressureInterval) handleMemoryPressureEvent();
    lastMemoryPressure_ = now;
}

// The wrist side.

void TSSQuibServer::earlyIvarInitialzation() {
    TSSServer::earlyIvarInitialzation();
    usageQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.usage");
    aboutInfoQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.about");
    obliterationQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.obliteration");
    accountsInfoQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.accounts");
    profilesInfoQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.profiles");
    legalDocumentsQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.legal");
    localesInfoQueue_ = Queue::createSerial("com.ovrin.tikosystemsettings.locales");
}

void TSSQuibServer::associateProtobufHandlers(TSSRelayPort &service) {
    TSSServer::associateProtobufHandlers(service);
    using H = void (TSSServer::*)(const TSSProtobuf &);
    const std::pair<uint16_t, H> bindings[] = {
        {1, static_cast<H>(&TSSQuibServer::handleUsageReqMsg)},
        {3, static_cast<H>(&TSSQuibServer::handlePurgeUsageBundleReqMsg)},
        {5, static_cast<H>(&TSSQuibServer::handleAboutInfoReqMsg)},
        {7, static_cast<H>(&TSSQuibServer::handleSetDeviceNameReqMsg)},
        {8, static_cast<H>(&TSSQuibServer::handleObliterateReqMsg)},
        {9, static_cast<H>(&TSSQuibServer::handleAccountsInfoReqMsg)},
        {11, static_cast<H>(&TSSQuibServer::handleProfilesInfoReqMsg)},
        {13, static_cast<H>(&TSSQuibServer::handleProfileDataReqMsg)},
        {15, static_cast<H>(&TSSQuibServer::handleInstallProfileReqMsg)},
        {17, static_cast<H>(&TSSQuibServer::handleRemoveProfileReqMsg)},
        {19, static_cast<H>(&TSSQuibServer::handleRebootDeviceMsg)},
        {20, static_cast<H>(&TSSQuibServer::handleLegalDocumentsReqMsg)},
        {22, static_cast<H>(&TSSQuibServer::handleLocalesInfoReqMsg)},
    };
    for (const auto &[type, handler] : bindings) bindType(service, type, handler);
}

std::shared_ptr<TSSConnectionHandler> TSSQuibServer::acceptConnection(
    const std::shared_ptr<platform::proxy::Connection> &connection) {
    auto handler = std::make_shared<TSSQuibConnectionHandler>();
    handler->initWithConnectionDelegate(connection,
                                        std::static_pointer_cast<TSSConnectionHandlerServer>(shared_from_this()));
    return handler;
}

bool TSSQuibServer::handlePellowNotification(const std::string &name) {
    if (TSSServer::handlePellowNotification(name)) return true;
    if (name == "TikoBrightnessCurveUserDefaultsChangedNotification") {
        handleBrightnessChangeNotification();
        return true;
    }
    if (name == "TikoContinuityChangedNotification") {
        handleContinuityChangeNotification();
        return true;
    }
    if (name == "TikoSimplePasscodeSettingChangedNotification") {
        handleSimplePasscodeChangeNotification();
        return true;
    }
    if (name == "com.ovrin.tiko.invertUIChangedNotification") {
        handleInvertedUIChangeNotification();
        return true;
    }
    if (name == "com.ovrin.orbiton.uservolumepreferenceschanged") {
        handleVolumeChangeNotification();
        return true;
    }
    if (name == "com.ovrin.tikosystemsettings.volumeRestored") {
        handleVolumeRestoreNotification();
        return true;
    }
    if (name == "TikoSelectedKeyboardLanguageChangedNotification") {
        handleSelectedKeyboardChangedNotification();
        return true;
    }
    for (const char *known : kSettingsNotifications)
        if (name == known) {
            log().notice("%s: not served by this daemon; dropped", name);
            return true;
        }
    return false;
}

}  // namespace companion
