#pragma once
// settingmirrord's server: the IPC service "com.ovrin.tikoprefsync" through
// which local clients (by way of the preference-sync manager) have keys
// mirrored or backed up, the relay service
// "com.ovrin.private.fusel.preferencessync" to the phone, the launch events
// (the phone's version change, the first unlock), and the start-up that
// ties the settings, the store, the registry and the features together.
//
// Everything the daemon keeps runs on one serial work queue,
// "com.ovrin.tikoprefsync.workQueue"; the IPC calls check their arguments and
// the caller's entitlement on the connection's queue and then queue the work.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/prefmirror/tps_database.h"
#include "companion/prefmirror/tps_device_registry.h"
#include "companion/prefmirror/tps_incoming.h"
#include "companion/prefmirror/tps_outgoing.h"
#include "companion/prefmirror/tps_settings.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/proxy/listener.h"
#include "platform/relay/rly_service.h"
#include "platform/relay/rly_types.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kTPSRelayServiceName = "com.ovrin.private.fusel.preferencessync";
inline constexpr const char *kTPSWorkQueueLabel = "com.ovrin.tikoprefsync.workQueue";
inline constexpr const char *kTPSLocalBuildVersionKey = "local-device-build-version";
inline constexpr const char *kTPSPairedBuildVersionKey = "paired-device-build-version";

// What the server needs of the relay service; TPSRelayServicePort is the
// real one, tests give their own.
class TPSRelayPort {
  public:
    virtual ~TPSRelayPort() = default;
    virtual bool sendProtobufToDestinationsPriorityOptionsIdentifierError(
        const platform::relay::RLYProtobuf &protobuf, const std::set<std::string> &destinations, int64_t priority,
        const platform::Value::Dictionary &options, std::string *identifier, platform::Error *error) = 0;
    virtual bool sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        const std::string &path, const platform::Value &metadata, const std::set<std::string> &destinations,
        int64_t priority, const platform::Value::Dictionary &options, std::string *identifier,
        platform::Error *error) = 0;
    virtual void setProtobufActionForIncomingRequestsOfType(platform::relay::RLYService::ProtobufAction action,
                                                            uint16_t type) = 0;
    virtual void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &delegate,
                                  std::shared_ptr<platform::dispatch::Queue> queue) = 0;
    virtual std::vector<std::shared_ptr<platform::relay::RLYDevice>> devices() const = 0;
};

class TPSRelayServicePort : public TPSRelayPort {
  public:
    explicit TPSRelayServicePort(std::shared_ptr<platform::relay::RLYService> service)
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
    bool sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        const std::string &path, const platform::Value &metadata, const std::set<std::string> &destinations,
        int64_t priority, const platform::Value::Dictionary &options, std::string *identifier,
        platform::Error *error) override {
        return service_->sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
            path, metadata, destinations, priority, options, identifier, error);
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

