#pragma once
// ACPTransportServer: accycarrierd's one server object. It runs the daemon's
// main run loop, keeps the port managers of the device registry, creates and
// removes ports, serves "com.ovrin.accycarrierd.nbx" and keeps the
// connection to accylinkd's "com.ovrin.accylinkd.nbx", over which the ports
// report what they receive. It also switches accessory power and follows
// the device's power state (transport_server_power.cpp) and handles the
// requests of its service (transport_server_nbx.cpp).
//
// Requests that drive ports, power, lock-outs and authentication results
// are taken only from a peer holding kACPTransportClientEntitlement (given
// to accylinkd); client-port requests need kACPClientPortEntitlement. A port
// is named across IPC by its opaque port ID (port_list.h), looked up and
// used under the port-list lock.
//
// Threads: the main run loop (registry and power messages, the language
// and logging notifications, client-port departures); the listener queue
// (every request); the shutdown queue (clean-up, timer work, the loss of
// accylinkd, the platform's shutdown); the accessory-power queue (timers).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/nbx/workspace_observer.h"
#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/transport.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/server/transport_manager.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kACPTransportServiceName = "com.ovrin.accycarrierd.nbx";
inline constexpr const char *kAccylinkdServiceName = "com.ovrin.accylinkd.nbx";
inline constexpr const char *kAccylinkdConnectionQueueName = "com.ovrin.accylinkd.ACPNBXConnection";
// Held by accylinkd: its requests drive ports, power, lock-outs and
// authentication results.
inline constexpr const char *kACPTransportClientEntitlement = "com.ovrin.accycarrierd.transport-client";

inline constexpr const char *kACPTransportAvailabilityNotification = "com.ovrin.accycarrierd.notify.availability";
inline constexpr const char *kAccylinkdAvailabilityNotification = "com.ovrin.accylinkd.notify.availability";
inline constexpr const char *kAcpdAvailabilityNotification = "com.ovrin.acpd.notify.availability";
inline constexpr const char *kACPAdaptorAvailableChangedNotification = "com.ovrin.acpd.adaptor.AvailableChanged";
inline constexpr const char *kACPLoggingPreferencesChangedNotification =
    "com.ovrin.acpd.LoggingPreferencesChangedNotification";
inline constexpr const char *kACPLanguageChangedNotification = "OvrinLanguagePreferencesChangedNotification";
inline constexpr const char *kACPTransportServerLaunchedNotification = "kACPTransportServerLaunchedNotification";
inline constexpr const char *kACPTransportServerDiedNotification = "com.ovrin.accessoryframework.transportserverdied";
// Where the accessory framework's data pipes live.
inline constexpr const char *kACPDataPipeDirectory = "/var/mobile/Library/Accessory/DataPipes";

inline constexpr const char *kACPPlenarCapabilityFact = "PlenarCapability";
// Posted on an internal release at each wired-bus decision: the result,
// the accessory's serial number and how it was authenticated.
inline constexpr const char *kACPAccessoryStatusNotification = "com.ovrin.accessoryframework.accessoryAuthenticated";
inline constexpr const char *kACPAccessoryStatusResultKey = "AuthenticationPassed";
inline constexpr const char *kACPAccessoryStatusSerialKey = "AccessorySerialNumber";
inline constexpr const char *kACPAccessoryStatusTypeKey = "AuthenticationType";
inline constexpr const char *kACPAccessoryStatusTypeCoprocessor = "Coprocessor";
inline constexpr const char *kACPLowPowerModeSupportedFact = "SupportsLowPowerMode";
inline constexpr const char *kACPRadiosPreferencesDomain = "com.ovrin.radios";
inline constexpr const char *kACPAcpdPreferencesDomain = "com.ovrin.acpd";
// The external-accessory protocols an application record declares.
inline constexpr const char *kACPApplicationExternalAccessoryProtocolsKey = "ExternalAccessoryProtocols";

// What the registry answers for a connector with nothing attached.
inline constexpr platform::devreg::IOReturn kACPNotAttached = platform::devreg::ioReturn(0x2D9);
inline constexpr int32_t kACPAccPowerOff = 1;
inline constexpr int32_t kACPAccPowerOn = 3;
inline constexpr uint32_t kACPAccPowerRestoreDelayMs = 1250;
inline constexpr uint64_t kACPDeviceUUIDLifetimeMs = 300000;
inline constexpr std::chrono::seconds kACPIdleSleepAssertionLimit{300};

// Why client ports are cleaned up.
enum ACPCleanupReason : int {
    kACPCleanupAccylinkdLeft = 2,
    kACPCleanupAll = 3,
};

