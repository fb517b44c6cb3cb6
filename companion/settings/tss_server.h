#pragma once
// wristfactsd's server: the relay service of the settings service and its
// message envelope, the IPC listener, delivery timers, keep-alive
// transactions, the feature queues, the language-change exit and memory
// pressure.
//
// TSSServer is the phone-independent part; TSSQuibServer is the wrist
// side and the only class made. create() runs the start-up: the queues,
// the IPC listener, the relay service with its type bindings, the
// launch-event stream and the memory-pressure source.
//
// Queues: the relay calls the server on rlyQueue, where requests are parsed
// and delivery timers live; each feature's work runs on its own serial
// queue; the launch events run on the main queue.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/settings/tss_connection_handler.h"
#include "companion/settings/tss_device_port.h"
#include "companion/settings/tss_locales_messages.h"
#include "companion/settings/tss_messages.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/memory_pressure.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/proxy/listener.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/relay/rly_types.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kTSSRelayServiceName = "com.ovrin.private.fusel.systemsettings";
inline constexpr const char *kTSSLanguageChangedNotification = "com.ovrin.language.changed";
inline constexpr int64_t kTSSMessagePriority = 300;
// Memory-pressure events closer together than this call the hook once.
inline constexpr std::chrono::seconds kTSSMemoryPressureInterval{10};

// What the server needs of the relay service; TSSRelayServicePort is the
// real one, tests give their own.
class TSSRelayPort {
  public:
    virtual ~TSSRelayPort() = default;
    virtual bool sendProtobufToDestinationsPriorityOptionsIdentifierError(
        const platform::relay::RLYProtobuf &protobuf, const std::set<std::string> &destinations, int64_t priority,
        const platform::Value::Dictionary &options, std::string *identifier, platform::Error *error) = 0;
    virtual void setProtobufActionForIncomingRequestsOfType(platform::relay::RLYService::ProtobufAction action,
                                                            uint16_t type) = 0;
    virtual void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &delegate,
                                  std::shared_ptr<platform::dispatch::Queue> queue) = 0;
    virtual std::vector<std::shared_ptr<platform::relay::RLYDevice>> devices() const = 0;
};

class TSSRelayServicePort : public TSSRelayPort {
  public:
    explicit TSSRelayServicePort(std::shared_ptr<platform::relay::RLYService> service)
        : service_(std::move(service)) {}
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const platform::relay::RLYProtobuf &protobuf,
                                                                  const std::set<std::string> &destinations,
                                                                  int64_t priority,
                                                                  const platform::Value::Dictionary &options,
                                                                  std::string *identifier,
                                                                  platform::Error *error) override {
        return service_->sendProtobufToDestinationsPriorityOptionsIdentifierError(protobuf, destinations, priority,
                                                                                  options, identifier, error);
    }
    void setProtobufActionForIncomingRequestsOfType(platform::relay::RLYService::ProtobufAction action,
                                                    uint16_t type) override {
        service_->setProtobufActionForIncomingRequestsOfType(std::move(action), type);
    }
    void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &delegate,
                          std::shared_ptr<platform::dispatch::Queue> queue) override {
        service_->addDelegateQueue(delegate, std::move(queue));
    }
    std::vector<std::shared_ptr<platform::relay::RLYDevice>> devices() const override {
        return service_->devices();
    }

  private:
    std::shared_ptr<platform::relay::RLYService> service_;
};

using TSSReplyBlock = std::function<void(const std::shared_ptr<platform::protobuf::Message> &)>;
using TSSReplyBlocks = std::map<std::string, TSSReplyBlock>;
using TSSTimeoutHandler = std::function<void(const TSSReplyBlock &)>;
using TSSTimers = std::map<std::string, std::shared_ptr<platform::dispatch::TimerSource>>;
using TSSProtobuf = std::shared_ptr<platform::relay::RLYProtobuf>;

