// The wired bus's byte-stream transport: a downstream port whose upstream
// accessory offers bulk data opens the bus's accessory port and carries
// bytes between it and the base class's receive path.

#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;

namespace {

int64_t numberOf(dr::io_service_t s, const char *key) {
    return dr::IORegistryEntryCreateCFProperty(s, key).intValue(-1);
}

// The bus's accessory port: below the port's own accessory manager when
// one is, else the first the registry has (a new handle, or 0).
dr::io_service_t findDataTransportService(dr::io_service_t manager) {
    Value matching = dr::IOServiceMatching(dr::kAccessoryPortClass);
    matching.set(dr::kAccPortServicePortNumberKey, int64_t{kOIDBDataTransportPortNumber});
    dr::io_iterator_t it = dr::IO_OBJECT_NULL;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, matching, &it) != dr::kIOReturnSuccess)
        return dr::IO_OBJECT_NULL;
    dr::io_service_t first = dr::IO_OBJECT_NULL, below = dr::IO_OBJECT_NULL;
    while (dr::io_service_t s = dr::IOIteratorNext(it)) {
        // A serial line is a port of its own, never the bus's stream.
        if (dr::IORegistryEntryCreateCFProperty(s, dr::kAccPortSerialNodeKey).asString()) {
            dr::IOObjectRelease(s);
            continue;
        }
        dr::io_registry_entry_t parent = dr::IO_OBJECT_NULL;
        const bool mine = !below && manager &&
                          dr::IORegistryEntryGetParentEntry(s, dr::kIOServicePlane, &parent) == dr::kIOReturnSuccess &&
                          dr::IOObjectIsEqualTo(parent, manager);
        if (parent) dr::IOObjectRelease(parent);
        if (mine) {
            below = s;
        } else if (!first) {
            first = s;
        } else {
            dr::IOObjectRelease(s);
        }
    }
    dr::IOObjectRelease(it);
    if (below) {
        if (first) dr::IOObjectRelease(first);
        return below;
    }
    return first;
}

// What arrives on a tree's transports, on its main queue.
void receive(AcpOIDBStaticData *data, uint64_t reference, const platform::Bytes &bytes) {
    if (bytes.empty()) return;
    CAcpPortOvrinIDBus *port = nullptr;
    {
        std::lock_guard lock(data->treeLock);
        if (data->root)
            port = data->root->FindPortInTree([reference](const CAcpPortOvrinIDBus &p) {
                return p.m_transportConnection && p.portID() == reference;
            });
        if (!port || IsPortLockedOut(port)) return;
    }
    // Ports leave only on this queue: the port outlives the call. The
    // receive path takes the port-list lock, which comes before the tree's.
    PortReceiveData(port, bytes.data(), bytes.size(), kOIDBReceiveFramingTimeoutMs);
}

}  // namespace

bool CAcpPortOvrinIDBus::OpenDataTransport() {
    std::lock_guard lock(m_pStaticData->treeLock);
    if (m_bTransportReady) return true;
    AcpOIDBStaticData *data = m_pStaticData;
    dr::io_service_t service = findDataTransportService(m_ioService);
    dr::IOReturn status = dr::kIOReturnNotFound;
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    if (service && numberOf(service, dr::kAccPortServiceTransportTypeKey) != kOIDBDataTransportType)
        status = dr::kIOReturnUnsupported;
    else if (service && data->notifyPort)
        status = dr::IOServiceOpen(service, dr::kAccPortServiceUserClientType, &connect);
    if (status == dr::kIOReturnSuccess) {
        dr::IONotificationPortSetAsyncHandler(
            data->notifyPort, [data](uint64_t reference, uint32_t type, const std::vector<uint64_t> &,
                                     const platform::Bytes &bytes) {
                if (type == dr::kAccPortServiceReceiveMessage) receive(data, reference, bytes);
            });
        status = dr::IOConnectSetNotificationPort(connect, dr::kAccPortServiceReceiveMessage, data->notifyPort,
                                                  portID());
    }
    if (status != dr::kIOReturnSuccess) {
        ACPTSyslogError("%s Transport init fail kernStatus:%02X, ioConnect:%02X, pRunLoopSrc:%hhx\n", __func__,
                 unsigned(status), unsigned(connect), 0);
        if (connect) dr::IOServiceClose(connect);
        if (service) dr::IOObjectRelease(service);
        return false;
    }
    m_ioAccPortService = service;
    m_transportConnection = connect;
    m_transmitConnection = connect;
    m_bTransportReady = true;
    // Listed, so that accylinkd's bytes for it are taken; later, as the
    // port-list lock comes before the tree's.
    auto queue = data->mainQueue ? data->mainQueue : platform::dispatch::Queue::main();
    queue->async([data, id = portID()] {
        CAcpPortOvrinIDBus *port = nullptr;
        {
            std::lock_guard treeLock(data->treeLock);
            if (data->root)
                port = data->root->FindPortInTree([id](const CAcpPortOvrinIDBus &p) {
                    return p.m_transportConnection && p.portID() == id;
                });
        }
        // Ports leave only on this queue.
        if (port) AddPortToList(port);
    });
    return true;
}

void CAcpPortOvrinIDBus::CloseDataTransport() {
    std::lock_guard lock(m_pStaticData->treeLock);
    m_transmitConnection = 0;
    if (m_transportConnection) dr::IOServiceClose(m_transportConnection);
    m_transportConnection = 0;
    if (m_ioAccPortService) dr::IOObjectRelease(m_ioAccPortService);
    m_ioAccPortService = dr::IO_OBJECT_NULL;
    m_bTransportReady = false;
}

int32_t CAcpPortOvrinIDBus::PortTransmitData(const uint8_t *bytes, size_t length, bool, const Value &) {
    if (!bytes || length == 0 || IsPortLockedOut(this)) return kOIDBTransmitRefused;
    // A connection closed meanwhile answers an error: handles are not reused.
    const dr::io_connect_t connect = m_transmitConnection.load();
    if (!connect) return kOIDBTransmitRefused;
    // The write is done when the call returns, whatever waitSendDone asks.
    return dr::IOConnectCallStructMethod(connect, dr::kAccPortServiceTransmitSelector, bytes, length, nullptr,
                                         nullptr);
}

}  // namespace accessory
