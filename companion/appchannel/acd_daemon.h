#pragma once
// The spine of appchanneld: the two object listeners, the registry of
// per-app clients, the two relay services to the phone, and the dispatch of
// what arrives from it. Everything runs on the main queue.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "companion/appchannel/acd_client.h"
#include "companion/appchannel/acd_payload.h"
#include "companion/appchannel/acd_pending_sends.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/appconnect/ac_values.h"
#include "platform/launch/check_in.h"
#include "platform/proxy/listener.h"
#include "platform/relay/rly_service.h"

namespace companion {

class AppChannelDaemon : public platform::proxy::ListenerDelegate,
                         public ACDSystemObserver,
                         public ACDClientDelegate,
                         public ACDClientDaemonCore,
                         public platform::relay::RLYServiceDelegate,
                         public std::enable_shared_from_this<AppChannelDaemon> {
  public:
    struct Options {
        // How long past its relay time-out a send waits for its report
        // before its handler hears 7017.
        std::chrono::milliseconds sendReportMargin{std::chrono::seconds(10)};
        // How long a client waits for a private peer's privilege answer
        // before it counts as not privileged.
        std::chrono::milliseconds privilegeWait{std::chrono::seconds(30)};
    };
    // Reads the options from the daemon's settings file when present.
    static Options optionsFromSettings();

    static std::shared_ptr<AppChannelDaemon> sharedDaemon();
    static std::shared_ptr<AppChannelDaemon> createWithMonitorOptions(std::shared_ptr<ACDSystemMonitor> monitor,
                                                                      Options options);
    ~AppChannelDaemon() override;

    const std::string &rlyServiceIdentifier() const { return rlyServiceIdentifier_; }
    const std::string &rlyInsecureServiceIdentifier() const { return rlyInsecureServiceIdentifier_; }
    const std::shared_ptr<platform::relay::RLYService> &rlyService() const { return rlyService_; }
    const std::shared_ptr<platform::relay::RLYService> &insecureRLYService() const { return insecureRLYService_; }

    // Listener delegate (called on the listener's queue; the work runs on
    // the main queue).
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    std::shared_ptr<ACDClient> createNewClientObjectWithCommunicationIDConnection(
        const std::string &communicationID, const std::shared_ptr<ACDClientConnection> &connection);
    // Hands an app's connection to its client (made when needed); false
    // when no client can be had.
    bool acceptClientConnection(const std::string &communicationID,
                                const std::shared_ptr<ACDClientConnection> &connection);
    std::shared_ptr<ACDClient> clientForCommunicationID(const std::string &communicationID) const;

    void sendDaemonClientsInformation();
    void updateAllClientsWithValues();
    void updateClientWithValues(const std::shared_ptr<ACDClient> &client);
    std::optional<platform::Error> errorIfPreconditionsNotSatisfiedWithClientPairingID(
        const std::optional<std::string> &clientPairingID);
    std::optional<std::string> bundleIDForCommunicationID(const std::string &communicationID);
    std::optional<std::string> pairingIDForRLYUniqueDeviceID(const std::string &deviceID);
    void pairenIdentifiersForCompanionAppIDWithCompletionHandler(
        const std::string &communicationID, const std::function<void(const std::optional<std::set<std::string>> &)> &handler);
    void handleIncomingRequestWithCommunicationIDIsInUse(
        const std::shared_ptr<platform::appconnect::ACMessageRequest> &request, const std::string &communicationID,
        bool isInUse);

    // ACDClientDaemonCore
    void sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
        const ACDProtoMessage &message, const std::string &identifier, bool isResponse, const std::string &clientID,
        const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) override;
    void cancelSendWithIdentifierForClientID(const std::string &identifier, const std::string &clientID) override;
    void dequeueContentForClient(ACDClient &client) override;

    // ACDClientDelegate
    void clientNBXConnectionDidDisconnect(ACDClient &client) override;
    void clientReachabilityDidChange(ACDClient &client) override;

    // ACDSystemObserver
    void systemObserverInitialSetUpComplete() override { updateAllClientsWithValues(); }
    void systemObserverInstalledApplicationsChanged() override;
    void systemObserverAppDidTerminateForBundleID(const std::string &bundleID) override;
    std::string observerName() const override { return "AppChannelDaemon"; }

    // RLYServiceDelegate
    void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &, const Account &,
                                                             const std::shared_ptr<platform::relay::RLYProtobuf> &,
                                                             const std::string &, const Context &) override;
    void serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &, const Account &, const std::string &,
                                                                  const platform::Value &, const std::string &,
                                                                  const Context &) override;
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &,
                                                                bool, const std::optional<platform::Error> &,
                                                                const Context &) override;
    void serviceConnectedDevicesChanged(const Service &, const Devices &) override;
    void serviceDevicesChanged(const Service &, const Devices &) override;
    void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &,
                                                                const std::shared_ptr<platform::relay::RLYDevice> &,
                                                                std::function<void()> acknowledge) override;

    std::string state() const;
    size_t pendingHandlerCount() const { return sendIdentifierToHandler_.size(); }

    struct Private {};
    AppChannelDaemon(Private, std::shared_ptr<ACDSystemMonitor> monitor, Options options);

  private:
    void init();
    bool privateListenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    bool listenerShouldAcceptAppConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    void updateActiveDeviceConnectedForService(const platform::relay::RLYService &service);
    bool sendProtobuf(const std::shared_ptr<platform::relay::RLYService> &service, const ACDProtoMessage &message,
                      uint16_t type, int64_t priority, const platform::Value::Dictionary &options,
                      std::string *identifier, platform::Error *error);

    std::shared_ptr<ACDSystemMonitor> monitor_;
    Options options_;
    std::shared_ptr<platform::launch::ServiceListener> serviceListener_, privateServiceListener_;
    std::shared_ptr<platform::proxy::Listener> nbxListener_, nbxPrivateListener_;
    std::shared_ptr<platform::proxy::Connection> privateClient_;
    std::map<std::string, std::shared_ptr<ACDClient>> communicationIdentifierToClient_;
    ACDPendingSends sendIdentifierToHandler_;
    const std::string rlyServiceIdentifier_ = "com.ovrin.private.fusel.appchannel";
    const std::string rlyInsecureServiceIdentifier_ = "com.ovrin.private.fusel.appchannel.classd";
    std::shared_ptr<platform::relay::RLYService> rlyService_, insecureRLYService_;
};

}  // namespace companion