class TSSServer : public platform::relay::RLYServiceDelegate,
                  public TSSConnectionHandlerServer,
                  public platform::proxy::ListenerDelegate,
                  public std::enable_shared_from_this<TSSServer> {
  public:
    struct Options {
        // The relay; null opens the relay service kTSSRelayServiceName.
        std::shared_ptr<TSSRelayPort> relay;
        // Serve the IPC service (off in tests that need no listener).
        bool listen = true;
        // Hear the launch-event stream and the language change.
        bool launchEvents = true;
        // The IPC service's socket listener, when the caller made it (the
        // daemon frame); else the server makes its own.
        std::shared_ptr<platform::ipc::Listener> ipcListener;
        // The device's services; none means TSSDevicePort::system().
        std::optional<TSSDevicePort> device{};
        // The longest a reply waits for what it gathers (usage figures, the
        // photo count) before it goes with what came.
        std::chrono::milliseconds gatherTimeout{10000};
    };

    ~TSSServer() override;

    const std::shared_ptr<platform::dispatch::Queue> &rlyQueue() const { return rlyQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &airplaneModeQueue() const { return airplaneModeQueue_; }
    const std::shared_ptr<TSSRelayPort> &rlyService() const { return relay_; }
    // The daemon's log handle.
    static const platform::log::Handle &logHandle() { return log(); }
    bool isDefaultPairedDeviceNearby() const;
    // The operating system's build version, read once per process.
    static std::string systemBuildVersion();

    // Every message leaves here. Nothing on success, else the relay's error.
    std::optional<platform::Error> sendProtobufOptionsIdentifier(const platform::protobuf::Message &message,
                                                                 const platform::Value::Dictionary &options,
                                                                 std::string *identifier);
    std::optional<platform::Error> sendMessageIdentifierSendTimeoutWantsAcknowledgementQueueOneIdentifierOverBluetoothOnly(
        const platform::protobuf::Message &message, std::string *identifier, double timeout,
        bool wantsAcknowledgement, const std::string &queueOneIdentifier, bool overBluetoothOnly);
    std::optional<platform::Error> sendRequestExpectsResponseReplyBlockReplyDictionarySendTimeoutWantsAcknowledgementBypassPairen(
        const platform::protobuf::Message &message, bool expectsResponse, TSSReplyBlock replyBlock,
        TSSReplyBlocks *replyDictionary, double timeout, bool wantsAcknowledgement, bool bypassPairen);
    std::optional<platform::Error> sendResponseForRequestIdentifierBypassPairen(
        const platform::protobuf::Message &response, const std::string &requestResponseIdentifier,
        std::string *identifier, bool bypassPairen);

    // On rlyQueue. False, arming nothing, when a reply dictionary is given
    // that holds no closure for the identifier.
    bool scheduleTimerForIdentifierRequestsTimeoutTimeoutHandlerTimersUtilityName(
        const std::string &identifier, TSSReplyBlocks *requests, double timeout, TSSTimeoutHandler timeoutHandler,
        TSSTimers *timers, const std::string &utilityName);
    void cancelTimerForIdentifierTimersUtilityName(const std::string &identifier, TSSTimers *timers,
                                                   const std::string &utilityName);

    // A request of type Req from the phone: dropped when it carries no
    // response identifier or does not parse; else its work runs on queue
    // under a keep-alive transaction, with the identifier to answer.
    template <class Req>
    void receiveRequestOnQueue(const TSSProtobuf &protobuf, const std::shared_ptr<platform::dispatch::Queue> &queue,
                               std::function<void(const std::shared_ptr<Req> &, const std::string &)> work) {
        std::string responseIdentifier;
        if (!requestResponseIdentifier(protobuf, &responseIdentifier)) return;
        auto request = std::make_shared<Req>();
        if (!request->readFromData(protobuf->data())) {
            log().error("Could not parse incoming protobuf");
            return;
        }
        platform::ipc::beginTransaction();
        auto self = shared_from_this();
        queue->async([self, request, responseIdentifier, work = std::move(work)] {
            work(request, responseIdentifier);
            platform::ipc::endTransaction();
        });
    }

    // Relay delegate.
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &service, const Account &account,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;
    void serviceAccountIdentifierHasBeenDeliveredWithContext(const Service &service, const Account &account,
                                                             const std::string &identifier,
                                                             const Context &context) override;
    virtual void messageIdentifierDidSendWithSuccessError(const std::string &identifier, bool success,
                                                          const std::optional<platform::Error> &error);
    virtual void messageIdentifierHasBeenDeliveredWithContext(const std::string &, const Context &) {}

    // IPC side.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
    virtual std::shared_ptr<TSSConnectionHandler> acceptConnection(
        const std::shared_ptr<platform::proxy::Connection> &connection);
    void connectionHandlerLostConnection(const std::shared_ptr<TSSConnectionHandler> &handler) override;
    size_t connectionHandlerCount() const;
    void enableAirplaneModeCompletionHandler(bool enable, TSSCompletionHandler completion) override;

    // Launch events and memory pressure.
    virtual bool handlePellowNotification(const std::string &name);
    void handleLaunchEvent(const platform::Value &event);
    virtual void handleMemoryPressureEvent();
    // The memory-pressure source's handler.
    void memoryPressureEventReceived();

    // Airplane-mode mirroring (tss_server_airplane_mode.cpp). Incoming type 0.
    void handleAirplaneModeMsg(const TSSProtobuf &protobuf);
    // True when the identifier was a pending mirror message.
    bool messageIdentifierDidSendWithSuccessErrorForAirplaneMode(const std::string &identifier, bool success,
                                                                const std::optional<platform::Error> &error);
    static double mirrorAirplaneSendTimeout();
    void failedToMirrorAirplaneMode();
    void tellRadiosPrefsToEnableAirplaneMode(bool enable);
    void displayAirplaneModeMirroringUserEducationAlertIfNeeded();
    // How long after the phone's request the wrist follows.
    std::chrono::nanoseconds phoneAirplaneModeDelay_{std::chrono::seconds(1)};

  protected:
    TSSServer() = default;
    bool start(Options options);
    virtual void earlyIvarInitialzation();
    virtual void associateProtobufHandlers(TSSRelayPort &service);
    // Binds an incoming request type to a member handler, run on rlyQueue.
    void bindType(TSSRelayPort &service, uint16_t type, void (TSSServer::*handler)(const TSSProtobuf &));
    // A bound type whose feature this daemon does not serve: logged and dropped.
    void dropIncoming(const TSSProtobuf &protobuf, const char *handlerName);
    bool requestResponseIdentifier(const TSSProtobuf &protobuf, std::string *identifier);
    // The message came from the relay's active paired phone.
    bool isFromActivePairedDevice(const TSSProtobuf &protobuf) const;
    static const platform::log::Handle &log();

    TSSDevicePort device_;
    std::chrono::milliseconds gatherTimeout_{10000};

  private:
    std::shared_ptr<platform::dispatch::Queue> rlyQueue_;
    std::shared_ptr<platform::dispatch::Queue> airplaneModeQueue_;
    std::shared_ptr<platform::dispatch::Queue> connectionHandlersQueue_;
    std::vector<std::shared_ptr<TSSConnectionHandler>> connectionHandlers_;
    TSSTimers airplaneModeDeliveryTimers_;
    // Counts switch-offs, each taken on rlyQueue as it cancels the pending
    // mirrors: an outcome taken there before it and applied after it is
    // given up.
    std::atomic<uint64_t> airplaneModeSwitchOffs_{0};
    std::shared_ptr<TSSRelayPort> relay_;
    std::shared_ptr<platform::proxy::Listener> listener_;
    std::shared_ptr<platform::dispatch::MemoryPressureSource> vmPressureHandler_;
    int languageToken_ = -1;
    // Touched only on the memory-pressure queue.
    std::optional<platform::dispatch::MonotonicTime> lastMemoryPressure_;
};

class TSSQuibServer : public TSSServer {
  public:
    static std::shared_ptr<TSSQuibServer> create(Options options) { return createServer<TSSQuibServer>(std::move(options)); }
    // Null when the start-up fails (no listener, no relay service).
    template <class T>
    static std::shared_ptr<T> createServer(Options options) {
        auto server = std::shared_ptr<T>(new T());
        if (!server->start(std::move(options))) return nullptr;
        return server;
    }

    const std::shared_ptr<platform::dispatch::Queue> &usageQueue() const { return usageQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &aboutInfoQueue() const { return aboutInfoQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &obliterationQueue() const { return obliterationQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &accountsInfoQueue() const { return accountsInfoQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &profilesInfoQueue() const { return profilesInfoQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &legalDocumentsQueue() const { return legalDocumentsQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &localesInfoQueue() const { return localesInfoQueue_; }

    std::shared_ptr<TSSConnectionHandler> acceptConnection(
        const std::shared_ptr<platform::proxy::Connection> &connection) override;
    bool handlePellowNotification(const std::string &name) override;

    // Wrist settings handed to the phone through the preference-sync
    // manager while paired, or applied here (tss_quib_server_settings.cpp).
    void handleInvertedUIChangeNotification();
    void handleVolumeChangeNotification();
    void handleVolumeRestoreNotification();
    void handleSelectedKeyboardChangedNotification();
    // Wrist settings applied on the wrist.
    void handleBrightnessChangeNotification();
    void handleContinuityChangeNotification();
    void handleSimplePasscodeChangeNotification();

    // Usage bundles (tss_quib_server_usage_bundles.cpp): loaded once per
    // process, on the first call.
    const std::vector<platform::runtime::Id> &allUsageBundleClasses();
    std::vector<std::shared_ptr<TSSUsageRespMsgBundleUsage>> populateUsageBundles();
    void handlePurgeUsageBundleReqMsg(const TSSProtobuf &protobuf);

    // Storage usage (tss_quib_server_usage.cpp).
    void handleUsageReqMsg(const TSSProtobuf &protobuf);
    std::vector<std::shared_ptr<TSSUsageRespMsgAppUsage>> populateUsageApps();
    // The two app identifiers, the songs and the photo sizes; waits for the
    // photo library until the deadline.
    void populateMedia(TSSUsageRespMsg &response, platform::dispatch::MonotonicTime deadline);
    static uint64_t sizeOfDirectoryAtPath(const std::string &path);
    static std::string checkAndFixUpVersion(const platform::runtime::Id &version);

    // About, name, erase and reboot (tss_quib_server_about.cpp).
    void handleAboutInfoReqMsg(const TSSProtobuf &protobuf);
    void handleSetDeviceNameReqMsg(const TSSProtobuf &protobuf);
    void handleObliterateReqMsg(const TSSProtobuf &protobuf);
    void handleRebootDeviceMsg(const TSSProtobuf &protobuf);

    // Accounts (tss_quib_server_accounts.cpp).
    void handleAccountsInfoReqMsg(const TSSProtobuf &protobuf);

    // Configuration profiles (tss_quib_server_profiles.cpp).
    void handleProfilesInfoReqMsg(const TSSProtobuf &protobuf);
    void handleProfileDataReqMsg(const TSSProtobuf &protobuf);
    void handleInstallProfileReqMsg(const TSSProtobuf &protobuf);
    void handleRemoveProfileReqMsg(const TSSProtobuf &protobuf);
    // Legal documents (tss_quib_server_legal.cpp).
    void handleLegalDocumentsReqMsg(const TSSProtobuf &protobuf);
    // The system's root, that device paths of the system's own files are
    // joined to.
    static std::string systemRootDirectory();

    // Locales (tss_quib_server_locales.cpp).
    void handleLocalesInfoReqMsg(const TSSProtobuf &protobuf);
    std::vector<std::shared_ptr<TSSLocalesInfoRespMsgNumberingSystemsForLocale>> numberingSystems() const;
    std::vector<std::shared_ptr<TSSLocalesInfoRespMsgDefaultCal>> defaultCalendars() const;

  protected:
    TSSQuibServer() = default;
    void earlyIvarInitialzation() override;
    void associateProtobufHandlers(TSSRelayPort &service) override;

  private:
    void _loadUsageBundles();
    void populateSongs(TSSUsageRespMsg &response);
    // Asks the photo library for every kind into sizes, waiting until all
    // came or the deadline passed.
    void gatherPhotoSizes(const std::shared_ptr<struct TSSPhotoSizes> &sizes,
                          platform::dispatch::MonotonicTime deadline);

    std::once_flag usageBundlesOnce_;
    std::vector<platform::runtime::Id> usageBundleClasses_;
    std::shared_ptr<platform::dispatch::Queue> usageQueue_, aboutInfoQueue_, obliterationQueue_, accountsInfoQueue_,
        profilesInfoQueue_, legalDocumentsQueue_, localesInfoQueue_;
};

}  // namespace companion
