// Serial accessory ports: one per serial line the registry publishes
// (an accessory port with a node), made on the main run loop and started
// at once unless it waits for the wired bus's authentication. The bus's
// own byte stream is an accessory port too, but has no node: it belongs
// to the bus (ovrin_id_bus_transport.cpp) and is no serial line.

#include <chrono>

#include "accessory/transport/ports/devreg_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/prefs/duration.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;
using platform::dispatch::Queue;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Server"); }

std::optional<int32_t> numberProperty(dr::io_service_t service, const char *key) {
    const Value v = dr::IORegistryEntryCreateCFProperty(service, key);
    if (!v.isInt() && !v.isUInt()) return std::nullopt;
    return static_cast<int32_t>(v.intValue(0));
}

}  // namespace

void ACPTransportServer::configureDevRegPorts() {
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    DevRegPortServer s;
    s.mainQueue = Queue::main();
    // Settings of "com.ovrin.accycarrierd" in milliseconds; the defaults unless set.
    auto milliseconds = [](const char *key, std::chrono::milliseconds fallback) {
        return platform::prefs::copyMillisecondsValue(kACPTransportPreferencesDomain, key, fallback,
                                                      std::chrono::minutes(1));
    };
    s.detachDebounce = milliseconds("AccPortDetachDebounce", s.detachDebounce);
    s.deleteDelay = milliseconds("AccPortDeleteDelay", s.deleteDelay);
    s.setPortManagerPower = [weak](const AcpTransport *port, int32_t mode) {
        if (auto self = weak.lock()) self->SetPortManagerPower(port, mode);
    };
    s.detachDevRegPort = [weak](CAcpPortDevReg *port) {
        if (auto self = weak.lock()) self->detachDevRegPort(port);
    };
    s.portManagerService = [weak](const AcpTransport *port) -> dr::io_service_t {
        auto self = weak.lock();
        auto manager = self ? self->acpPortManagerForDevPort(port) : nullptr;
        return manager ? manager->service() : dr::io_service_t{0};
    };
    s.acpdAvailability = [weak]() -> uint64_t {
        auto self = weak.lock();
        return self ? self->notifyState(kAcpdAvailabilityNotification) : 0;
    };
    DevRegPortsConfigure(std::move(s));
}

void ACPTransportServer::_listenForAccessoryPortChanges() {
    if (!ioaccessoryNotifyPort_ || ioaccessoryPortAddedIterator_) return;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    const dr::IOReturn status = dr::IOServiceAddMatchingNotification(
        ioaccessoryNotifyPort_, dr::kIOPublishNotification, dr::IOServiceMatching(dr::kAccessoryPortClass),
        [weak](dr::io_iterator_t iterator) {
            if (auto self = weak.lock()) {
                self->accessoryManagerPortAdded(iterator);
            } else {
                while (dr::io_service_t s = dr::IOIteratorNext(iterator)) dr::IOObjectRelease(s);
            }
        },
        &ioaccessoryPortAddedIterator_);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceAddMatchingNotification failed 0x%x", ACPTFileName(__FILE__),
                       __func__, __LINE__, status);
        return;
    }
    accessoryManagerPortAdded(ioaccessoryPortAddedIterator_);
}

void ACPTransportServer::accessoryManagerPortAdded(dr::io_iterator_t iterator) {
    while (dr::io_service_t service = dr::IOIteratorNext(iterator)) {
        if (!isShuttingDown()) accessoryPortPublished(service);
        dr::IOObjectRelease(service);
    }
}

void ACPTransportServer::accessoryPortPublished(dr::io_service_t service) {
    // A byte stream without a node is the wired bus's, not a serial line.
    if (!dr::IORegistryEntryCreateCFProperty(service, dr::kAccPortSerialNodeKey).asString()) return;
    updatePortManagers();
    const auto portNumber = numberProperty(service, dr::kAccPortDevicePortKey);
    const auto managerNumber = numberProperty(service, dr::kAccPortManagerPrimaryPortKey);
    if (!portNumber || !managerNumber) return;

    if (CAcpPortDevReg *old = FindDevRegPortByPortNumber(*portNumber)) {
        DetachPort(old);
        if (CAcpPortDevReg *still = FindDevRegPortByPortNumber(*portNumber)) {
            logger().error("%s WARNING: after ProcessTermiante, transport still found!!! (%d/%d) service=%04X",
                           __func__, *portNumber, *managerNumber, service);
            if (!still->IsTransientPort()) SetPortManagerPower(still, kACPAccPowerOn);
        }
        return;
    }

    std::shared_ptr<ACPTransportManager> manager;
    {
        std::lock_guard lock(managersMutex_);
        auto it = acpPortManagers_.find(*managerNumber);
        if (it != acpPortManagers_.end()) manager = it->second;
    }
    if (!manager) {
        logger().error("%s:%d NULL acpPortManager! portNumber=%d portManagerNumber=%d transport=%hhx", __func__,
                       __LINE__, *portNumber, *managerNumber,
                       numberProperty(service, dr::kAccPortTransportTypeKey).value_or(0));
        return;
    }

    auto *port = new CAcpPortDevReg(*portNumber, *managerNumber);
    if (!port->created()) {
        detachDevRegPort(port);
        delete port;
        return;
    }
    AddPortToList(port);
    if (port->GetPortType() == kAcpPortTypeSerial) {
        const int32_t id = manager->accResistorID();
        if (id >= 0 && id < 16) PortNotifyEvent(port, 128, id);
    }
    const CAcpPortDevReg *first = FindDevRegPortByManager(*managerNumber);
    if (*managerNumber < 6 || (first && first->m_bStarted) || *managerNumber == kAcpDevRegManager256) {
        SetPortManagerPower(port, kACPAccPowerOn);
        StartPort(port, false);
    }
}

}  // namespace accessory
