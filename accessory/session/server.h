#pragma once
// ACP2Server: the process-wide server of accylinkd. It serves the daemon's
// IPC service, holds the connection to accycarrierd, follows the system
// notifications that matter to accessories (power, language, device name,
// time, the transport list), publishes the daemon's availability, runs the
// main run loop until told to stop and then brings the platform layer down
// in a fixed order.
//
// System power comes from the device registry's sleep and wake messages.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/devservices/devservices_constants.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed.h"

namespace accessory {

class ACPNBXConnection;

inline constexpr const char *kAccylinkdServiceName = "com.ovrin.accylinkd.nbx";
inline constexpr const char *kAccycarrierdServiceName = "com.ovrin.accycarrierd.nbx";
inline constexpr const char *kAccycarrierdConnectionQueueName = "com.ovrin.accycarrierd.ACPNBXConnection";
inline constexpr const char *kAccylinkdAvailabilityNotification = "com.ovrin.accylinkd.notify.availability";
inline constexpr const char *kAcp2ServerLaunchedNotification = "com.ovrin.accessoryframework.serverlaunched";
inline constexpr const char *kAcp2ServerDiedNotification = "com.ovrin.accessoryframework.serverdied";
inline constexpr const char *kAcp2AudioStateChangedNotification = "com.ovrin.accessoryframework.audiostatechanged";
// What the host pairing daemon posts when the device is renamed.
inline constexpr const char *kAcp2DeviceNameChangedNotification =
    platform::devservices::kHostgateDeviceNameChangedNotification;

// Entitlements of the two classes of callers of the daemon's service:
// the transport daemon (transport traffic and transport events) and the
// app-side clients (everything else).
inline constexpr const char *kAccylinkdTransportEntitlement = "com.ovrin.accylinkd.transport";
inline constexpr const char *kAccylinkdClientEntitlement = "com.ovrin.accylinkd.client";
// Requests that reach the accessory for the device, held on top of the
// client entitlement: the screen reader's answers only from its own service,
// destinations and transport identifiers only from the services that own them.
inline constexpr const char *kAccylinkdScreenReaderEntitlement = "com.ovrin.accylinkd.screen-reader";
inline constexpr const char *kAccylinkdDestinationSharingEntitlement = "com.ovrin.accylinkd.destination-sharing";
inline constexpr const char *kAccylinkdTransportIdentifiersEntitlement = "com.ovrin.accylinkd.transport-identifiers";
// The location requests carry the user's location: clients need this too.
inline constexpr const char *kAccylinkdLocationEntitlement = "com.ovrin.accylinkd.location";

constexpr int32_t kAcp2StopReasonLanguageChanged = 1;
constexpr int32_t kAcp2StopReasonTransportDaemonLost = 2;

class ACP2Server : public std::enable_shared_from_this<ACP2Server> {
  public:
    // Created on first call (init); null again once the server has run.
    static std::shared_ptr<ACP2Server> sharedACP2Server();
    static void sendAudioStateChangedNotification();

    ~ACP2Server();

    // Serves, runs the main run loop until stopped, then brings down.
    // Call on the main thread.
    void run();
    void bringdownPlatform();

    void stopServer(int32_t reason);
    void stopServerForceExitingImmediately(int32_t reason, bool force);
    bool isServerStopping() const;

    std::string deviceClass();
    std::string deviceProductType();
    void updateTransportListStates();

    bool isShuttingDown() const { return _isShuttingDown.load(); }
    void setIsShuttingDown(bool on) { _isShuttingDown = on; }
    std::shared_ptr<ACPNBXConnection> accycarrierd_connection() const;
    // The high-priority root queue slot is never filled.
    std::shared_ptr<platform::dispatch::Queue> accylinkdhighPriorityRootQueue() const { return nullptr; }
    const std::shared_ptr<platform::dispatch::Queue> &internalListenerQueue() const { return _internalListenerQueue; }

    struct Private {};
    explicit ACP2Server(Private);

  private:
    static constexpr uint32_t kDeathBecomesUs = 1u << 0;
    static constexpr uint32_t kServerExiting = 1u << 1;

    void init();
    void _pollForDeathAfterPromptCompletes();
    void observeSystem(const char *name, std::function<void()> handler);
    void transportDaemonDisconnected();
    std::shared_ptr<ACPNBXConnection> makeTransportDaemonConnection();

    std::atomic<uint32_t> serverFlags{0};
    mutable std::mutex mutex_;
    std::string _deviceClass, _deviceProductType;  // under mutex_
    std::shared_ptr<platform::ipc::Listener> _listener;
    std::shared_ptr<ACPNBXConnection> _accycarrierd_connection;  // under mutex_
    std::shared_ptr<platform::dispatch::Queue> _internalListenerQueue;
    std::atomic<bool> _isShuttingDown{false};

    int availabilityToken_ = -1;
    std::vector<int> systemTokens_;
    platform::devreg::IONotificationPortRef powerPort_;
    std::atomic<platform::devreg::io_connect_t> powerConnect_{0};
    platform::devreg::io_object_t powerNotifier_ = 0;
    std::atomic<int64_t> transactions_{0};
};

}  // namespace accessory
