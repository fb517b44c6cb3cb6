#pragma once
// CAcpPortOvrinIDBus: the port of the wired accessory bus. Each connector
// (Q31, CON) has a root port and a tree of downstream ports, one per
// accessory manager below it. A port follows its accessory's attach state
// and carries the decision of its authentication coprocessor: feature
// masks, accessory power, lock-outs and alerts follow the decision.
//
// Every port field is read and written on the tree's main queue, under the
// tree's lock: only the coprocessor dialogue itself runs on the connector's
// authentication queue, and it hands its result back to the main queue, so
// a time-out and a late result cannot both decide, and a port deleted
// meanwhile is simply not found. The server's own queries (auth state, the
// 30-pin adapter) take the same lock from other queues.
//
// The registry effects (masks, power, alerts, the serial hand-offs) go
// through OvrinIDBusHost, which the server supplies; what accylinkd hears
// goes through the transport host.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/transport/ports/auth_process.h"
#include "accessory/transport/ports/transport.h"
#include "platform/alert/alert.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace accessory {

enum AcpAuthState : int32_t {
    acp9PinAuthStateNone = 0,
    acp9PinAuthStateFail = 1,
    acp9PinAuthStatePass = 2,
};

// The identification bus's state unpacked from the digital ID d0 d1 d2,
// compared whole and sent as "ACPDigitalIDData".
using AcpOvrinIDBusState = std::array<uint8_t, 10>;
AcpOvrinIDBusState AcpUnpackDigitalID(uint8_t d0, uint8_t d1, uint8_t d2);
inline constexpr size_t kOIDBBatteryPackField = 8;

// The certificate's capabilities, as the 32 bytes that travel in
// "portOvrinIDAuthCertCaps"; all zero for none.
using AcpAuthCertCapsInt = std::array<uint8_t, 32>;

enum class AcpOIDBConnector { Q31, CON };

inline constexpr std::chrono::nanoseconds kOIDBAuthTimeoutQ31 = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kOIDBAuthTimeoutCON = std::chrono::seconds(250);
inline constexpr const char *kOIDBAuthQueueLabel = "com.ovrin.accycarrierd.authQue";
inline constexpr const char *kOIDBNoChargeAlert = "ACCESSORY_NOCHARGE_ZIDIZ";
inline constexpr const char *kOIDBOkayButton = "OKAY_STRING";
inline constexpr const char *kOIDBDismissButton = "DISMISS_STRING";
inline constexpr int32_t kOIDBTransmitRefused = 0x60;
// Feature masks at a decision on the CON tree.
inline constexpr uint32_t kOIDBRevokeOnFail = 0xFFFF;
inline constexpr uint32_t kOIDBRevokeOnPassCharging = 0x0041;
inline constexpr uint32_t kOIDBAllowOnPassCharging = 0xFFBE;
inline constexpr uint32_t kOIDBRevokeOnPassNoCharging = 0x0051;
inline constexpr uint32_t kOIDBAllowOnPassNoCharging = 0xFFAE;
inline constexpr int32_t kOIDBAccessoryPowerOn = 3;
inline constexpr int32_t kOIDBDataTransportPortNumber = 256;
inline constexpr int32_t kOIDBDataTransportType = 8;
inline constexpr uint32_t kOIDBReceiveFramingTimeoutMs = 0xFC23AC00;
// The device ID of a root that carries an app-protocol interface.
inline constexpr uint64_t kOIDBRootEADeviceID = 0xFFFFFFFF;
inline constexpr const char *kEAProtocolTransportNotification = "EAProtocolTransportNotification";

class CAcpPortOvrinIDBus;
using AcpAlertHandle = std::shared_ptr<platform::alert::UserAlert>;

