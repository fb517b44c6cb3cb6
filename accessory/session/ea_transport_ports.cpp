#include "accessory/session/ea_transport_ports.h"

#include <memory>
#include <string>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_impl.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/ea_interface.h"

namespace accessory {
namespace {

using platform::Value;
using platform::log::Level;
namespace devreg = platform::devreg;

std::string stringProperty(devreg::io_service_t service, const char *key) {
    const Value v = devreg::IORegistryEntryCreateCFProperty(service, key);
    const std::string *s = v.asString();
    return s ? *s : std::string();
}

}  // namespace

bool Acp2AttachEAProtocolTransport(uint64_t upstreamID) {
    const bool debug = Acp2Platform::GetInstance().ACPLoggingEnabled();
    const devreg::io_service_t upstream =
        upstreamID ? devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                         devreg::IORegistryEntryIDMatching(upstreamID))
                   : 0;
    if (!upstream) {
        Acp2CoreLog(Level::Error, "%s:%s ERROR - no registry service for upstream registry ID 0x%qx",
                    "Acp2IPCRequests", __func__, static_cast<unsigned long long>(upstreamID));
        return false;
    }
    auto port = Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
        0, 0, kAcp2PortTypeNativeEA, 0, upstream, upstreamID, nullptr, nullptr);
    devreg::IOObjectRelease(upstream);
    if (!port) return false;
    Acp2PortImpl::AddPortToList(port);
    auto connection = Acp2ConnectionImpl::initWithPort(port);
    port->setConnection(connection);
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info) return false;

    // The accessory's strings, each from the first interface that has it.
    const char *identityKeys[] = {devreg::kEAInterfaceModelNumberKey,      devreg::kEAInterfaceNameKey,
                                  devreg::kEAInterfaceManufacturerKey,     devreg::kEAInterfaceSerialNumberKey,
                                  devreg::kEAInterfaceFirmwareRevisionKey, devreg::kEAInterfaceHardwareRevisionKey,
                                  devreg::kEAInterfaceDockTypeKey};
    std::string identity[7];
    devreg::io_iterator_t it = 0;
    if (devreg::IOServiceGetMatchingServices(devreg::kIOMasterPortDefault,
                                             devreg::IOServiceMatching(devreg::kEAInterfaceClass),
                                             &it) != devreg::kIOReturnSuccess) {
        Acp2CoreLog(Level::Error, "%s:%s ERROR - cannot list app-protocol interfaces", "Acp2IPCRequests", __func__);
    }
    while (devreg::io_service_t service = it ? devreg::IOIteratorNext(it) : 0) {
        uint64_t entryID = 0, parentID = 0;
        devreg::io_registry_entry_t parent = 0;
        const bool read = devreg::IORegistryEntryGetRegistryEntryID(service, &entryID) == devreg::kIOReturnSuccess &&
                          devreg::IORegistryEntryGetParentEntry(service, devreg::kIOServicePlane, &parent) ==
                              devreg::kIOReturnSuccess &&
                          devreg::IORegistryEntryGetRegistryEntryID(parent, &parentID) == devreg::kIOReturnSuccess;
        if (parent) devreg::IOObjectRelease(parent);
        if (!read) {
            Acp2CoreLog(Level::Error, "%s:%s ERROR - cannot read an app-protocol interface", "Acp2IPCRequests",
                        __func__);
        } else if (parentID == upstreamID) {
            const std::string protocol = stringProperty(service, devreg::kEAInterfaceProtocolKey);
            if (!protocol.empty()) {
                Acp2CoreLog(Level::Default, "EA device supports %@ protocol", protocol);
                const uint8_t protocolID = static_cast<uint8_t>(entryID & 0xFF);
                Acp2CoreLog(Level::Default, "now Adding protocol %@ id %@", protocol,
                            platform::format("%u", static_cast<unsigned>(protocolID)));
                auto p = std::make_shared<Acp2SupportedEAProtocol>();
                p->setProtocolName(protocol);
                p->setProtocolID(protocolID);
                p->setNativeTransportComponentID(entryID);
                info->createEAProtocols()[protocolID] = p;
            }
            for (size_t i = 0; i < std::size(identityKeys); ++i)
                if (identity[i].empty()) identity[i] = stringProperty(service, identityKeys[i]);
        }
        devreg::IOObjectRelease(service);
    }
    if (it) devreg::IOObjectRelease(it);
    auto orUnknown = [](const std::string &s) { return s.empty() ? std::string("Unknown") : s; };
    info->setAccModel(orUnknown(identity[0]));
    info->setAccName(orUnknown(identity[1]));
    info->setAccManufacturer(orUnknown(identity[2]));
    info->setAccSerialNumber(orUnknown(identity[3]));
    info->setAccFirmwareVersion(orUnknown(identity[4]));
    info->setAccHardwareVersion(orUnknown(identity[5]));
    info->setAccDockType(orUnknown(identity[6]));
    if (debug)
        Acp2CoreLog(Level::Default, "%s:%d About to attach accessory for connection %@", __func__, __LINE__,
                    connection->description());
    Acp2EAManager::sharedManager().attachAccessory(connection);
    return true;
}

}  // namespace accessory
