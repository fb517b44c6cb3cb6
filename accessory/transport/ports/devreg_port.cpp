#include "accessory/transport/ports/devreg_port.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/notify/named.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;
using platform::dispatch::Queue;

namespace {

const platform::log::Handle &logger() { return ACPTLog("DevRegPort"); }

std::mutex gServerMutex;
DevRegPortServer gServer;

DevRegPortServer server() {
    std::lock_guard lock(gServerMutex);
    return gServer;
}

std::shared_ptr<Queue> mainQueue() {
    auto s = server();
    return s.mainQueue ? s.mainQueue : Queue::main();
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int64_t intProperty(dr::io_service_t service, const char *key) {
    return dr::IORegistryEntryCreateCFProperty(service, key).intValue(-1);
}

bool inRange(int32_t n) { return n >= 6 && n <= 21; }

// On the main queue: the departure, unless a resistor ID cancelled it.
void DelayedTransportLeft(CAcpPortDevReg *port) {
    if (port->m_detachTime == 0) return;
    port->m_detachTime = 0;
    auto host = AcpTransportCopyHost();
    if (host && host->isAccylinkdAvailable() && port->m_bACP2) {
        Value m = Value::dictionary();
        m.set("portID", port->portID());
        m.set("requestType", "transportLeft");
        host->sendMessageToAccylinkd(m);
    }
    ResetProtocolDetection(port);
}

void UpdatePortProperty(CAcpPortDevReg *port, dr::io_service_t service) {
    const int64_t portNumber = intProperty(service, dr::kAccPortDevicePortKey);
    const int64_t managerNumber = intProperty(service, dr::kAccPortManagerPrimaryPortKey);
    const int64_t transport = intProperty(service, dr::kAccPortTransportTypeKey);
    if (!dr::IOObjectIsEqualTo(service, port->service())) logger().error("service mismatch!");
    if (portNumber != port->m_portNumber) {
        logger().error("Unexpeced port number Change! %d -> %d (manager %d -> %d, transport %d)", port->m_portNumber,
                       portNumber, port->m_portManagerNumber, managerNumber, transport);
    } else if (managerNumber != port->m_portManagerNumber) {
        // The port's numbers name it to accylinkd for its whole life: the
        // change is logged, not taken.
        logger().notice("Port manager number changed %d -> %d", port->m_portManagerNumber, managerNumber);
    }
}

// Runs work on the main queue while the port lives.
void onMain(const std::shared_ptr<std::atomic<bool>> &alive, std::chrono::nanoseconds delay,
            std::function<void()> work) {
    auto block = [alive, work = std::move(work)] {
        if (*alive) work();
    };
    if (delay.count() > 0) mainQueue()->after(delay, block);
    else
        mainQueue()->async(block);
}

// The first matching service that is a serial line (has a node): the
// wired bus's byte stream is an accessory port without one (a new handle, or 0).
dr::io_service_t serialLineService(const Value &matching) {
    dr::io_iterator_t it = dr::IO_OBJECT_NULL;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, matching, &it) != dr::kIOReturnSuccess)
        return dr::IO_OBJECT_NULL;
    dr::io_service_t found = dr::IO_OBJECT_NULL;
    while (dr::io_service_t s = dr::IOIteratorNext(it)) {
        if (!found && dr::IORegistryEntryCreateCFProperty(s, dr::kAccPortSerialNodeKey).asString()) found = s;
        else
            dr::IOObjectRelease(s);
    }
    dr::IOObjectRelease(it);
    return found;
}

}  // namespace

void DevRegPortsConfigure(DevRegPortServer s) {
    std::lock_guard lock(gServerMutex);
    gServer = std::move(s);
}

