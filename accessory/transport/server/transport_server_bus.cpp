// The server's side of the wired accessory bus: the two connector roots,
// and the host through which their decisions reach the accessory managers,
// the alerts and the attach metric.

#include "accessory/transport/ports/devreg_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/post_alert.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/notify/distributed.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;

namespace {

const platform::log::Handle &logger() { return ACPTLog("OvrinIDBus"); }

// A connector's record outlives its root: a dialogue still on the
// authentication queue finds the record with no root and stops.
std::mutex gRetiredMutex;
std::vector<std::unique_ptr<AcpOIDBStaticData>> gRetiredRecords;

void retire(std::unique_ptr<AcpOIDBStaticData> &record) {
    if (!record) return;
    std::lock_guard lock(gRetiredMutex);
    gRetiredRecords.push_back(std::move(record));
}

class ACPOvrinIDBusHost final : public OvrinIDBusHost {
  public:
    explicit ACPOvrinIDBusHost(std::weak_ptr<ACPTransportServer> server) : server_(std::move(server)) {}

    uint32_t openAccessoryManager(dr::io_service_t manager, dr::io_connect_t *connect) override {
        return static_cast<uint32_t>(dr::IOServiceOpen(manager, dr::kAccMgrUserClientType, connect));
    }
    void closeAccessoryManager(dr::io_connect_t connect) override { dr::IOServiceClose(connect); }
    uint32_t revokeFeatures(dr::io_connect_t connect, uint32_t mask) override {
        uint64_t value = mask;
        return static_cast<uint32_t>(
            dr::IOConnectCallScalarMethod(connect, dr::kAccMgrRevokeFeaturesSelector, &value, 1, nullptr, nullptr));
    }
    uint32_t allowFeatures(dr::io_connect_t connect, uint32_t mask) override {
        uint64_t value = mask;
        return static_cast<uint32_t>(
            dr::IOConnectCallScalarMethod(connect, dr::kAccMgrAllowFeaturesSelector, &value, 1, nullptr, nullptr));
    }
    uint32_t enableAccessoryPower(dr::io_service_t manager, int32_t mode) override {
        auto server = server_.lock();
        return server ? static_cast<uint32_t>(server->EnableAccessoryPowerForPortService(manager, mode))
                      : static_cast<uint32_t>(dr::kIOReturnNotReady);
    }
    void postAlert(const std::string &messageKey, const std::string &defaultButtonKey,
                   AcpAlertHandle *handle) override {
        ACPTDPostAlert::
            PostAccessoryNotificationForMsgWithArgForDefaultButtonWithAlternateButtonForNotificationWithCallbackAndTimeout(
                std::nullopt, messageKey, std::nullopt, defaultButtonKey, std::nullopt, handle, nullptr, 0);
    }
    void tearDownAlert(AcpAlertHandle *handle) override { ACPTDPostAlert::TearDownAccessoryNotification(handle); }
    // The bus calls these under its tree's lock, which must not be held
    // while the port list is walked: the serial ports start on the main
    // queue, where they are also deleted.
    void startSerialPortForManager(int32_t managerNumber) override {
        platform::dispatch::Queue::main()->async([managerNumber] {
            if (CAcpPortDevReg *port = FindDevRegPortByManager(managerNumber)) StartPort(port, port->m_bStarted);
        });
    }
    void startSerialPortsForInterface(int32_t managerNumber, bool isAdapter, const std::string &model) override {
        platform::dispatch::Queue::main()->async([managerNumber, isAdapter, model] {
            std::vector<CAcpPortDevReg *> ports;
            ForEachDevRegPortWithManager(managerNumber, [&](CAcpPortDevReg &port, bool &) { ports.push_back(&port); });
            if (ports.empty()) logger().notice("%s couldn't find matching port (%s)", __func__, model);
            for (CAcpPortDevReg *port : ports) StartPort(port, isAdapter);
        });
    }
    void logAccessoryAttach(CAcpPortOvrinIDBus &root, dr::io_service_t coprocessor) override {
        LogOIDBAccessoryAttach(root, coprocessor);
    }
    void setBatteryPackMode(dr::io_service_t manager, bool on) override {
        const dr::IOReturn status = ACPConfigureAccessoryManager(manager, dr::kAccMgrSetBatteryPackModeSelector, on);
        if (status == kACPNotAttached)
            logger().info("%s battery-pack mode %d not set: not attached", __func__, int(on));
        else if (status != dr::kIOReturnSuccess)
            logger().error("%s battery-pack mode %d failed %#x", __func__, int(on), status);
    }
    void authStateDecided(CAcpPortOvrinIDBus &port) override {
        static const bool internal = platform::devicefacts::stringAnswer("ReleaseType") == "Internal";
        if (!internal) return;
        const Value serial = dr::IORegistryEntryCreateCFProperty(port.m_ioService, dr::kAccMgrAccessorySerialNumberKey);
        Value info = Value::dictionary();
        info.set(kACPAccessoryStatusResultKey, port.m_authState == acp9PinAuthStatePass);
        info.set(kACPAccessoryStatusSerialKey, serial.asString() ? *serial.asString() : "Serial number not available.");
        info.set(kACPAccessoryStatusTypeKey, kACPAccessoryStatusTypeCoprocessor);
        platform::notify::DistributedCenter::defaultCenter().post(kACPAccessoryStatusNotification, info);
    }
    void setUSBConnectState(uint8_t state) override {
        if (auto server = server_.lock(); server && server->acp9PinUSBConnState() != state)
            server->setAcp9PinUSBConnState(state);
    }
    bool isInternalBuild() override {
        auto server = server_.lock();
        return server && server->isInternalBuild();
    }

