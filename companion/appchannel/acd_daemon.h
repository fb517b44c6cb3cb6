/*
 * Carries app traffic between local clients and the phone. An app's connection is matched by
 * communication ID to a client object, which calls back into the daemon to send messages,
 * contexts, files and user info. A send is known by an identifier, and the relay's later report on
 * that identifier is what settles the waiting handler. Incoming protobufs and resources run the
 * other way, through a dispatch step that picks the handling for a communication ID and pairing
 * ID. The state shared by these paths has no lock of its own, so it must be touched on the main
 * queue.
 */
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
#include "companion/appchannel/acd_first_unlock_manager.h"
#include "companion/appchannel/acd_index_manager.h"
#include "companion/appchannel/acd_payload.h"
#include "companion/appchannel/acd_pending_sends.h"
#include "companion/appchannel/acd_private_client.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/activity/activity.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/appconnect/ac_values.h"
#include "platform/dispatch/timer.h"
#include "platform/launch/check_in.h"
#include "platform/proxy/listener.h"
#include "platform/relay/rly_service.h"

namespace companion {

// One send of the daemon, as a send hook sees it.
struct ACDSentRecord {
    std::string service;
    // Doubles as the kind of the record, so a protobuf has to carry a non-zero type for a hook to
    // tell it from a resource. What describes a resource is its path and metadata, the same pair
    // that sendResource() takes.
    uint16_t type = 0;  // 0 for a resource
    platform::Bytes data;
    std::string path;
    platform::Value metadata;
    int64_t priority = 0;
    platform::Value::Dictionary options;
};

// An instance has to be owned by a shared_ptr: shared_from_this() throws std::bad_weak_ptr on an
// object that no shared_ptr owns, which rules out a stack object or a plain member. Of the client
// interfaces, ACDClientDaemonCore is what a client calls to get work done, while ACDClientDelegate
// is where it reports its own changes.
class AppChannelDaemon : public platform::proxy::ListenerDelegate,
                         public ACDSystemObserver,
                         public ACDClientDelegate,
                         public ACDClientDaemonCore,
                         public ACDFirstUnlockCore,
                         public ACDPrivateClientDelegate,
                         public platform::relay::RLYServiceDelegate,
                         public std::enable_shared_from_this<AppChannelDaemon> {
  public:
    // A default-made Options is complete, and the empty functions mean the real sources: key bag
    // and relay. Test a function member before calling it, since calling an empty std::function
    // throws std::bad_function_call. The waits are stored in milliseconds, so seconds(10) becomes
    // 10000. With that margin, a send whose relay time-out is 60 seconds hears 7017 after 70
    // seconds without a report.
    struct Options {
        // How long past its relay time-out a send waits for its report
        // before its handler hears 7017.
        std::chrono::milliseconds sendReportMargin{std::chrono::seconds(10)};
        // How long a client waits for a private peer's privilege answer
        // before it counts as not privileged.
        std::chrono::milliseconds privilegeWait{std::chrono::seconds(30)};
        // How long after start a missing phone first-unlock state is asked for.
        std::chrono::milliseconds firstUnlockRequestDelay{std::chrono::seconds(5)};
        // This device's own first-unlock state; the key bag's when unset.
        std::function<bool()> localUnlockedSinceBoot;
        // How long a paired-sync start waits for a private peer.
        std::chrono::milliseconds privateClientConnectWait{std::chrono::seconds(30)};
        // Where the daemon's sends go instead of the relay (tests); it
        // answers whether the send was taken.
        std::function<bool(const ACDSentRecord &)> sendHook;
        // Where the daemon's cancels go instead of the relay (tests); it
        // answers whether the cancel was taken.
        std::function<bool(const std::string &)> cancelHook;
    };
    // Reads the options from the daemon's settings file when present.
    static Options optionsFromSettings();

    static std::shared_ptr<AppChannelDaemon> sharedDaemon();
    // Takes the monitor and options from the caller, so a daemon can be built with hooks and short
    // waits in place of the defaults.
    static std::shared_ptr<AppChannelDaemon> createWithMonitorOptions(std::shared_ptr<ACDSystemMonitor> monitor,
                                                                      Options options);
    ~AppChannelDaemon() override;

    // These accessors return references into the daemon. Copy the value, or the shared_ptr, when
    // it has to outlive the daemon or a later change of the member.
    const std::string &rlyServiceIdentifier() const { return rlyServiceIdentifier_; }
    const std::string &rlyInsecureServiceIdentifier() const { return rlyInsecureServiceIdentifier_; }
    const std::shared_ptr<platform::relay::RLYService> &rlyService() const { return rlyService_; }
    const std::shared_ptr<platform::relay::RLYService> &insecureRLYService() const { return insecureRLYService_; }
    const std::shared_ptr<ACDFirstUnlockManager> &firstUnlockManager() const { return firstUnlockManager_; }

    // Listener delegate (called on the listener's queue; the work runs on
    // the main queue).
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    // Takes the connection along with the ID, unlike the plain lookup in
    // clientForCommunicationID(). acceptClientConnection() is the entry that copes with both a
    // known and a new client.
    std::shared_ptr<ACDClient> createNewClientObjectWithCommunicationIDConnection(
        const std::string &communicationID, const std::shared_ptr<ACDClientConnection> &connection);
    // Hands an app's connection to its client (made when needed); false
    // when no client can be had.
    bool acceptClientConnection(const std::string &communicationID,
                                const std::shared_ptr<ACDClientConnection> &connection);
    // Being const, this cannot add an entry to the registry. The returned shared_ptr keeps the
    // client alive even if its entry is removed while the caller still uses it.
    std::shared_ptr<ACDClient> clientForCommunicationID(const std::string &communicationID) const;

    void sendDaemonClientsInformation();
    void updateAllClientsWithValues();
    void updateClientWithValues(const std::shared_ptr<ACDClient> &client);
    // The sense is inverted against a bool check: an empty result means the send may go ahead, and
    // a value is the reason it may not. Written as a condition, the result is true on failure.
    std::optional<platform::Error> errorIfPreconditionsNotSatisfiedWithClientPairingID(
        const std::optional<std::string> &clientPairingID);
    // The optional returned here fits straight into the calls that take an optional bundle ID,
    // such as dataContainerForBundleID() and the persist and move methods. An unknown app can
    // therefore travel down such a chain as an absent value, so each of those methods has to
    // handle absence itself.
    std::optional<std::string> bundleIDForCommunicationID(const std::string &communicationID);
    std::optional<std::string> pairingIDForRLYUniqueDeviceID(const std::string &deviceID);
    // The result arrives through the handler and not as a return value, so a caller must not count
    // on it once the call returns. An absent set and an empty set are different answers: the first
    // gives no set at all, the second a set with no identifiers in it.
    void pairenIdentifiersForCompanionAppIDWithCompletionHandler(
        const std::string &communicationID, const std::function<void(const std::optional<std::set<std::string>> &)> &handler);
    // The relay options of a file or user-info transfer to the app's phone
    // counterpart; nothing (logged) when its devices or identifier do not do.
    std::optional<platform::Value::Dictionary> transferSendOptions(const std::string &clientID,
                                                                   const std::string &identifier);
    void handleIncomingRequestWithCommunicationIDIsInUse(
        const std::shared_ptr<platform::appconnect::ACMessageRequest> &request, const std::string &communicationID,
        bool isInUse);

    // ACDClientDaemonCore
    void sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
        const ACDProtoMessage &message, const std::string &identifier, bool isResponse, const std::string &clientID,
        const std::optional<std::string> &clientPairingID, ACDErrorHandler handler) override;
    // The client ID is passed because the identifier alone does not say which app is asking for
    // the cancel.
    void cancelSendWithIdentifierForClientID(const std::string &identifier, const std::string &clientID) override;
    // Asks the relay to cancel the send, whoever made it (the daemon's own
    // cancels; an app's go through the one above).
    void cancelSendWithIdentifier(const std::string &identifier);
    // Receives the client by reference, which gives no ownership. Work that goes on after this
    // call returns needs its own shared_ptr, or the communication ID to look the client up again.
    void dequeueContentForClient(ACDClient &client) override;
    std::shared_ptr<ACDIndexManager> indexManager() override { return indexManager_; }