class ACPTransportServer : public AcpTransportHost,
                           public ACPWorkspaceObserverDelegate,
                           public std::enable_shared_from_this<ACPTransportServer> {
  public:
    enum ServerFlags : uint32_t {
        kDeathBecomesUs = 1u << 0,
        kServerExiting = 1u << 1,
    };

    static std::shared_ptr<ACPTransportServer> sharedACPTransportServer();
    // Forgets the shared instance (the end of run, and between tests).
    static void releaseSharedACPTransportServer();
    ~ACPTransportServer() override;

    // False, having touched nothing, when another process serves the
    // carrier's service.
    bool run();
    void stopServer(int code);
    void stopServerForceExitingImmediately(int code, bool force);
    uint32_t serverFlags() const { return serverFlags_.load(); }
    bool isShuttingDown() const { return isShuttingDown_.load(); }
    bool hasInCarCapability() const { return inCarCapability_; }

    // Pieces of the start. The service is claimed first, by init(), and
    // served once run() has brought the platform up.
    bool claimListener();
    bool startListener();
    void registerForSystemPower();
    void bringupPlatform();
    // On the shutdown queue.
    void bringdownPlatform();

    // Port managers.
    void updatePortManagers();
    std::shared_ptr<ACPTransportManager> acpPortManagerForDevPort(const AcpTransport *port) const;
    void detachDevRegPort(AcpPortID portID);
    void detachDevRegPort(AcpTransport *port);

    // --- serial accessory ports (transport_server_ports.cpp) ---
    // The ports' view of the server (init).
    void configureDevRegPorts();
    // Serial lines follow the registry's accessory ports, from run on.
    void _listenForAccessoryPortChanges();
    // On the main run loop: each newly published accessory port.
    void accessoryManagerPortAdded(platform::devreg::io_iterator_t iterator);
    void accessoryPortPublished(platform::devreg::io_service_t service);

    // --- USB accessory interfaces (transport_server_usb.cpp) ---
    // The USB host port follows the interfaces marked "SupportsACP" (init).
    void _setupAcpInterfaceNotifications();
    // On the main run loop.
    void acpInterfaceDeviceArrived(platform::devreg::io_iterator_t iterator);
    void acpInterfaceArrived(platform::devreg::io_service_t service);
    // The current USB host port leaves (accylinkd hears "transportLeft") and stops.
    void removeUSBHostPort();
    AcpTransport *usbHostPort() {
        std::lock_guard lock(usbHostPortMutex_);
        return usbHostPort_;
    }

    // Client ports; nothing happens without the in-car capability. A port
    // belongs to the connection that registered it: only that connection
    // registers its UUID again, feeds it or unregisters it.
    void registerClientPortAccessoryConnection(const std::string *uuid,
                                               const std::shared_ptr<platform::ipc::Connection> &connection);
    void unregisterClientPortAccessory(const std::string *uuid, const platform::ipc::Connection *connection);
    void deleteClientPortsUsingConnection(const platform::ipc::Connection *connection);
    void clientPortReceivedDataDataPtrLength(const std::string *uuid, const uint8_t *bytes, size_t length,
                                             const platform::ipc::Connection *connection);
    // Queues the port's departure on the main queue.
    void detachClientPort(AcpTransport *port);
    void cleanupStaleClientPorts(int reason);

    void cleanupPhysicalConnectorConnections();
    void deleteWiredPorts();
    void deleteAllPorts();

    // Applications. The shell's answer to "which applications still declare
    // this protocol" (null when it cannot say).
    using ApplicationsDeclaringProtocol = std::function<std::optional<platform::Value::Array>(const std::string &)>;
    void setApplicationsDeclaringProtocolQuery(ApplicationsDeclaringProtocol query);
    void applicationsWillUninstall(const platform::Value::Array &apps) override;
    void applicationsDidUninstall(const platform::Value::Array &apps) override;
    void _updatePlistWithApplicationUninstall(const platform::Value::Array &apps);

    // --- accessory power and power state ---
    platform::devreg::IOReturn EnableAccessoryPowerForPortService(platform::devreg::io_service_t service, int32_t mode);
    bool SetPortManagerPower(const AcpTransport *port, int32_t mode);
    void SetPrimaryPortPower(int32_t mode, bool duringSleep);
    void toggleAccessoryPowerForPortService(platform::devreg::io_service_t service);
    void startAccPowerTimer(uint32_t ms);
    void startAccPowerTimerForPortService(uint32_t ms, platform::devreg::io_service_t service);
    void startIOAccMgrPortDetectTimer(uint32_t ms);
    // Arms the power timer in slot (made on first use, re-armed after); its
    // work runs on the shutdown queue unless the server is shutting down.
    // Call with timersMutex_ held.
    void armPowerTimer(std::shared_ptr<platform::dispatch::TimerSource> &slot, uint32_t ms,
                       std::function<void(ACPTransportServer &)> work);
    void setWiredPortPacketParsingState(bool on);
    void setUSBModeForMode(const AcpTransport *port, int32_t mode);
    void setHasAdaptor(bool hasAdaptor) override;
    bool hasAdaptor() const { return hasAdaptor_.load(); }
    // The delay before port detection starts: the preference when above 0,
    // else 0; once more than a minute has passed since boot, the delay after
    // boot (the setting "AccPowerOnDelayAfterBoot", 1250 ms unless set).
    static uint32_t portDetectDelay(int64_t preference, std::chrono::milliseconds sinceBoot,
                                    uint32_t afterBoot = kACPAccPowerRestoreDelayMs);
    void handleSystemPowerMessage(uint32_t message, uint64_t notificationID);
    void acp2Disconnect();
    bool isLowPowerModeSupported() const;
    bool isDeviceInLowPowerMode() const;
    bool lowPowerModeEnabled() const { return lowPowerModeEnabled_.load(); }
    void radioPreferencesChanged(uint32_t flags);
    void handleLowPowerModeStateChange(bool enabled);
    void enterLowPowerMode();
    void exitLowPowerMode();
    void attachPowerModeNotifications();
    void detachPowerModeNotifications();
    void watchPowerSources();
    void updateSleepAssertionState();
    void preventIdleSleep(bool on);
    bool hasSleepAssertion();
    void updateDeviceUUIDState();
    void updateDeviceUUIDStateAt(uint64_t nowMs);
    std::optional<std::string> deviceUUIDStr();
    void setAcpdPortListContainsItems(bool v) { acpdPortListContainsItems_ = v; }
    void setAccylinkdPortListContainsItems(bool v) { accylinkdPortListContainsItems_ = v; }

    // --- the wired accessory bus (transport_server_bus.cpp) ---
    // The Q31 root on the connector of primary port 1 when the device
    // supports it, and the CON root; a root that cannot be made stops the
    // process.
    void createOvrinIDBusRoots();
    // The roots follow their connector's accessory managers (run).
    void enableOvrinIDBusManagerNotifications();
    // The CON root follows coprocessors and gets power (port detection).
    void enableOvrinIDBusAuthentication();
    void deleteOvrinIDBusRoots();
    bool hasOvrinIDBusRoot(bool con) const;
    int32_t SetTransportPortPower(bool con, int32_t mode);
    // The bus's view of a listed port of that type and number (the NBX
    // rows): a lock-out (1) or a link's pass (2), and the state.
    void AuthStateUpdateByPortID(int portType, int32_t newState, const std::optional<AcpAuthCertCapsInt> &caps);
    CAcpPortOvrinIDBus::AuthSnapshot GetAuthStateByPortInstance(int32_t portNumber);
    std::optional<bool> hasQ31To30PinAdapter();
    uint8_t acp9PinUSBConnState() const { return acp9PinUSBConnState_.load(); }
    void setAcp9PinUSBConnState(uint8_t state) { acp9PinUSBConnState_ = state; }
    bool isInternalBuild() const { return osInternalBuild_; }

    // --- the IPC service and the connection to accylinkd ---
    // _nbx_accycarrierd_handle_incoming_request
    void handleIncomingRequest(const std::shared_ptr<platform::ipc::Connection> &connection,
                               const platform::Value &message);
    void checkNBXConnections();
    std::shared_ptr<ACPNBXConnection> accylinkdConnection() const;
    void sendMessageToAccylinkd(const platform::Value &message) override;
    bool isAccylinkdAvailable() override;

    const std::shared_ptr<platform::dispatch::Queue> &listenerQueue() const { return internalListenerQueue_; }
    const std::shared_ptr<platform::dispatch::Queue> &shutdownQueue() const { return shutdownQ_; }
    const std::shared_ptr<platform::dispatch::Queue> &accPowerQueue() const { return accPowerQueue_; }

    struct Private {};
    explicit ACPTransportServer(Private);

  private:
    void init();
    void handleIncomingEvent(const std::weak_ptr<platform::ipc::Connection> &connection, const platform::Value &event);
    void _detachClientPort(AcpTransport *port);
    void _pollForDeathAfterPromptCompletes();
    // The 64-bit state of a named notification (0 when it cannot be read).
    uint64_t notifyState(const char *name);
    void setNotifyState(const char *name, uint64_t state, bool post);
    void readPowerSource(platform::devreg::io_service_t service);
    bool hasEntitlement(const platform::ipc::Connection &connection, const char *entitlement,
                        const std::string &request) const;
    bool isTransportClient(const platform::ipc::Connection &connection, const std::string &request) const;
    // False, with one line per connection, on a device without client ports.
    bool clientPortsAvailableFor(const platform::ipc::Connection &connection);

    // Run loop.
    std::atomic<uint32_t> serverFlags_{0};
    std::atomic<bool> isShuttingDown_{false};
    bool inCarCapability_ = false;
    bool osInternalBuild_ = false;

    // Queues.
    std::shared_ptr<platform::dispatch::Queue> internalListenerQueue_;
    std::shared_ptr<platform::dispatch::Queue> accPowerQueue_;
    std::shared_ptr<platform::dispatch::Queue> shutdownQ_;
    std::shared_ptr<platform::dispatch::Queue> highPriorityRootQueue_;  // on the listener queue

    // IPC.
    std::shared_ptr<platform::ipc::Listener> listener_;
    bool listenerStarted_ = false;
    mutable std::mutex connectionMutex_;
    std::shared_ptr<ACPNBXConnection> accylinkdConnection_;
    // Connections told that this device has no client ports (listener queue).
    std::set<const platform::ipc::Connection *> toldNoClientPorts_;

    // Port managers, by primary port number.
    mutable std::mutex managersMutex_;
    std::map<int32_t, std::shared_ptr<ACPTransportManager>> acpPortManagers_;
    std::map<int, std::string> lastDeviceInformation_;

    // Notifications.
    std::mutex notifyMutex_;
    std::map<std::string, int> notifyTokens_;
    int loggingToken_ = 0, languageToken_ = 0, radiosToken_ = 0;
    bool loggingRegistered_ = false, languageRegistered_ = false, radiosRegistered_ = false;
    // Where the accessory managers' and power sources' messages arrive.
    platform::devreg::IONotificationPortRef ioaccessoryNotifyPort_;
    platform::devreg::io_iterator_t ioaccessoryPortAddedIterator_ = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::IONotificationPortRef batteryNotifyPort_;
    std::vector<platform::devreg::io_object_t> powerSourceNotifications_;
    platform::devreg::IONotificationPortRef systemPowerNotifyPort_;
    platform::devreg::io_connect_t systemPowerConnect_ = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_object_t systemPowerNotifier_ = platform::devreg::IO_OBJECT_NULL;
    bool watchingPowerSources_ = false;
    // USB accessory interfaces, and the one USB host port.
    platform::devreg::IONotificationPortRef acpInterfaceNotifyPort_;
    platform::devreg::io_iterator_t acpInterfaceDeviceArrivedIterator_ = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t acpInterfaceDeviceRemovedIterator_ = platform::devreg::IO_OBJECT_NULL;
    std::mutex usbHostPortMutex_;
    AcpTransport *usbHostPort_ = nullptr;

    // Power.
    std::mutex timersMutex_;
    std::shared_ptr<platform::dispatch::TimerSource> accPowerTimer_;
    std::shared_ptr<platform::dispatch::TimerSource> accPowerForPortServiceTimer_;
    platform::devreg::io_service_t accPowerForPortService_ = 0;
    std::shared_ptr<platform::dispatch::TimerSource> ioAccMgrPortDetectTimer_;
    bool initIOAccMgrPortDetectTimerOnce_ = false;
    std::atomic<bool> lowPowerModeEnabled_{false};
    std::atomic<bool> hasAdaptor_{false};
    std::atomic<bool> externalPower_{false};
    bool lastHandledExternalPower_ = false;

    std::mutex sleepMutex_;
    bool hasSleepAssertion_ = false;
    uint32_t sleepAssertionId_ = 0;
    std::shared_ptr<platform::dispatch::TimerSource> sleepReleaseTimer_;

    // Lists of accylinkd and the older daemon, and the device UUID.
    std::atomic<bool> acpdPortListContainsItems_{false};
    std::atomic<bool> accylinkdPortListContainsItems_{false};
    std::mutex uuidMutex_;
    std::optional<std::string> deviceUUIDStr_;
    uint64_t deviceUUIDTimestampMs_ = 0;
    bool previousPortListDidContainItems_ = false;

    // The wired accessory bus: the connectors' records and roots, used
    // under busMutex_ (before any tree's lock).
    mutable std::mutex busMutex_;
    std::unique_ptr<AcpOIDBStaticData> q31Data_, conData_;
    std::shared_ptr<OvrinIDBusHost> busHost_;
    std::atomic<uint8_t> acp9PinUSBConnState_{255};

    // Applications.
    std::shared_ptr<ACPWorkspaceObserver> workspaceObserver_;
    std::mutex appsMutex_;
    ApplicationsDeclaringProtocol applicationsDeclaringProtocol_;
};

}  // namespace accessory