  private:
    std::weak_ptr<ACPTransportServer> server_;
};

// The accessory port with that number and its accessory manager (new
// handles), or nothing.
std::pair<dr::io_service_t, dr::io_service_t> accessoryPortAndManager(int32_t portNumber) {
    Value matching = dr::IOServiceMatching(dr::kAccessoryPortClass);
    matching.set(dr::kAccPortServicePortNumberKey, int64_t{portNumber});
    dr::io_service_t port = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
    if (!port) return {};
    dr::io_registry_entry_t parent = dr::IO_OBJECT_NULL;
    if (dr::IORegistryEntryGetParentEntry(port, dr::kIOServicePlane, &parent) == dr::kIOReturnSuccess &&
        !dr::IOObjectConformsTo(parent, dr::kAccessoryManagerClass)) {
        dr::IOObjectRelease(parent);
        parent = dr::IO_OBJECT_NULL;
    }
    return {port, parent};
}

}  // namespace

void ACPTransportServer::createOvrinIDBusRoots() {
    std::lock_guard lock(busMutex_);
    if (!busHost_) busHost_ = std::make_shared<ACPOvrinIDBusHost>(weak_from_this());
    retire(q31Data_);
    retire(conData_);
    dr::io_service_t connector = ACPCopyAccessoryManagerForPrimaryPort(1);
    if (connector && platform::devicefacts::boolAnswer("DeviceSupports9Pin").value_or(false)) {
        q31Data_ = std::make_unique<AcpOIDBStaticData>();
        q31Data_->connector = AcpOIDBConnector::Q31;
        dr::IOObjectRetain(connector);
        q31Data_->rootService = connector;
        if (!CAcpPortOvrinIDBus::CreateOvrinIDBusPort(busHost_, q31Data_.get())) {
            logger().fault("the Q31 root could not be made");
            std::abort();
        }
    }
    // The CON connector is the device's own when no Q31 root took it: its
    // accessory manager is what the masks and power of a decision reach.
    conData_ = std::make_unique<AcpOIDBStaticData>();
    conData_->connector = AcpOIDBConnector::CON;
    if (connector && !q31Data_) {
        dr::IOObjectRetain(connector);
        conData_->rootService = connector;
    }
    if (!CAcpPortOvrinIDBus::CreateOvrinIDBusPort(busHost_, conData_.get())) {
        logger().fault("the CON root could not be made");
        std::abort();
    }
    for (AcpOIDBStaticData *record : {q31Data_.get(), conData_.get()}) {
        if (!record) continue;
        record->q31Record = q31Data_.get();
        record->conRecord = conData_.get();
    }
    if (connector) dr::IOObjectRelease(connector);
}

void ACPTransportServer::enableOvrinIDBusManagerNotifications() {
    std::lock_guard lock(busMutex_);
    // One tree follows the connector's managers: Q31 when it exists.
    AcpOIDBStaticData *data = q31Data_ ? q31Data_.get() : conData_.get();
    if (data && data->root && data->rootService && !data->root->EnableIOAccMgrMatchNotifications())
        logger().error("%s the accessory managers cannot be followed", __func__);
    // Each root follows the app-protocol interfaces below its connector,
    // once its tree has its ports.
    for (AcpOIDBStaticData *record : {q31Data_.get(), conData_.get()})
        if (record && record->root && !record->root->EnableEAServiceNotifications())
            logger().error("%s the app-protocol interfaces cannot be followed", __func__);
}