    // Application context (main queue).
    void updateApplicationContextClientIDClientPairingIDErrorHandler(const ACDProtoApplicationContext &message,
                                                                     const std::string &clientID,
                                                                     const std::optional<std::string> &clientPairingID,
                                                                     ACDErrorHandler handler) override;
    void handleIncomingApplicationContext(const platform::Bytes &data, const std::string &communicationID,
                                          const std::optional<std::string> &pairingID);
    // Both IDs may be absent, and the bool is the only sign of failure, as no error is handed
    // back. A caller that ignores it cannot tell a stored context from a lost one.
    bool persistAppContextBundleIDPairingID(const platform::Bytes &context, const std::optional<std::string> &bundleID,
                                            const std::optional<std::string> &pairingID);

    // Files and user info.
    void transferFileWithMetadataIdentifierForClientErrorHandler(const std::string &path,
                                                                 const platform::Value &metadata,
                                                                 const std::string &identifier, ACDClient &client,
                                                                 ACDErrorHandler handler) override;
    // Takes the client as an ID and a pairing ID, where the file transfer above takes the client
    // object itself. The two kinds otherwise run through parallel sets of methods for notify,
    // exists, persist and incoming, so a change to one set usually needs its counterpart in the
    // other.
    void transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
        const std::string &path, const platform::Value &metadata, const std::string &identifier,
        const std::string &clientID, const std::optional<std::string> &clientPairingID,
        ACDErrorHandler handler) override;
    // Success and error are separate arguments here, while the persist methods below take an
    // optional error alone.
    bool notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(const std::string &communicationID,
                                                                            const std::optional<std::string> &pairingID,
                                                                            const std::string &sendID, bool success,
                                                                            const std::optional<platform::Error> &error);
    bool notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(
        const std::string &communicationID, const std::optional<std::string> &pairingID, const std::string &sendID,
        bool success, const std::optional<platform::Error> &error);
    bool fileTransferExistsForPairingIDIdentifierBundleID(const std::optional<std::string> &pairingID,
                                                          const std::string &identifier,
                                                          const std::optional<std::string> &bundleID);
    bool userInfoExistsForPairingIDIdentifierBundleID(const std::optional<std::string> &pairingID,
                                                      const std::string &identifier,
                                                      const std::optional<std::string> &bundleID);
    // No success flag is passed, so an absent error is how a successful transfer is recorded. A
    // failure has to come with an error; otherwise the stored result would read as a success.
    bool persistFileTransferResultPairingIDBundleIDIdentifier(const std::optional<platform::Error> &error,
                                                              const std::optional<std::string> &pairingID,
                                                              const std::optional<std::string> &bundleID,
                                                              const std::string &identifier);
    bool persistUserInfoTransferResultPairingIDBundleIDIdentifier(const std::optional<platform::Error> &error,
                                                                  const std::optional<std::string> &pairingID,
                                                                  const std::optional<std::string> &bundleID,
                                                                  const std::string &identifier);
    void handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(const std::string &path,
                                                                     const std::string &communicationID,
                                                                     const std::optional<std::string> &pairingID,
                                                                     const std::string &sendID,
                                                                     const platform::Value &metadata);
    void handleIncomingUserInfoURLCommunicationIDPairingIDSendID(const std::string &path,
                                                                 const std::string &communicationID,
                                                                 const std::optional<std::string> &pairingID,
                                                                 const std::string &sendID);
    // Reports failure in detail through the error pointer, while the user-info move below has only
    // an absent path to say that it failed. The file changes place, so after a successful move the
    // caller must use the returned object and no longer the path it passed in.
    std::shared_ptr<platform::appconnect::ACSessionFile> moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
        const std::string &path, const std::optional<std::string> &bundleID,
        const std::optional<std::string> &pairingID, const std::string &fileIdentifier,
        const std::optional<platform::Bytes> &userInfoData, platform::Error *error);
    std::optional<std::string> moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(
        const std::string &path, const std::optional<std::string> &bundleID,
        const std::optional<std::string> &pairingID, const std::string &userInfoIdentifier);

    // Launch requests for pending content.
    void notifyPairenOfPendingContentForCompanionAppIDForComplication(const std::string &communicationID,
                                                                      bool forComplication);
    // The activity that request submits (none without a wrist app).
    std::shared_ptr<platform::activity::ApplicationLaunchActivity> launchActivityForZidizAppBundleIDForComplication(
        const std::string &zidizAppBundleID, bool forComplication) const;
    // Optional in and optional out, so the result can go directly to
    // complicationUserInfoPathInDataContainerPairingID(), which accepts an absent container too.
    std::optional<std::string> dataContainerForBundleID(const std::optional<std::string> &bundleID);

    // Complication user info.
    void handleIncomingUserInfoTransferProtoCommunicationIDPairingIDSendID(
        const platform::appconnect::ACDProtoUserInfoTransfer &message, const std::string &communicationID,
        const std::optional<std::string> &pairingID, const std::string &sendID);
    void handleComplicationPingForCommunicationIdentifier(const std::string &communicationID);
    // Works on the set of extension bundle IDs, which collapses repeats: three pings for the same
    // extension before a dequeue leave one entry, not three.
    void dequeuePendingComplicationPings();
    // The identifier has to be kept for as long as the start waits for a private peer, because the
    // ack must name the same one. There is a single slot for it, so a second start that is stored
    // replaces the first identifier.
    void handlePairedSyncComplicationsStartedWithIdentifier(const std::string &identifier);
    // Clearing the pointer matters as much as stopping the timer, because
    // privateClientConnectTimerRunning() tests only whether the pointer is null.
    void forgetClientConnectTimer();
    void privateClientConnectTimerFired();
    void sendPairedSyncForComplicationsStartedAckWithIdentifierSuccess(const std::string &identifier, bool success);
    // This is the live set and not a snapshot. Copy it before looping if the loop can lead to a
    // dequeue or a new ping, since erasing the current element invalidates the iterator.
    const std::set<std::string> &pendingPingsForExtensionBundleIDs() const { return pendingPingsForExtensionBundleIDs_; }
    const std::optional<std::string> &pendingPairedSyncComplicationsStartedIdentifier() const {
        return pendingPairedSyncComplicationsStartedIdentifier_;
    }
    // Tells whether a timer object is held, not whether it is still due. A timer that has fired
    // counts as running until the pointer is reset.
    bool privateClientConnectTimerRunning() const { return privateClientConnectTimer_ != nullptr; }
    const std::shared_ptr<ACDPrivateClient> &privateClient() const { return privateClient_; }
    // Makes the peer the private client, as the private listener does.
    void acceptPrivateClientConnection(const std::shared_ptr<ACDPrivateClient> &client);

    // ACDPrivateClientDelegate
    void privateClientNBXConnectionDidDisconnect(ACDPrivateClient &client) override;
    // An injected message names its sub-service and response identifier as plain strings and
    // brings no relay service, account or sending device. Handling that needs one of those cannot
    // take it from these arguments.
    void injectIncomingProtobufSubServiceResponseIdentifier(uint16_t type, const platform::Bytes &data,
                                                            const std::string &subService,
                                                            const std::string &responseIdentifier) override;
    void injectIncomingResourceMetadataSubServiceResponseIdentifier(const std::string &path,
                                                                    const platform::Value &metadata,
                                                                    const std::string &subService,
                                                                    const std::string &responseIdentifier) override;
    std::string privateInjectionFolder() override;

    // Gives no path when one cannot be formed, so the result needs a test before any file access.
    // The pairing ID is an input because the stored user info belongs to one pairing, not to the
    // app alone.
    std::optional<std::string> complicationUserInfoPathInDataContainerPairingID(
        const std::optional<std::string> &container, const std::optional<std::string> &pairingID);
    bool storeComplicationUserInfoTransferBundleIDPairingID(const platform::appconnect::ACSessionUserInfoTransfer &transfer,
                                                            const std::optional<std::string> &bundleID,
                                                            const std::optional<std::string> &pairingID);

    // ACDFirstUnlockCore
    void sendFirstUnlockState(const ACDProtoFirstUnlockState &message) override;
    void sendFirstUnlockRequest(const ACDProtoFirstUnlockRequest &message) override;
    void sendFirstUnlockAck(const ACDProtoFirstUnlockAck &message) override;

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
    // The string after the account is the send's identifier, the key by which the outcome finds
    // its handler or its transfer.
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &,
                                                                bool, const std::optional<platform::Error> &,
                                                                const Context &) override;
    void serviceConnectedDevicesChanged(const Service &, const Devices &) override;
    void serviceDevicesChanged(const Service &, const Devices &) override;
    // The block is passed by value, so it can be kept and run after this method returns. Any path
    // that neither runs it nor keeps it leaves the switch unacknowledged.
    void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &,
                                                                const std::shared_ptr<platform::relay::RLYDevice> &,
                                                                std::function<void()> acknowledge) override;

    std::string state() const;
    // Counts the sends whose handlers are still waiting, so it falls back to zero once each one
    // has been settled.
    size_t pendingHandlerCount() const { return sendIdentifierToHandler_.size(); }

    // A tag that marks the constructor as internal. The constructor itself must be public because
    // std::make_shared cannot call a private one; new code should use the two static functions
    // above.
    struct Private {};
    AppChannelDaemon(Private, std::shared_ptr<ACDSystemMonitor> monitor, Options options);

  private:
    // Kept apart from the constructor because shared_from_this() does not work until a shared_ptr
    // owns the object. Set-up that hands out the daemon's own pointer, as a delegate for example,
    // belongs here and not in the constructor.
    void init();
    // Both listeners report to the one public delegate method, whose listener argument tells them
    // apart. This is the side for private peers, and the next method is the side for apps.
    bool privateListenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    bool listenerShouldAcceptAppConnection(const std::shared_ptr<platform::proxy::Connection> &connection);
    void updateActiveDeviceConnectedForService(const platform::relay::RLYService &service);
    // Has the same identifier and error outputs as the two relay sends below, so a caller sees a
    // hooked send and a real one in the same form.
    bool sendThroughHook(const ACDSentRecord &record, std::string *identifier, platform::Error *error);
    bool sendProtobuf(const std::shared_ptr<platform::relay::RLYService> &service, const ACDProtoMessage &message,
                      uint16_t type, int64_t priority, const platform::Value::Dictionary &options,
                      std::string *identifier, platform::Error *error);
    // Unlike sendProtobuf(), this takes no service argument, so the choice of relay service is not
    // the caller's.
    bool sendResource(const std::string &path, const platform::Value &metadata, int64_t priority,
                      const platform::Value::Dictionary &options, std::string *identifier, platform::Error *error);
    void dispatchIncomingProtobuf(uint16_t type, const platform::Bytes &data, const std::string &communicationID,
                                  const std::optional<std::string> &pairingID, const Context &context);
    void dispatchIncomingResource(const std::string &path, const platform::Value &metadata,
                                  const std::string &communicationID, const std::optional<std::string> &pairingID,
                                  const std::string &sendID);
    // Shared by the state, request and ack messages, which differ in the type, priority and
    // queueOne they pass. queueOne is a raw pointer, so a null has to be tested for before it is
    // made into a std::string.
    void sendFirstUnlockMessage(const ACDProtoMessage &message, uint16_t type, int64_t priority, const char *queueOne);

    // Members are destroyed in reverse order of declaration: the relay services go first, then the
    // pending handlers, then the clients, and the monitor last. Keep that in mind when moving or
    // adding one that refers to another during its destruction.
    std::shared_ptr<ACDSystemMonitor> monitor_;
    Options options_;
    std::shared_ptr<platform::launch::ServiceListener> serviceListener_, privateServiceListener_;
    std::shared_ptr<platform::proxy::Listener> nbxListener_, nbxPrivateListener_;
    std::shared_ptr<ACDPrivateClient> privateClient_;
    std::shared_ptr<platform::dispatch::TimerSource> privateClientConnectTimer_;
    // An opaque token whose type is erased. Only its lifetime counts here: it lasts as long as the
    // pointer is held, so it has to be reset when the wait for the private peer ends, whichever
    // way it ends.
    std::shared_ptr<void> privateClientConnectTransaction_;
    std::optional<std::string> pendingPairedSyncComplicationsStartedIdentifier_;
    std::set<std::string> pendingPingsForExtensionBundleIDs_;
    size_t hookedSends_ = 0;
    std::shared_ptr<ACDFirstUnlockManager> firstUnlockManager_;
    std::shared_ptr<ACDIndexManager> indexManager_;
    std::shared_ptr<platform::activity::Scheduler> pairenScheduler_;
    // Holds one client per communication ID, and the map owns a reference to it. Removing the
    // entry frees the client unless someone else still holds it.
    std::map<std::string, std::shared_ptr<ACDClient>> communicationIdentifierToClient_;
    ACDPendingSends sendIdentifierToHandler_;
    const std::string rlyServiceIdentifier_ = "com.ovrin.private.fusel.appchannel";
    // Begins with the whole of the identifier above. Compare complete strings when telling the
    // services apart, because a prefix test for the first would match both.
    const std::string rlyInsecureServiceIdentifier_ = "com.ovrin.private.fusel.appchannel.classd";
    std::shared_ptr<platform::relay::RLYService> rlyService_, insecureRLYService_;
};

}  // namespace companion