CAcpPortDevReg::CAcpPortDevReg(int32_t portNumber, int32_t managerNumber) : AcpTransport(portNumber, managerNumber) {
    m_bStarted = false;
    Value matching = dr::IOServiceMatching(dr::kAccessoryPortClass);
    Value property = Value::dictionary();
    property.set(dr::kAccPortDevicePortKey, int64_t{portNumber});
    matching.set(dr::kIOPropertyMatchKey, property);
    m_service = serialLineService(matching);
    if (m_service) m_io = dr::AccessoryPortIO::open(m_service);
    if (m_io) {
        m_transportConnection = 1;
        auto alive = m_alive;
        m_io->startReceiving(mainQueue(), [this, alive](const uint8_t *buffer) {
            if (*alive) PortReceiveBuffer(buffer, this);
        });
        m_notificationPort = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    }
    if (m_notificationPort) {
        dr::IONotificationPortSetDispatchQueue(m_notificationPort, mainQueue());
        auto alive = m_alive;
        const dr::IOReturn r = dr::IOServiceAddInterestNotification(
            m_notificationPort, m_service, dr::kIOGeneralInterest,
            [this, alive](dr::io_service_t service, uint32_t message, intptr_t) {
                if (!*alive) return;
                Value argument;
                if (message == dr::kAccPortMessageRoleSwitch)
                    argument = dr::IORegistryEntryCreateCFProperty(service, dr::kAccPortRoleSwitchArgumentKey);
                PortNotifyEvent(this, service, message, argument.isNull() ? nullptr : &argument);
            },
            &m_interest);
        m_created = r == dr::kIOReturnSuccess;
    }
    if (!m_created)
        logger().error("ERROR - %s:%s - %d could not create port 0x%x:0x%x", ACPTFileName(__FILE__), "CAcpPortDevReg",
                       __LINE__, portNumber, managerNumber);
}

CAcpPortDevReg::~CAcpPortDevReg() {
    leavePortList();
    *m_alive = false;
    if (m_io) m_io->stopReceiving();
    if (m_interest) dr::IOObjectRelease(m_interest);
    if (m_notificationPort) dr::IONotificationPortDestroy(m_notificationPort);
    m_io.reset();
    if (m_service) dr::IOObjectRelease(m_service);
}

bool CAcpPortDevReg::IsTransientPort() const { return inRange(m_portNumber) || inRange(m_portManagerNumber); }

int CAcpPortDevReg::GetPortType() const {
    if (m_portNumber == 2) return kAcpPortTypeUSB;
    if (m_portManagerNumber == kAcpDevRegManager256) return kAcpPortTypeDevRegManager256;
    return kAcpPortTypeSerial;
}

int32_t CAcpPortDevReg::PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone, const Value &) {
    if (m_transportConnection == 0 || !m_bStarted || !m_io) return 6;
    if (!bytes) return 22;
    return static_cast<int32_t>(m_io->transmit(bytes, length, waitSendDone));
}

void PortReceiveBuffer(const uint8_t *buffer, CAcpPortDevReg *port) {
    if (!buffer || !port) return;
    uint16_t count = 0;
    std::memcpy(&count, buffer, sizeof count);
    if (count == 0 || IsPortLockedOut(port)) return;
    std::vector<uint8_t> copy(buffer + sizeof count, buffer + sizeof count + count);
    PortReceiveData(port, copy.data(), copy.size(), kAcpDevRegFrameTimeoutMs);
}

