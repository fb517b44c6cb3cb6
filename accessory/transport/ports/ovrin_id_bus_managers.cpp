// The wired bus's tree following the connector's accessory managers in the
// registry: publication attaches the root or makes a downstream port,
// termination removes it, and each manager's messages drive the port's
// attach state and its identification-bus state.

#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/ports/auth_cert_cache.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/devreg/accessory_manager.h"

#include <span>

namespace accessory {

namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using platform::Value;

namespace {

// The service itself when nothing is above it (a new handle either way).
dr::io_service_t chainTop(dr::io_service_t service) {
    dr::io_service_t top = CAcpPortOvrinIDBus::TopAccessoryManager(service);
    if (top) return top;
    dr::IOObjectRetain(service);
    return service;
}

int32_t primaryPortOf(dr::io_service_t service) {
    return static_cast<int32_t>(dr::IORegistryEntryCreateCFProperty(service, dr::kAccMgrPrimaryPortKey).intValue(0));
}

// d0 d1 d2, or none when the manager has read no digital ID.
std::optional<std::array<uint8_t, 3>> digitalIDOf(dr::io_service_t service) {
    Value id = dr::IORegistryEntryCreateCFProperty(service, dr::kAccMgrDigitalIDKey);
    const platform::Bytes *bytes = id.asData();
    if (!bytes || bytes->size() != 3) return std::nullopt;
    return std::array<uint8_t, 3>{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

}  // namespace

AcpOvrinIDBusState AcpUnpackDigitalID(uint8_t d0, uint8_t d1, uint8_t d2) {
    auto bit = [](uint8_t b, int n) { return static_cast<uint8_t>((b >> n) & 1); };
    return {bit(d0, 5),
            static_cast<uint8_t>((d0 >> 3) & 3),
            bit(d0, 2),
            static_cast<uint8_t>(d0 & 3),
            static_cast<uint8_t>(d1 >> 4),
            bit(d1, 1),
            bit(d1, 0),
            bit(d2, 7),
            bit(d2, 6),
            bit(d2, 4)};
}

bool CAcpPortOvrinIDBus::EnableIOAccMgrMatchNotifications() {
    AcpOIDBStaticData *data = m_pStaticData;
    return followServices(__func__, "accessory-manager", dr::kIOFirstPublishNotification, dr::kAccessoryManagerClass,
                          &CAcpPortOvrinIDBus::accMgrServicesChanged, &data->accMgrPublishIterator,
                          &data->accMgrTerminateIterator);
}

void CAcpPortOvrinIDBus::accMgrServicesChanged(dr::io_iterator_t iterator, bool publish) {
    while (dr::io_service_t service = dr::IOIteratorNext(iterator)) {
        if (publish) {
            const int32_t port = primaryPortOf(service);
            dr::io_service_t top = chainTop(service);
            const bool ours = port != 0 && sameService(top, m_pStaticData->rootService);
            dr::IOObjectRelease(top);
            if (!ours) {
                // Not below this connector.
            } else if (m_ioAccMgrPrimaryPortID == 0) {
                HandleIOAccPortAttach(service, port);
                enableIOAccMgrEventNotifications();
            } else if (port != m_ioAccMgrPrimaryPortID &&
                       !FindPortInTree([port](const CAcpPortOvrinIDBus &p) {
                           return p.m_ioAccMgrPrimaryPortID == port;
                       })) {
                dr::io_service_t upstream = IOAccMgrGetUpstreamService(service);
                CAcpPortOvrinIDBus *parent = FindPortByService(upstream);
                if (!parent) parent = this;
                CAcpPortOvrinIDBus *created = parent->AddDownstreamPort(service, port);
                if (upstream) {
                    if (created->m_ioServiceUpstream) dr::IOObjectRelease(created->m_ioServiceUpstream);
                    created->m_ioServiceUpstream = upstream;
                }
                // The digital ID says whether the accessory offers bulk data.
                if (auto id = upstream ? digitalIDOf(upstream) : std::nullopt; !id)
                    ACPTSyslogError("%s digital ID of port %d unreadable\n", __func__, int(port));
                else if ((*id)[2] & 1)
                    created->OpenDataTransport();
                created->enableIOAccMgrEventNotifications();
            }
        } else if (CAcpPortOvrinIDBus *port = FindPortByService(service)) {
            port->HandleIOAccPortDetach();
            if (CAcpPortOvrinIDBus *up = FindPortByService(port->m_ioServiceUpstream)) up->HandleIOAccPortDetach();
            if (port != this) RemoveDownstreamPort(port);
        }
        dr::IOObjectRelease(service);
    }
}

void CAcpPortOvrinIDBus::enableIOAccMgrEventNotifications() {
    AcpOIDBStaticData *data = m_pStaticData;
    std::weak_ptr<bool> alive = alive_;
    CAcpPortOvrinIDBus *self = this;
    dr::IOReturn status = dr::IOServiceAddInterestNotification(
        data->notifyPort, m_ioService, dr::kIOGeneralInterest,
        [data, alive, self](dr::io_service_t, uint32_t message, intptr_t) {
            std::lock_guard treeLock(data->treeLock);
            auto a = alive.lock();
            if (!a || !*a || !data->root || !data->root->ContainsPort(self)) {
                ACPTSyslogError("IOAccMgrEventNotificationCallback pOIDBPort:%hhx or ioService:%02X is NULL !\n", 0, 0);
                return;
            }
            self->IOAccMgrEvent(message);
        },
        &m_ioInterestNotification);
    if (status != dr::kIOReturnSuccess)
        ACPTSyslogError("%s interest registration failed: %08X\n", __func__, unsigned(status));
}

void CAcpPortOvrinIDBus::IOAccMgrEvent(uint32_t message) {
    std::lock_guard lock(m_pStaticData->treeLock);
    bool attached = m_bIsAccAttached;
    std::array<uint8_t, 3> id{};
    switch (message) {
        case dr::kAccMgrMessagePropertyChange: {
            const Value model = dr::IORegistryEntryCreateCFProperty(m_ioService, dr::kAccMgrModelNumberKey);
            const std::string *text = model.asString();
            if (!text || m_accOIDBModelNumber == *text) return;
            const bool first = !m_accOIDBModelNumber;
            m_accOIDBModelNumber = *text;
            // The metric follows the first model number of an attach.
            if (first && accauth::coprocessorCapabilitiesMarkMaker(
                             std::span<const uint8_t>(m_authCertCaps.data(), m_authCertCaps.size())))
                if (CAcpPortOvrinIDBus *r = root()) host_->logAccessoryAttach(*r, m_authCPService);
            return;
        }
        case dr::kAccMgrMessageUSBConnChange: {
            const Value type = dr::IORegistryEntryCreateCFProperty(m_ioService, dr::kAccMgrUSBConnectTypeKey);
            if (type.isNumber()) host_->setUSBConnectState(static_cast<uint8_t>(type.intValue(0) & 0xFF));
            return;
        }
        case dr::kAccMgrMessageDetach:
        case dr::kAccMgrMessageNoneConnected:
            if (m_pAccNotification) host_->tearDownAlert(&m_pAccNotification);
            if (CAcpPortOvrinIDBus *r = root()) ++r->m_oidbAttachUID;
            attached = false;
            break;
        case dr::kAccMgrMessageDigitalNoID:
        case dr::kAccMgrMessageDigitalUnsupported:
        case dr::kAccMgrMessageDigitalUnreliable:
        case dr::kAccMgrMessageDigitalWrongOrientation:
            attached = true;
            break;
        case dr::kAccMgrMessageDigitalID:
        case dr::kAccMgrMessageConfigChange:
            if (message == dr::kAccMgrMessageDigitalID) attached = true;
            id = digitalIDOf(m_ioService).value_or(std::array<uint8_t, 3>{});
            break;
        default:
            return;
    }
    const AcpOvrinIDBusState old = m_idBusState;
    handleIDBusStateUpdate(AcpUnpackDigitalID(id[0], id[1], id[2]));
    handleIOAccMgrEvent(message, old);
    if (attached == m_bIsAccAttached) return;
    if (attached) {
        armAuthTimer();
    } else {
        HandleIOAccPortDetach();
        DeleteDownstreamPorts();
    }
    m_bIsAccAttached = attached;
}

void CAcpPortOvrinIDBus::handleIDBusStateUpdate(const AcpOvrinIDBusState &state) { m_idBusState = state; }

void CAcpPortOvrinIDBus::handleIOAccMgrEvent(uint32_t message, const AcpOvrinIDBusState &oldState) {
    if (m_authState == acp9PinAuthStateNone) {
        const bool unusable =
            message == dr::kAccMgrMessageDigitalUnsupported || message == dr::kAccMgrMessageDigitalUnreliable;
        const bool inverted = message == dr::kAccMgrMessageDigitalWrongOrientation && host_->isInternalBuild();
        if (unusable || inverted) {
            host_->postAlert(unusable ? kOIDBNoChargeAlert : "This connector orientation is wrong and must be inverted",
                             kOIDBOkayButton, &m_pAccNotification);
            ACPTSyslogAtLevel(1, "%s setting acp9PinAuthStateFail state\n", __func__);
            AuthStateUpdate(acp9PinAuthStateFail, false, std::nullopt);
        }
    }
    if (oldState[kOIDBBatteryPackField] != m_idBusState[kOIDBBatteryPackField])
        host_->setBatteryPackMode(m_ioService, m_idBusState[kOIDBBatteryPackField] != 0);
    if (oldState != m_idBusState) {
        auto link = AcpTransportCopyHost();
        if (link && link->isAccylinkdAvailable()) {
            Value m = Value::dictionary();
            m.set("requestType", "ACPDigitalIDState");
            m.set("ACPDigitalIDData", Value(platform::Bytes(m_idBusState.begin(), m_idBusState.end())));
            link->sendMessageToAccylinkd(m);
        }
    }
}

bool LogOIDBAccessoryAttach(CAcpPortOvrinIDBus &root, dr::io_service_t coprocessor) {
    std::lock_guard lock(root.m_pStaticData->treeLock);
    CAcpPortOvrinIDBus *port = root.FindPortByAuthCP(coprocessor);
    if (!port) port = &root;
    if (port->m_bAttachLogged || port->m_authState != acp9PinAuthStatePass || !port->m_accOIDBModelNumber)
        return false;
    if (!LogOIDBAccessoryAttachForModel(*port->m_accOIDBModelNumber, coprocessor)) return false;
    port->m_bAttachLogged = true;
    return true;
}

}  // namespace accessory
