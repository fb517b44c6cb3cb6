// App-protocol interfaces of accessories on the wired bus: each interface
// the registry publishes below a connector is recorded on the bus port
// that carries its accessory, starts the serial data path of that port's
// manager, and is announced to accylinkd once the accessory's upstream
// port has passed ("EAProtocolTransportNotification"), so accylinkd makes
// the accessory's app-protocol port. A pass runs the publish handling
// again over the interfaces already there.

#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/devreg/ea_interface.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::Value;

namespace {

std::optional<uint64_t> entryIDOf(dr::io_registry_entry_t entry) {
    uint64_t id = 0;
    if (!entry || dr::IORegistryEntryGetRegistryEntryID(entry, &id) != dr::kIOReturnSuccess) return std::nullopt;
    return id;
}

// The two 30-pin adapters, by their whole model number.
bool isQ31To30PinAdapterModel(const std::string &model) { return model == "B9327" || model == "B9335"; }

}  // namespace

void CAcpPortOvrinIDBus::EAServiceStateUpdate(uint64_t deviceID, uint64_t entryID, uint64_t upstreamID,
                                              bool connected) {
    if (deviceID == 0 && entryID == 0) {
        ACPTSyslogError("%s no device ID and no registry ID: nothing sent\n", __func__);
        return;
    }
    auto link = AcpTransportCopyHost();
    if (!link) return;
    Value m = Value::dictionary();
    m.set("requestType", kEAProtocolTransportNotification);
    m.set("EAProtocolTransportConnectedState", connected);
    m.set("EAProtocolTransportRegistryID", entryID);
    m.set("EAProtocolTransportUpstreamRegistryID", upstreamID);
    link->sendMessageToAccylinkd(m);
}

bool CAcpPortOvrinIDBus::EnableEAServiceNotifications() {
    AcpOIDBStaticData *data = m_pStaticData;
    auto changed = [](CAcpPortOvrinIDBus &root, dr::io_iterator_t iterator, bool publish) {
        if (publish)
            root.eaServicesPublished(iterator);
        else
            root.eaServicesTerminated(iterator);
    };
    return followServices(__func__, "app-protocol interface", dr::kIOPublishNotification, dr::kEAInterfaceClass,
                          changed, &data->eaPublishIterator, &data->eaTerminateIterator);
}

void CAcpPortOvrinIDBus::EAServiceAccDetect() {
    std::lock_guard lock(m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *r = root();
    if (!r) return;
    dr::io_iterator_t iterator = dr::IO_OBJECT_NULL;
    const dr::IOReturn status = dr::IOServiceGetMatchingServices(
        dr::kIOMasterPortDefault, dr::IOServiceMatching(dr::kEAInterfaceClass), &iterator);
    if (status != dr::kIOReturnSuccess) {
        ACPTSyslogError("%s app-protocol interfaces cannot be listed: %08X\n", __func__, unsigned(status));
        return;
    }
    r->eaServicesPublished(iterator);
    dr::IOObjectRelease(iterator);
}

void CAcpPortOvrinIDBus::eaServicesPublished(dr::io_iterator_t iterator) {
    // The connector's manager; a root attached by hand stands for it.
    const dr::io_service_t connector = m_pStaticData->rootService ? m_pStaticData->rootService : m_ioService;
    while (dr::io_service_t service = dr::IOIteratorNext(iterator)) {
        dr::io_service_t top = TopAccessoryManager(service);
        const bool ours = sameService(top, connector);
        if (top) dr::IOObjectRelease(top);
        dr::io_registry_entry_t parent = dr::IO_OBJECT_NULL;
        dr::IORegistryEntryGetParentEntry(service, dr::kIOServicePlane, &parent);
        const std::optional<uint64_t> E = entryIDOf(service), D = entryIDOf(parent);
        if (parent) dr::IOObjectRelease(parent);
        dr::io_service_t upstream = dr::IO_OBJECT_NULL;
        if (!ours) {
            ACPTSyslogAtLevel(1, "%s interface ignored: not below this connector\n", __func__);
        } else if (!E || !D) {
            ACPTSyslogError("%s interface unreadable\n", __func__);
        } else if (findIn([d = *D](const CAcpPortOvrinIDBus &p) { return p.m_eaDeviceID == d; }, 0)) {
            ACPTSyslogAtLevel(1, "%s pOIDBPort != NULL!, nothing is happening\n", __func__);
        } else if ((upstream = IOAccMgrGetUpstreamService(service)) != dr::IO_OBJECT_NULL) {
            const uint64_t R = entryIDOf(upstream).value_or(0);
            CAcpPortOvrinIDBus *up = FindPortByService(upstream);
            CAcpPortOvrinIDBus *target = nullptr;
            if (up) {
                target = up->findIn([](const CAcpPortOvrinIDBus &p) { return p.m_eaDeviceID == 0; },
                                    kFindSkipStart | kFindChildrenOnly);
                if (!target) target = up;
            }
            if (up && target && *E != 0) {
                const bool passed = up->m_authState == acp9PinAuthStatePass;
                if (target->m_bIsRoot) {
                    if (passed) {
                        target->m_eaDeviceID = kOIDBRootEADeviceID;
                        target->m_eaFunctGrpDevID = 0;
                        target->m_eaUpstreamRegistryID = 0;
                        EAServiceStateUpdate(*D, *E, R, true);
                    }
                } else {
                    if (passed) {
                        target->m_eaDeviceID = *D;
                        target->m_eaFunctGrpDevID = *E;
                        target->m_eaUpstreamRegistryID = R;
                    }
                    const Value model = dr::IORegistryEntryCreateCFProperty(service, dr::kEAInterfaceModelNumberKey);
                    const std::string modelNumber = model.asString() ? *model.asString() : std::string();
                    if (isQ31To30PinAdapterModel(modelNumber)) target->m_bIsQ31To30PinAdapter = true;
                    host_->startSerialPortsForInterface(target->m_ioAccMgrPrimaryPortID,
                                                        target->m_bIsQ31To30PinAdapter, modelNumber);
                    if (passed) EAServiceStateUpdate(*D, *E, R, true);
                }
            }
            dr::IOObjectRelease(upstream);
        }
        dr::IOObjectRelease(service);
    }
}

void CAcpPortOvrinIDBus::eaServicesTerminated(dr::io_iterator_t iterator) {
    while (dr::io_service_t service = dr::IOIteratorNext(iterator)) {
        const std::optional<uint64_t> E = entryIDOf(service);
        dr::IOObjectRelease(service);
        if (!E) continue;
        CAcpPortOvrinIDBus *port =
            *E ? findIn([e = *E](const CAcpPortOvrinIDBus &p) { return p.m_eaFunctGrpDevID == e; }, 0) : nullptr;
        if (port) {
            EAServiceStateUpdate(port->m_eaDeviceID, port->m_eaFunctGrpDevID, port->m_eaUpstreamRegistryID, false);
        } else {
            EAServiceStateUpdate(0, *E, 0, false);
            port = this;
        }
        port->m_eaDeviceID = 0;
        port->m_eaFunctGrpDevID = 0;
        port->m_eaUpstreamRegistryID = 0;
    }
}

}  // namespace accessory