void PortNotifyEvent(CAcpPortDevReg *port, dr::io_service_t service, uint32_t message, const Value *argument) {
    if (!port) return;
    auto alive = port->m_alive;
    if (message == dr::kIOMessageServiceIsTerminated) {
        logger().notice("Port 0x%x:0x%x service terminated", port->m_portNumber, port->m_portManagerNumber);
        DetachPort(port);
    } else if (message == 0xE0000130) {
        UpdatePortProperty(port, service);
    } else if ((message >= dr::kAccPortMessageResistorID && message <= dr::kAccPortMessageResistorID + 15) ||
               (message == dr::kAccPortMessageNoAccessory && server().acpdAvailability &&
                server().acpdAvailability() != 0)) {
        onMain(alive, {}, [port] { port->m_detachTime = 0; });
    } else if (message == dr::kAccPortMessageDetach) {
        std::chrono::nanoseconds delay{1};
        if (port->m_detachTime == 0) {
            port->m_detachTime = nowSeconds();
            delay = server().detachDebounce;
        }
        onMain(alive, delay, [port] { DelayedTransportLeft(port); });
    } else if (message == dr::kAccPortMessageRoleSwitch) {
        // The argument is read only when it holds the six bytes it is made of.
        const platform::Bytes *a = argument ? argument->asData() : nullptr;
        if (!a || a->size() != 6 || port->m_portNumber != 2) return;
        uint16_t role = 0, state = 0;
        std::memcpy(&role, a->data() + 2, 2);
        std::memcpy(&state, a->data() + 4, 2);
        if (state != 0 || role != 1) return;
        auto s = server();
        const bool allowed = s.inCarDisplayAllowed
                                 ? s.inCarDisplayAllowed()
                                 : platform::managedconfig::effectiveBoolValueForSetting(kACPInCarDisplayAllowedSetting)
                                       .value_or(true);
        if (!allowed) return;
        if (s.postPlenarUSBSwitch) s.postPlenarUSBSwitch();
        else
            platform::notify::post(kACPPlenarUSBSwitchNotification);
    }
}

void PortNotifyEvent(CAcpPortDevReg *port, int eventType, int event) {
    if (!port) return;
    uint32_t message = 0;
    if (eventType == 128) message = dr::kAccPortMessageResistorID + static_cast<uint32_t>(event);
    else if (eventType == 8)
        message = dr::kAccPortMessageDetach;
    else {
        logger().error("%s:%s - %d Can't process eventType=%d event=%d", ACPTFileName(__FILE__), __func__, __LINE__,
                       eventType, event);
        return;
    }
    auto s = server();
    PortNotifyEvent(port, s.portManagerService ? s.portManagerService(port) : dr::io_service_t{0}, message, nullptr);
}

void StartPort(CAcpPortDevReg *port, bool isAdapter) {
    logger().notice("StartPort (%d/%d)", port->m_portNumber, port->m_portManagerNumber);
    if (!port->m_bStarted.exchange(true)) {
        PortReceiveData(port, nullptr, 0, kAcpDevRegFrameTimeoutMs);
        if (auto power = server().setPortManagerPower) power(port, 3);
    }
    if (isAdapter)
        if (auto host = AcpTransportCopyHost()) host->setHasAdaptor(true);
}

void DetachPort(CAcpPortDevReg *port) {
    // Only the first detach deletes the port: a second would delete it twice.
    if (port->m_detaching.exchange(true)) return;
    auto s = server();
    if (s.detachDevRegPort) s.detachDevRegPort(port);
    mainQueue()->after(s.deleteDelay, [port] { delete port; });
}

void ForEachDevRegPortWithManager(int32_t managerNumber, const std::function<void(CAcpPortDevReg &, bool &)> &closure) {
    bool more = true;
    ForEachListedPort([&](AcpTransport &p) {
        if (!more || p.m_portManagerNumber != managerNumber) return;
        if (auto *d = dynamic_cast<CAcpPortDevReg *>(&p)) closure(*d, more);
    });
}

CAcpPortDevReg *FindDevRegPortByPortNumber(int32_t portNumber) {
    CAcpPortDevReg *found = nullptr;
    ForEachListedPort([&](AcpTransport &p) {
        if (!found && p.m_portNumber == portNumber) found = dynamic_cast<CAcpPortDevReg *>(&p);
    });
    return found;
}

CAcpPortDevReg *FindDevRegPortByManager(int32_t managerNumber) {
    AcpTransport *first = nullptr;
    ForEachListedPort([&](AcpTransport &p) {
        if (!first && p.m_portManagerNumber == managerNumber) first = &p;
    });
    return first ? dynamic_cast<CAcpPortDevReg *>(first) : nullptr;
}

}  // namespace accessory
