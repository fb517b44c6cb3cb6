#pragma once
// One wrist app's client in appchanneld: it serves the app's connection,
// turns the app's sends into wire messages for the daemon core, keeps the
// window of at most 10 outstanding messages, and pushes the session state.
// Everything of it runs on the main queue.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/appchannel/acd_proto_messages.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/appconnect/ac_values.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace companion {

class ACDClient;
class ACDIndexManager;
using ACDErrorHandler = std::function<void(const std::optional<platform::Error> &)>;

// The app's connection as the client uses it; the daemon wraps an object
// connection, tests a recorder.
class ACDClientConnection {
  public:
    virtual ~ACDClientConnection() = default;
    // The peer's bundle identifier, from its verified identity.
    virtual std::optional<std::string> connectionBundleID() = 0;
    virtual bool connectionHasEntitlement(std::string_view name) = 0;
    virtual pid_t processIdentifier() = 0;
    // Exports the client and installs the handlers; then resume().
    virtual void setUp(const std::shared_ptr<ACDClient> &client, std::function<void()> interruption,
                       std::function<void()> invalidation) = 0;
    virtual void resume() = 0;
    virtual void invalidate() = 0;
    // A one-way call of the client interface on the app.
    virtual void callApp(const char *selector, std::vector<platform::runtime::Id> arguments) = 0;
    virtual std::string description() const = 0;
};

class ACDClientDelegate {
  public:
    virtual ~ACDClientDelegate() = default;
    virtual void clientNBXConnectionDidDisconnect(ACDClient &client) = 0;
    virtual void clientReachabilityDidChange(ACDClient &client) = 0;
};

// What the client asks of the daemon core.
class ACDClientDaemonCore {
  public:
    virtual ~ACDClientDaemonCore() = default;
    virtual void sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
        const ACDProtoMessage &message, const std::string &identifier, bool isResponse, const std::string &clientID,
        const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) = 0;
    // Cancels a send only when it is one of this communication identifier's.
    virtual void cancelSendWithIdentifierForClientID(const std::string &identifier, const std::string &clientID) = 0;
    virtual void dequeueContentForClient(ACDClient &) {}
    virtual std::shared_ptr<ACDIndexManager> indexManager() { return nullptr; }
    virtual void updateApplicationContextClientIDClientPairingIDErrorHandler(const ACDProtoApplicationContext &,
                                                                             const std::string &,
                                                                             const std::optional<std::string> &,
                                                                             ACDErrorHandler handler);
    virtual void transferFileWithMetadataIdentifierForClientErrorHandler(const std::string &path,
                                                                         const platform::Value &metadata,
                                                                         const std::string &identifier, ACDClient &,
                                                                         ACDErrorHandler handler);
    virtual void transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
        const std::string &path, const platform::Value &metadata, const std::string &identifier, const std::string &,
        const std::optional<std::string> &, ACDErrorHandler handler);
};

class ACDClient : public ACDSystemObserver, public std::enable_shared_from_this<ACDClient> {
  public:
    // Null when the connection has no bundle identifier.
    static std::shared_ptr<ACDClient> initWithCommunicationIDConnection(
        const std::string &communicationID, const std::shared_ptr<ACDClientConnection> &connection,
        std::shared_ptr<ACDSystemMonitor> monitor, std::weak_ptr<ACDClientDaemonCore> core);
    ~ACDClient() override;

    void setDelegate(std::weak_ptr<ACDClientDelegate> delegate) { delegate_ = std::move(delegate); }
    void setConnection(const std::shared_ptr<ACDClientConnection> &connection);
    const std::shared_ptr<ACDClientConnection> &connection() const { return connection_; }

    const std::string &communicationID() const { return communicationID_; }
    const std::string &bundleID() const { return bundleID_; }
    const std::optional<std::string> &zidizAppBundleID() const { return zidizAppBundleID_; }
    const std::optional<std::string> &clientCurrentPairingID() const { return clientCurrentPairingID_; }
    std::string loggingIdentifier() const { return zidizAppBundleID_.value_or(bundleID_); }
    bool hasIncreasedPriorityTraffic() const { return increasedPriorityTraffic_; }
    bool isAlwaysReachable() const { return alwaysReachable_; }
    bool previousReachable() const { return previousReachable_; }
    bool privileged() const { return privileged_; }
    bool allowMessageSending() const { return allowMessageSending_; }
    bool isInUse() const { return isInUse_; }
    bool privilegedCalled() const { return privilegedCalled_; }
    int32_t outstandingMessagesToSendCount() const { return static_cast<int32_t>(outstandingMessagesToSend_.size()); }

    bool background();
    bool foregroundOrPrivileged();
    bool reachable();
    bool MalvinDeviceNeedsFirstUnlock();

