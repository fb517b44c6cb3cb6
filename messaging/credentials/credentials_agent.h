#pragma once
// relaykeyholder: local clients' credential and account questions carried
// to the paired phone, and the phone's same questions answered from this
// device's ID services. The agent object owns the grant port and the
// device-link side; everything they do runs on the main queue.
//
// Passwords, tokens and keys travel only in the messages and replies; no
// log line holds one, nor a whole message or reply that could.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/agent/credential_loader.h"
#include "messaging/agent/grant_port_server.h"
#include "messaging/agent/loader_registry.h"
#include "platform/idservices/accounts.h"
#include "platform/idservices/paired_device_manager.h"
#include "platform/idservices/password_manager.h"
#include "platform/relay/remote_credentials.h"
#include "platform/relay/rly_service.h"

namespace messaging {

// The ID services the device-link side answers the phone from (the
// platform's own unless a test gives others).
struct RLYCredentialsServices {
    std::shared_ptr<platform::idservices::IDSPasswordManager> passwordManager;
    std::shared_ptr<platform::idservices::IDSPairedDeviceManager> pairedDeviceManager;
    std::shared_ptr<platform::idservices::IDSIDQueryController> queryController;
    std::shared_ptr<platform::idservices::IDSAccountSyncIntake> syncIntake;
    // The accounts of a relay service.
    std::function<std::vector<platform::idservices::IDSAccount>(const std::string &service)> accountsForService;
};

class RLYCredentialsDaemonRLYInterface : public platform::relay::RLYServiceDelegate,
                                         public std::enable_shared_from_this<RLYCredentialsDaemonRLYInterface> {
  public:
    // (response command, response message, success): called once per request.
    using Completion =
        std::function<void(uint64_t responseCommand, const std::optional<platform::Value> &response, bool success)>;

    struct QueuedMessage {
        bool isPairing = false;
        platform::Value request;
        double timeout = 0;
        std::optional<std::string> queueOneIdentifier, forcedIdentifier;
        std::function<void()> completionBlock;  // the deferred send failed
    };

    // The relay service is opened here; without it every send fails.
    static std::shared_ptr<RLYCredentialsDaemonRLYInterface> create(RLYCredentialsServices services = {});
    ~RLYCredentialsDaemonRLYInterface() override;

    void forwardIPCRequestToRLYWithCompletionBlock(const platform::Value &request, Completion completion);

    const std::vector<QueuedMessage> &queuedMessages() const { return queued_; }
    size_t pendingRequestCount() const { return info_.size(); }
    bool isLocalDevicePresent() const { return true; }
    bool hasRelayService() const { return service_ != nullptr; }
    // Whether the relay has an account to send under (else requests wait).
    bool relayHasAccounts() const { return service_ && !service_->accounts().empty(); }

    // Relay delegate.
    void serviceAccountIncomingDataFromIDContext(const Service &, const Account &, const platform::Bytes &data,
                                                 const std::string &fromID, const Context &) override;
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &, const Account &,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;
    void serviceDidSwitchActivePairedDeviceAcknowledgementBlock(const Service &,
                                                                const std::shared_ptr<platform::relay::RLYDevice> &,
                                                                std::function<void()> acknowledge) override;
    void serviceActiveAccountsChanged(const Service &, const std::vector<Account> &accounts) override;

    // A decoded incoming message (the relay's entry point and tests'): only
    // the active paired device's are handled.
    void handleIncomingMessage(const platform::Value &message, const std::string &fromID);
    // A message already known to come from the active paired device, by
    // its command (the fuzz target's entry).
    void dispatchIncomingMessage(const platform::Value &message, const std::string &fromID);

    explicit RLYCredentialsDaemonRLYInterface(RLYCredentialsServices services);

  private:
    struct MessageInfo {
        std::string description;
        std::shared_ptr<Completion> block;
        // The device a device-info request went to: only its answer is taken.
        std::string destinationDevice;
    };

    void sendRequest(uint64_t command, platform::Value message, Completion completion);
    bool _sendRLYMessage(const platform::Value &message, double timeout, const std::optional<std::string> &queueOne,
                         const std::optional<std::string> &forced);
    bool _sendRLYPairingMessage(const platform::Value &message, double timeout,
                                const std::optional<std::string> &queueOne, const std::optional<std::string> &forced);
    bool send(const platform::Value &message, const std::string &destination, const char *logFormat, double timeout,
              const std::optional<std::string> &queueOne, const std::optional<std::string> &forced);
    bool _storeRLYMessageForLaterDeliveryIfNecessary(const platform::Value &message, double timeout,
                                                     const std::optional<std::string> &queueOne,
                                                     const std::optional<std::string> &forced,
                                                     std::function<void()> completionBlock, bool isPairing);
    void reply(platform::Value response, bool pairing = false);

    void _addMessageInfo(const std::string &uniqueID, const std::string &description, Completion completion);
    std::shared_ptr<Completion> _blockForMessageIdentifier(const std::string &uniqueID) const;
    void _removeMessageInfo(const std::string &uniqueID);
    void failPending(const std::string &uniqueID);

    void handleRequest(uint64_t command, const platform::Value &message);
    void handleResponse(uint64_t command, const platform::Value &message, const std::string &fromID);
    std::shared_ptr<platform::relay::RLYDevice> activeDevice() const;
    bool fromActivePairedDevice(const std::string &fromID) const;

    RLYCredentialsServices services_;
    std::shared_ptr<platform::relay::RLYService> service_;
    std::vector<std::pair<std::string, MessageInfo>> info_;  // uniqueIDToInfo, in order
    std::vector<QueuedMessage> queued_;
    // The relay's message identifier → the request's unique identifier, so
    // a failure the relay reports reaches the client.
    std::vector<std::pair<std::string, std::string>> sent_;
};

// The local client's reply for a response (empty unless success).
platform::Value RLYCredentialsReplyForResponse(uint64_t responseCommand, const std::optional<platform::Value> &response,
                                              bool success);

struct RLYCredentialsAgentSettings {
    std::chrono::milliseconds idleExitDelay{30000};
    RLYCredentialsServices services;
    std::function<void(int status)> exitProcess;  // std::exit by default
};

class RLYCredentialsDaemon : public std::enable_shared_from_this<RLYCredentialsDaemon> {
  public:
    static std::shared_ptr<RLYCredentialsDaemon> create(RLYCredentialsAgentSettings settings);
    ~RLYCredentialsDaemon();

    // Opens the grant port and the device-link side.
    void start();
    void shutdown();
    void _pidSuspended(pid_t pid);

    void addCredentialLoader(const std::shared_ptr<RLYCredentialLoader> &loader);
    void removeCredentialLoaderForUniqueID(const std::string &uniqueID);
    std::shared_ptr<RLYCredentialLoader> credentialLoaderForUniqueID(const std::string &uniqueID) const;

    const std::shared_ptr<RLYCredentialsDaemonRLYInterface> &rlyInterface() const { return rly_; }
    int64_t inFlightCount() const { return inFlight_.load(); }

    // A grant-port event, on the listener's queue.
    void handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);

    explicit RLYCredentialsDaemon(RLYCredentialsAgentSettings settings);

  private:
    void _terminate();
    void exitProcess(int status) const;

    const RLYCredentialsAgentSettings settings_;
    IMLoaderRegistry<RLYCredentialLoader> loaders_;
    std::shared_ptr<IMGrantPortServer> server_;
    std::shared_ptr<RLYCredentialsDaemonRLYInterface> rly_;
    std::atomic<int64_t> inFlight_{0};
    uint64_t idleGeneration_ = 0;
};

}  // namespace messaging