class TPSServer : public platform::relay::RLYServiceDelegate,
                  public platform::proxy::ListenerDelegate,
                  public std::enable_shared_from_this<TPSServer> {
  public:
    struct Options {
        // The relay; null opens kTPSRelayServiceName.
        std::shared_ptr<TPSRelayPort> relay;
        // Serve the IPC service; its socket listener when the caller made it
        // (the daemon frame), else the server makes its own.
        bool listen = true;
        std::shared_ptr<platform::ipc::Listener> ipcListener;
        // Hear the launch-event stream.
        bool launchEvents = true;
        // The registry; null makes one on the process's paired-device registry.
        std::shared_ptr<TPSDeviceRegistry> deviceRegistry;
        // The bundle folder as a file-system path; none reads the system's.
        std::optional<std::string> settingsDirectory;
        // The key bag's first-unlock answer (1, 0, negative on error); empty
        // asks the key store.
        std::function<int()> unlockedSinceBoot;
        // How long after start the resend pass and the version check run.
        std::chrono::nanoseconds startupPassDelay = std::chrono::seconds(5);
    };

    // Null when the relay service or the IPC listener cannot be opened.
    static std::shared_ptr<TPSServer> create(Options options);
    ~TPSServer() override;

    const std::shared_ptr<platform::dispatch::Queue> &workQueue() const { return workQueue_; }
    const TPSSettings &settings() const { return settings_; }
    const std::shared_ptr<TPSDatabase> &database() const { return database_; }
    const std::shared_ptr<TPSDeviceRegistry> &deviceRegistry() const { return deviceRegistry_; }

    // Sends one protobuf message of the wire type; nothing when the relay
    // took it (its identifier in *identifier when given), else its error.
    std::optional<platform::Error> sendMessageDataMessageTypeQueueOneIdentifierIdentifierUrgentPriorityOverrideCloudEnabled(
        const platform::Bytes &data, int64_t type, const std::optional<std::string> &queueOneIdentifier,
        std::string *identifier, bool urgentPriorityOverride, bool cloudEnabled);
    std::optional<platform::Error> sendMessageDataMessageTypeQueueOneIdentifierIdentifierCloudEnabled(
        const platform::Bytes &data, int64_t type, const std::optional<std::string> &queueOneIdentifier,
        std::string *identifier, bool cloudEnabled);
    // A file as a relay resource (priority 100, the time-out and queue-one
    // identifier only).
    std::optional<platform::Error> sendResourceMetadataQueueOneIdentifierIdentifier(
        const std::string &file, const platform::Value &metadata, const std::string &queueOneIdentifier,
        std::string *identifier);
    void resendMessagesForMessageID(const std::optional<std::string> &messageID);

    // "MessageSendTimeout" in seconds, else the relay's longest.
    static double maxSendTimeout();
    // "PurgeRetryDelay" in nanoseconds, else 300 s.
    static int64_t purgeRetryDelay();
    static std::string systemBuildVersion();
    bool hasPerformedInitialSync();

    // The work of the IPC calls, on the work queue, after their checks.
    void synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        const std::string &domain, const std::set<std::string> &keys, const std::optional<std::string> &container,
        const std::optional<std::string> &appGroupContainer, bool cloudEnabled);
    void backupUserDefaultsDomainKeysContainer(const std::string &domain, const std::set<std::string> &keys,
                                               const std::optional<std::string> &container);
    bool backupFileAtPath(const std::string &path);
    // A file the phone sent back: content is the serialized file backup
    // message of the resource's metadata, resourcePath the received file.
    void handleFileBackupMessageResourceURL(const platform::Value &content, const std::string &resourcePath);

    // Launch events, the first unlock and the two version checks.
    void handleLaunchEvent(const platform::Value &event);
    void performFirstUnlockTasks();
    void checkIfShouldPerformFirstLaunchIntoNewBuildTasks();
    bool checkPairedDeviceChangedVersion();

    // Relay delegate.
    void serviceAccountIdentifierDidSendWithSuccessError(const Service &service, const Account &account,
                                                         const std::string &identifier, bool success,
                                                         const std::optional<platform::Error> &error) override;
    void serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &service, const Account &account,
                                                                  const std::string &path,
                                                                  const platform::Value &metadata,
                                                                  const std::string &fromID,
                                                                  const Context &context) override;
    // IPC listener delegate.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    static const platform::log::Handle &log();

  private:
    TPSServer() = default;
    bool start(Options options);
    void handleProtobuf(const std::shared_ptr<platform::relay::RLYProtobuf> &protobuf);
    // Whether the relay's sender name is the active paired device's.
    bool isFromActivePairedDevice(const std::string &fromID) const;
    void armPurgeTimer(int64_t delayNs, int64_t leewayNs);
    int unlockedSinceBoot() const;

    std::shared_ptr<platform::dispatch::Queue> workQueue_;
    TPSSettings settings_;
    std::shared_ptr<TPSDeviceRegistry> deviceRegistry_;
    std::shared_ptr<TPSDatabase> database_;
    std::shared_ptr<platform::proxy::Listener> nbxListener_;
    // The clients' connections, ended with the server: a client keeps its
    // connection, and would otherwise go on talking to a server that is gone.
    std::mutex clientsMutex_;
    std::vector<std::weak_ptr<platform::proxy::Connection>> clients_;
    std::shared_ptr<TPSRelayPort> rlyService_;
    std::shared_ptr<platform::dispatch::TimerSource> purgeTimer_;
    std::unique_ptr<TPSOutgoing> outgoing_;
    std::unique_ptr<TPSIncomingValues> incoming_;
    std::function<int()> unlockedSinceBoot_;
    bool firstUnlockTasksDone_ = false;
};

// A client-named container is honoured only where a bundle declares it (and
// the app-group container, when one is named) for a key of that domain.
bool TPSSettingsDeclareContainerForDomain(const TPSSettings &settings, const std::string &domain,
                                          const std::string &container,
                                          const std::optional<std::string> &appGroupContainer);

}  // namespace companion