    void setPrivileged(bool privileged);
    void setCounterpartCanEstablishNBXConnection(bool can);
    void setClientCurrentPairingID(const std::optional<std::string> &pairingID);

    // The daemon interface (on the main queue).
    void sessionReadyForInitialStateForClientPairingIDSupportsActiveDeviceSwitchWithErrorHandler(
        const std::optional<std::string> &pairingID, bool supportsSwitch, const ACDErrorHandler &handler);
    void sendMessageClientPairingIDAcceptanceHandler(const platform::runtime::Id &message,
                                                     const std::optional<std::string> &pairingID,
                                                     const std::function<void(bool, bool)> &handler);
    void updateApplicationContextClientPairingIDErrorHandler(const platform::Bytes &context,
                                                             const std::optional<std::string> &pairingID,
                                                             ACDErrorHandler handler);
    void transferFileSandboxTokenClientPairingIDErrorHandler(const platform::Value &file, const std::string &token,
                                                             const std::optional<std::string> &pairingID,
                                                             ACDErrorHandler handler);
    void transferUserInfoWithURLClientPairingIDErrorHandler(const platform::Value &transfer, const std::string &url,
                                                            const std::optional<std::string> &pairingID,
                                                            ACDErrorHandler handler);
    void cancelSendWithIdentifier(const std::string &identifier);
    void cancelAllOutstandingMessages();
    void acknowledgeIndexWithIdentifierClientPairingID(const char *index, const std::string &identifier,
                                                       const std::optional<std::string> &pairingID);

    // From the daemon core.
    void handleRequest(const std::shared_ptr<platform::appconnect::ACMessageRequest> &request);
    void handleResponse(const std::shared_ptr<platform::appconnect::ACMessageResponse> &response);
    // Stored content of a kind may wait for the pairing identifier.
    void handleApplicationContextWithPairingID(const std::optional<std::string> &pairingID);
    void handleUserInfoResultWithPairingID(const std::optional<std::string> &pairingID);
    void handleIncomingUserInfoWithPairingID(const std::optional<std::string> &pairingID);
    void handleFileResultWithPairingID(const std::optional<std::string> &pairingID);
    void handleIncomingFileWithPairingID(const std::optional<std::string> &pairingID);

    // ACDSystemObserver
    void systemObserverInitialSetUpComplete() override;
    void systemObserverActiveDeviceConnectedChanged() override;
    void systemObserverPairedListChanged() override { updateClientWithSessionState(); }
    void systemObserverRemoteFirstUnlockedChanged() override { updateClientWithSessionState(); }
    void systemObserverZidizAppUIStatesChanged(const platform::Value &states) override;
    void systemObserverAppDidSuspendForBundleID(const std::string &bundleID) override;
    void systemObserverProcessStateChangedForBundleID(const std::string &bundleID) override;
    std::string observerName() const override { return description(); }

    std::string state();
    std::string description() const;

    struct Private {};
    ACDClient(Private, std::string communicationID, std::shared_ptr<ACDSystemMonitor> monitor,
              std::weak_ptr<ACDClientDaemonCore> core);

  private:
    void updateClientWithSessionState();
    void dequeuePendingContent();
    void removeOutstandingMessage(const std::optional<std::string> &identifier);
    void updateMessagesClientIfNeeded();
    void handleZidizAppUIStateChanged(const platform::Value &states);
    void handleZidizAppProcessState(uint32_t state);
    void callApp(const char *selector, std::vector<platform::runtime::Id> arguments);

    const std::string communicationID_;
    std::shared_ptr<ACDSystemMonitor> monitor_;
    std::weak_ptr<ACDClientDaemonCore> core_;
    std::weak_ptr<ACDClientDelegate> delegate_;
    std::shared_ptr<ACDClientConnection> connection_;
    std::string bundleID_;
    std::optional<std::string> zidizAppBundleID_;
    std::optional<std::string> clientCurrentPairingID_;
    std::deque<std::string> outstandingMessagesToSend_;
    std::shared_ptr<void> transaction_;

    bool increasedPriorityTraffic_ = false, alwaysReachable_ = false, counterpartCanEstablishNBXConnection_ = false,
         previousReachable_ = false, privileged_ = false, clientSupportsActiveDeviceSwitch_ = false,
         counterpartCanEstablishNBXConnectionCalled_ = false, privilegedCalled_ = false,
         pendingContentDequeued_ = false, zidizAppUIActive_ = false, zidizNotificationUIActive_ = false,
         zidizNotificationUICreating_ = false, zidizAppActiveInBackground_ = false, allowMessageSending_ = true,
         isInUse_ = false, currentBackground_ = true;
};

}  // namespace companion