class OvrinIDBusHost {
  public:
    virtual ~OvrinIDBusHost() = default;
    // A decision's masks go over one connection to the accessory manager;
    // a nonzero status when it cannot be opened.
    virtual uint32_t openAccessoryManager(platform::devreg::io_service_t manager,
                                          platform::devreg::io_connect_t *connect) = 0;
    virtual void closeAccessoryManager(platform::devreg::io_connect_t connect) = 0;
    virtual uint32_t revokeFeatures(platform::devreg::io_connect_t connect, uint32_t mask) = 0;
    virtual uint32_t allowFeatures(platform::devreg::io_connect_t connect, uint32_t mask) = 0;
    // The server's EnableAccessoryPowerForPortService.
    virtual uint32_t enableAccessoryPower(platform::devreg::io_service_t manager, int32_t mode) = 0;
    virtual void postAlert(const std::string &messageKey, const std::string &defaultButtonKey,
                           AcpAlertHandle *handle) = 0;
    virtual void tearDownAlert(AcpAlertHandle *handle) { handle->reset(); }
    // A pass: the serial port of the manager number starts. Called under
    // the tree's lock: the server starts it later on its main queue.
    virtual void startSerialPortForManager(int32_t /*managerNumber*/) {}
    // An app-protocol interface of the accessory with that manager number:
    // every serial port of the manager starts (a 30-pin adapter says so).
    // Under the tree's lock, as above.
    virtual void startSerialPortsForInterface(int32_t /*managerNumber*/, bool /*isAdapter*/,
                                              const std::string & /*model*/) {}
    // The attach metric of the maker's own accessories.
    virtual void logAccessoryAttach(CAcpPortOvrinIDBus & /*root*/, platform::devreg::io_service_t /*coprocessor*/) {}
    virtual void setBatteryPackMode(platform::devreg::io_service_t /*manager*/, bool /*on*/) {}
    // A port's first decision (the accessory-status notification).
    virtual void authStateDecided(CAcpPortOvrinIDBus & /*port*/) {}
    // The connector's USB connect type changed (its low byte).
    virtual void setUSBConnectState(uint8_t /*state*/) {}
    // Only an internal build asks for an inverted connector.
    virtual bool isInternalBuild() { return false; }
    // The dialogue, on the authentication queue.
    virtual AuthProcessResult runAuthDialogue(platform::devreg::io_service_t coprocessor,
                                              const AuthSwitches &switches) {
        return AuthProcessRun(coprocessor, switches);
    }
};

// One connector's record, owned by the server.
struct AcpOIDBStaticData {
    AcpOIDBConnector connector = AcpOIDBConnector::Q31;
    CAcpPortOvrinIDBus *root = nullptr;
    // The connector's accessory manager, the top of its chains; the
    // server's handle.
    platform::devreg::io_service_t rootService = platform::devreg::IO_OBJECT_NULL;
    std::shared_ptr<platform::dispatch::Queue> mainQueue;  // Queue::main() when unset
    std::shared_ptr<platform::dispatch::Queue> authQueue;  // made by the root
    std::chrono::nanoseconds authTimeout{0};               // set by the root by connector
    AuthSwitches switches;
    std::recursive_mutex treeLock;
    platform::devreg::IONotificationPortRef notifyPort;
    platform::devreg::io_iterator_t authCPPublishIterator = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t authCPTerminateIterator = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t accMgrPublishIterator = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t accMgrTerminateIterator = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t eaPublishIterator = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_iterator_t eaTerminateIterator = platform::devreg::IO_OBJECT_NULL;
    // Set while the tree follows coprocessors (its notifications registered).
    std::atomic<bool> authCPSourceRegistered{false};
    // The server's two records, set by the server; unset for a tree on its own.
    AcpOIDBStaticData *q31Record = nullptr;
    AcpOIDBStaticData *conRecord = nullptr;
};