void ACPTransportServer::enableOvrinIDBusAuthentication() {
    {
        std::lock_guard lock(busMutex_);
        if (!conData_ || !conData_->root) return;
        if (!conData_->root->EnableAuthCPServiceNotifications())
            logger().error("%s the coprocessors cannot be followed", __func__);
    }
    SetTransportPortPower(true, kACPAccPowerOn);
}

void ACPTransportServer::deleteOvrinIDBusRoots() {
    std::lock_guard lock(busMutex_);
    for (auto *data : {&q31Data_, &conData_}) {
        if (!*data) continue;
        if ((*data)->root) CAcpPortOvrinIDBus::DeleteOvrinIDBusPort((*data)->root);
        if ((*data)->rootService) dr::IOObjectRelease((*data)->rootService);
        (*data)->rootService = dr::IO_OBJECT_NULL;
        retire(*data);
    }
}

bool ACPTransportServer::hasOvrinIDBusRoot(bool con) const {
    std::lock_guard lock(busMutex_);
    const auto &data = con ? conData_ : q31Data_;
    return data && data->root;
}

int32_t ACPTransportServer::SetTransportPortPower(bool con, int32_t mode) {
    dr::io_service_t service = dr::IO_OBJECT_NULL;
    {
        std::lock_guard lock(busMutex_);
        const auto &data = con ? conData_ : q31Data_;
        if (!data || !data->root) return 0;
        std::lock_guard tree(data->treeLock);
        if (data->root->m_ioAccMgrPrimaryPortID != 256) return 0;
        service = data->root->m_ioService;
        dr::IOObjectRetain(service);
    }
    const int32_t status = EnableAccessoryPowerForPortService(service, mode);
    dr::IOObjectRelease(service);
    return status;
}

void ACPTransportServer::AuthStateUpdateByPortID(int portType, int32_t newState,
                                                 const std::optional<AcpAuthCertCapsInt> &caps) {
    // The bus port ID of the wired port types; a lock-out of a registry
    // port names none.
    int32_t busPortID = 0;
    if (portType == kAcpPortTypeSerial || (portType == kAcpPortTypeDevRegManager256 && newState == 2)) busPortID = 1;
    if (portType == kAcpPortTypeUSB) busPortID = 2;
    std::lock_guard lock(busMutex_);
    const auto &data = portType == kAcpPortTypeDevRegManager256 ? conData_ : q31Data_;
    if (!data || !data->root) return;
    if (busPortID != 1 && busPortID != 2) {
        ACPTSyslogAtLevel(1, "%s unrecognized port ID %d\n", __func__, busPortID);
        return;
    }
    auto [port, manager] = accessoryPortAndManager(busPortID);
    if (!port) return;
    data->root->AuthStateUpdateForManager(manager, newState, caps);
    if (manager) dr::IOObjectRelease(manager);
    dr::IOObjectRelease(port);
}

CAcpPortOvrinIDBus::AuthSnapshot ACPTransportServer::GetAuthStateByPortInstance(int32_t portNumber) {
    CAcpPortOvrinIDBus::AuthSnapshot out;
    auto [port, manager] = accessoryPortAndManager(portNumber);
    if (port) dr::IOObjectRelease(port);
    if (!manager) return out;
    dr::io_service_t top = CAcpPortOvrinIDBus::TopAccessoryManager(manager);
    const dr::io_service_t chainTop = top ? top : manager;
    const Value id = dr::IORegistryEntryCreateCFProperty(manager, dr::kAccMgrDigitalIDKey);
    const platform::Bytes *bytes = id.asData();
    const bool bulkData = bytes && bytes->size() == 3 && ((*bytes)[2] & 1);
    {
        std::lock_guard lock(busMutex_);
        for (const auto *data : {&q31Data_, &conData_}) {
            if (!*data || !(*data)->root || !bulkData) continue;
            CAcpPortOvrinIDBus *root = (*data)->root;
            std::lock_guard tree((*data)->treeLock);
            if (!root->m_ioService || !dr::IOObjectIsEqualTo(root->m_ioService, chainTop)) continue;
            if (CAcpPortOvrinIDBus *p = root->FindPortByService(manager)) out = p->GetAuthState();
            break;
        }
    }
    if (top) dr::IOObjectRelease(top);
    dr::IOObjectRelease(manager);
    return out;
}

std::optional<bool> ACPTransportServer::hasQ31To30PinAdapter() {
    std::lock_guard lock(busMutex_);
    if (!q31Data_ || !q31Data_->root) return std::nullopt;
    return q31Data_->root->HasQ31To30PinAdapter();
}

}  // namespace accessory