class CAcpPortOvrinIDBus final : public AcpTransport {
  public:
    // A root when the record has none yet.
    static CAcpPortOvrinIDBus *CreateOvrinIDBusPort(std::shared_ptr<OvrinIDBusHost> host,
                                                    AcpOIDBStaticData *staticData);
    static void DeleteOvrinIDBusPort(CAcpPortOvrinIDBus *port);
    ~CAcpPortOvrinIDBus() override;

    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                             const platform::Value &message) override;
    bool IsTransientPort() const override { return true; }
    int GetPortType() const override { return kAcpPortTypeOvrinIDBus; }
    std::string PortName() const override { return "OVRINIDBUS"; }
    // This port or one below it is a 30-pin adapter.
    bool HasQ31To30PinAdapter();

    // The tree.
    enum FindFlags : unsigned { kFindSkipStart = 1, kFindChildrenOnly = 2 };
    using Predicate = std::function<bool(const CAcpPortOvrinIDBus &)>;
    CAcpPortOvrinIDBus *FindPortInTree(const Predicate &predicate, unsigned flags = 0);
    CAcpPortOvrinIDBus *FindPortByService(platform::devreg::io_service_t service);
    CAcpPortOvrinIDBus *FindPortByAuthCP(platform::devreg::io_service_t coprocessor);
    bool ContainsPort(const CAcpPortOvrinIDBus *port);
    size_t DownstreamPortCount();
    // A new downstream port below this one, attached to the service.
    CAcpPortOvrinIDBus *AddDownstreamPort(platform::devreg::io_service_t service, int32_t primaryPortID);
    // Deletes the port wherever it is in this tree.
    void RemoveDownstreamPort(CAcpPortOvrinIDBus *port);
    void DeleteDownstreamPorts();

    // Attach and detach.
    void HandleIOAccPortAttach(platform::devreg::io_service_t service, int32_t portID);
    void HandleIOAccPortDetach();
    // An accessory appeared: the time-out starts unless it already runs.
    void AccessoryAttached();
    // The byte-stream transport of the bus's accessory port 256 (transport
    // type 8): what arrives goes up the receive path, PortTransmitData
    // writes to it. On the tree's main queue.
    bool OpenDataTransport();
    void CloseDataTransport();

    // Authentication. On the main queue.
    void AuthProcessStart(platform::devreg::io_service_t coprocessor);
    void AuthProcessFinish(platform::devreg::io_service_t coprocessor, const AuthProcessResult &result,
                           uint8_t attachUID);
    void AuthStateUpdate(int32_t newState, bool fromLink, const std::optional<AcpAuthCertCapsInt> &caps);
    // The link's pass report or lock-out for the port below this root whose
    // accessory manager is `manager` (0: the root); to the first undecided
    // port of that subtree when it is decided already.
    void AuthStateUpdateForManager(platform::devreg::io_service_t manager, int32_t newState,
                                   const std::optional<AcpAuthCertCapsInt> &caps);
    void AuthCPServiceTerminate(platform::devreg::io_service_t coprocessor);
    void AuthTimeout();
    // On a root attached to its connector's accessory manager: coprocessors
    // published below it start the dialogue; their departure clears the
    // port they authenticated. Delivered on the tree's main queue.
    bool EnableAuthCPServiceNotifications();
    // On a root whose record names the connector's accessory manager:
    // managers published below it attach the root or make downstream
    // ports; their messages drive attach, detach and the bus state.
    bool EnableIOAccMgrMatchNotifications();
    void IOAccMgrEvent(uint32_t message);

    // App-protocol interfaces (ovrin_id_bus_ea.cpp). On a root: interfaces
    // published below its connector are recorded on the bus port that
    // carries their accessory and, once that accessory's upstream port
    // has passed, announced to accylinkd; their departure is announced
    // too. Delivered on the tree's main queue.
    bool EnableEAServiceNotifications();
    // After a pass: the publish handling again over every interface now
    // in the registry, for this port's root.
    void EAServiceAccDetect();
    // "EAProtocolTransportNotification"; nothing when both IDs are 0.
    static void EAServiceStateUpdate(uint64_t deviceID, uint64_t entryID, uint64_t upstreamID, bool connected);
    // The top of the accessory-manager chain above a service, or 0.
    static platform::devreg::io_service_t TopAccessoryManager(platform::devreg::io_service_t service);

    // For the server's queries; any queue.
    struct AuthSnapshot {
        int32_t state = acp9PinAuthStateNone;
        AcpAuthCertCapsInt caps{};
        std::optional<std::string> serial;
    };
    AuthSnapshot GetAuthState();

    // Fields, read under the tree lock.
    AcpOIDBStaticData *m_pStaticData = nullptr;
    int32_t m_ioAccMgrPrimaryPortID = 0;
    platform::devreg::io_service_t m_ioService = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_service_t m_ioServiceUpstream = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_service_t m_authCPService = platform::devreg::IO_OBJECT_NULL;
    bool m_bAuthTimerRunning = false;
    int32_t m_authState = acp9PinAuthStateNone;
    std::optional<std::string> m_certSerial;
    AcpAuthCertCapsInt m_authCertCaps{};
    AcpAlertHandle m_pAccNotification;
    uint8_t m_oidbAttachUID = 0;
    uint8_t m_noChargeAlertAttachUID = 0;
    bool m_bIsQ31To30PinAdapter = false;
    bool m_bIsAccAttached = false;
    bool m_bIsRoot = false;
    bool m_bTransportReady = false;
    bool m_bAccPowerEnabled = false;
    std::optional<std::string> m_accOIDBModelNumber;
    bool m_bAttachLogged = false;
    AcpOvrinIDBusState m_idBusState{};
    platform::devreg::io_object_t m_ioInterestNotification = platform::devreg::IO_OBJECT_NULL;
    platform::devreg::io_service_t m_ioAccPortService = platform::devreg::IO_OBJECT_NULL;
    // The app-protocol interface the port carries: its parent's registry
    // entry ID (0xFFFFFFFF on a root that carries one; 0 for none), its
    // own, and that of its upstream accessory manager.
    uint64_t m_eaDeviceID = 0;
    uint64_t m_eaFunctGrpDevID = 0;
    uint64_t m_eaUpstreamRegistryID = 0;
    // The transport's connection for PortTransmitData, read without the
    // tree lock: the server calls it holding the port-list lock, which a
    // port's teardown takes inside the tree lock.
    std::atomic<uint32_t> m_transmitConnection{0};

  private:
    CAcpPortOvrinIDBus(std::shared_ptr<OvrinIDBusHost> host, AcpOIDBStaticData *staticData);
    CAcpPortOvrinIDBus *root() const { return m_pStaticData->root; }
    // Handles of one entry differ between calls: compare the entries.
    static bool sameService(platform::devreg::io_service_t a, platform::devreg::io_service_t b);
    bool isCON() const { return m_pStaticData->connector == AcpOIDBConnector::CON; }
    void armAuthTimer();
    void disarmAuthTimer();
    void authStateUpdateInternal(int32_t newState, const std::optional<AcpAuthCertCapsInt> &caps);
    CAcpPortOvrinIDBus *findIn(const Predicate &predicate, unsigned flags);
    void releaseAuthCP();
    void authCPServicesChanged(platform::devreg::io_iterator_t iterator, bool publish);
    void accMgrServicesChanged(platform::devreg::io_iterator_t iterator, bool publish);
    bool ensureNotifyPort();
    // Runs `changed` on the root over each publication (of `publishType`) and
    // termination of a `serviceClass` entry while the tree stands, first over
    // those there already. False on a port not the root, when already
    // followed, or when a registration fails (logged as `caller`'s, of `what`).
    using ServicesChanged =
        std::function<void(CAcpPortOvrinIDBus &root, platform::devreg::io_iterator_t iterator, bool publish)>;
    bool followServices(const char *caller, const char *what, const char *publishType, const char *serviceClass,
                        const ServicesChanged &changed, platform::devreg::io_iterator_t *publishIterator,
                        platform::devreg::io_iterator_t *terminateIterator);
    void enableIOAccMgrEventNotifications();
    void handleIDBusStateUpdate(const AcpOvrinIDBusState &state);
    void handleIOAccMgrEvent(uint32_t message, const AcpOvrinIDBusState &oldState);
    void DisableAuthCPServiceNotifications();
    void eaServicesPublished(platform::devreg::io_iterator_t iterator);
    void eaServicesTerminated(platform::devreg::io_iterator_t iterator);

    std::shared_ptr<OvrinIDBusHost> host_;
    std::vector<std::unique_ptr<CAcpPortOvrinIDBus>> m_downstreamPorts;
    std::shared_ptr<platform::dispatch::TimerSource> m_authTimer;
    // Lets a finish or time-out that outlives the port find it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The attach metric for the port below root authenticated by the
// coprocessor (or the root): once per attach, for a passed port whose
// model number is known. True when a metric was counted.
bool LogOIDBAccessoryAttach(CAcpPortOvrinIDBus &root, platform::devreg::io_service_t coprocessor);

// The caps record from the library's capability bytes (shorter ones are
// zero-filled; none is all zero).
AcpAuthCertCapsInt AcpAuthCertCapsFromBytes(const std::optional<platform::Bytes> &bytes);

}  // namespace accessory
