#include "accessory/session/ipc_requests.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "accessory/features/destination_sharing.h"
#include "accessory/features/narrio.h"
#include "accessory/features/bt_pairing.h"
#include "accessory/features/location.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/device_notifications.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/system_status.h"
#include "accessory/link/run_loop.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/ea_transport_ports.h"
#include "accessory/session/ipc_feature_requests.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/port_power.h"
#include "accessory/session/request_entries.h"
#include "accessory/session/server.h"
#include "platform/archive/value_objects.h"
#include "platform/codesign/task/task.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/error_event.h"
#include "platform/value/plist.h"

namespace accessory {
namespace {

using platform::Value;
using platform::log::Level;
namespace ipc = platform::ipc;
using Peer = std::shared_ptr<ipc::Connection>;

// Result for a missing feature object or no qualifying connection.
constexpr uint64_t kAcp2NoFeatureObject = 19;

using request::connectionEntry;
using request::stringListEntry;
using request::uintEntry;

bool boolEntry(const Value &m, std::string_view key) {
    const Value *v = m.get(key);
    return v && v->boolValue();
}
const platform::Bytes *dataEntry(const Value &m, std::string_view key) {
    const Value *v = m.get(key);
    return v ? v->asData() : nullptr;
}
const std::string *stringEntry(const Value &m, std::string_view key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

bool entitled(const Peer &peer, const char *entitlement, const std::string &type);

std::optional<std::string> optionalString(const Value &m, std::string_view key) {
    const std::string *s = stringEntry(m, key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

void sendDeviceTransportIdentifier(const Peer &p, const Value &m, const std::string &n) {
    if (!entitled(p, kAccylinkdTransportIdentifiersEntitlement, n)) return;
    auto c = connectionEntry(m);
    if (!c) return;
    sendDeviceTransportIdentifierNotification(c, optionalString(m, "kNBXDeviceBluetoothTransportIdentifierStr"),
                                              optionalString(m, "kNBXDeviceUSBTransportIdentifier"));
}

void answer(const Peer &peer, const Value &request, const std::string &name, Value::Dictionary entries);

// The screen reader's answers come only from its own service.
void accessibilityResponse(const Peer &p, const Value &m, const std::string &n) {
    if (!entitled(p, kAccylinkdScreenReaderEntitlement, n)) {
        answer(p, m, n, {{"sendWasSuccessful", false}});
        return;
    }
    bool ok = false;
    const platform::Bytes *data = dataEntry(m, "userInfo");
    platform::Error error;
    std::optional<Value> info = data ? platform::plist::parse(*data, &error) : std::nullopt;
    if (!info || !info->isDictionary()) {
        Acp2CoreLog(Level::Error, "ERROR - received bogus userInfo from server with the following error: %s",
                    data ? error.description() : std::string("no userInfo"));
    } else if (int status = sendAccessibilityResponseToAccessory(*info, connectionEntry(m)); status != 0) {
        Acp2CoreLog(Level::Error, "ERROR - sendAccessibilityResponseToAccessory failed: %d", status);
    } else {
        ok = true;
    }
    answer(p, m, n, {{"sendWasSuccessful", ok}});
}

// Destinations come only from the service that shares them; the archive is
// read with the property-list classes alone.
void destinationInformation(const Peer &p, const Value &m, const std::string &n) {
    if (!entitled(p, kAccylinkdDestinationSharingEntitlement, n)) {
        answer(p, m, n, {{"sendWasSuccessful", false}});
        return;
    }
    bool ok = false;
    const platform::Bytes *identifier = dataEntry(m, "ACPDestinationtInformationIdentifierStr");
    const platform::Bytes *archive = dataEntry(m, "ACPDestinationInformationParametersStr");
    std::optional<Value> parameters = archive ? platform::archive::unarchiveValue(*archive) : std::nullopt;
    auto c = connectionEntry(m);
    auto feature = c ? c->MsgDestinationSharing() : nullptr;
    if (parameters && parameters->isDictionary() && identifier && feature && feature->enabled())
        ok = feature->sendDesitinationInformationMessageWithParametersIdentifier(
                 *parameters, std::string(identifier->begin(), identifier->end())) == 0;
    answer(p, m, n, {{"sendWasSuccessful", ok}});
}

// A reply for the request, or null (logged) when it carries no reply context.
Value replyFor(const Value &request, const std::string &name) {
    Value reply = ipc::createReply(request);
    if (reply.isNull())
        Acp2CoreLog(Level::Error, "ERROR: Client sent %s nbx message without a reply context", name);
    return reply;
}

// Sends a reply with the given entries, when the request can be answered.
void answer(const Peer &peer, const Value &request, const std::string &name, Value::Dictionary entries) {
    Value reply = replyFor(request, name);
    if (reply.isNull()) return;
    for (auto &[key, value] : entries) reply.set(key, std::move(value));
    peer->send(reply);
}

// The location requests carry the user's location; a refused one with a
// reply is answered false.
bool locationEntitled(const Peer &peer, const Value &request, const std::string &type) {
    if (peer->hasEntitlement(kAccylinkdLocationEntitlement)) return true;
    if (peer->mayLogRefusal())
        Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(),
                    kAccylinkdLocationEntitlement);
    if (!ipc::createReply(request).isNull()) answer(peer, request, type, {{"result", false}});
    return false;
}

// Pairing requests and what the accessory sends back are pairing material:
// only peers holding the pairing entitlement; a refused one is answered 19.
bool pairingEntitled(const Peer &peer, const Value &request, const std::string &type) {
    if (peer->hasEntitlement(kAcp2BTPairingEntitlement)) return true;
    if (peer->mayLogRefusal())
        Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(),
                    kAcp2BTPairingEntitlement);
    if (!ipc::createReply(request).isNull()) answer(peer, request, type, {{"result", kAcp2NoFeatureObject}});
    return false;
}

// The session a request names, when it belongs to a client of this peer.
std::shared_ptr<Acp2EASession> ownSession(const Peer &peer, const Value &m) {
    auto c = connectionEntry(m);
    const auto sessionID = static_cast<uint16_t>(uintEntry(m, "eaSessionID"));
    auto session = c ? Acp2EAManager::sharedManager().sessionForAccessoryWithConnectionAndSessionID(c, sessionID) : nullptr;
    if (!session) {
        Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d couldn't find session for connectionID=0x%x and sessionID=0x%x",
                    "Acp2IPCRequests", __func__, __LINE__, static_cast<unsigned>(uintEntry(m, "connectionID")),
                    static_cast<unsigned>(sessionID));
        return nullptr;
    }
    if (!session->client() || session->client()->nbxConnection() != peer) {
        Acp2CoreLog(Level::Error, "Refusing a request from %@ for session 0x%x of another client", peer->peer(),
                    static_cast<unsigned>(sessionID));
        return nullptr;
    }
    return session;
}

// The app's bundle ID is its signing identifier: a request that names
// another is refused, and an unsigned app registers without one.
void registerClient(const Peer &p, const Value &m, const std::string &n) {
    const std::string *asked = stringEntry(m, "eaClientBundleID");
    std::optional<std::string> signedID;
    platform::Bytes token;
    if (auto task = platform::codesign::Task::createForConnection(*p)) {
        signedID = task->signingIdentifier();
        token = task->auditToken().data();
    }
    uint32_t clientID = 0;
    if (asked && !asked->empty() && (!signedID || *signedID != *asked)) {
        Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: bundle ID %s is not the app's signing identifier \"%s\"",
                    n, p->peer(), *asked, signedID.value_or(""));
    } else {
        // The list comes as a value or as a serialised property list.
        std::vector<std::string> protocols = stringListEntry(m, "eaClientSupportedProtocols");
        clientID = Acp2EAManager::sharedManager()
                       .addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
                           static_cast<uint32_t>(uintEntry(m, "eaClientCapabilities")), token,
                           static_cast<uint32_t>(uintEntry(m, "eaClientID")), p, std::move(protocols),
                           boolEntry(m, "eaClientHasCheckedForConnectedAccessories"), signedID.value_or(""));
    }
    answer(p, m, n, {{"eaClientID", static_cast<uint64_t>(clientID)}});
}

// --- Transport daemon requests ---

void dataArrived(const Peer &, const Value &m) {
    const uint64_t portID = uintEntry(m, "portID");
    const platform::Bytes *data = dataEntry(m, "data");
    if (portID == 0 || !data || data->empty()) return;
    std::shared_ptr<Acp2PortImpl> port = Acp2PortImpl::FindPort(portID);
    if (!port) {
        const int32_t portType = static_cast<int32_t>(uintEntry(m, "portType"));
        const uint64_t deviceID = portType == kAcp2PortTypeUSB ? uintEntry(m, "usbDevID") : 0;
        const platform::Bytes *mac = portType == kAcp2PortTypeBluetooth ? dataEntry(m, "macAddr") : nullptr;
        if (mac && mac->size() != 6) mac = nullptr;
        const auto portManager = static_cast<int32_t>(uintEntry(m, "portManagerNumber"));
        // The port's power is its primary port's accessory-port manager.
        const uint32_t service = PowerCopyAccessoryPortService(portManager);
        port = Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
            static_cast<int32_t>(uintEntry(m, "portNumber")), portManager, portType, portID, service, deviceID, nullptr,
            mac ? mac->data() : nullptr);
        if (service) platform::devreg::IOObjectRelease(service);
        if (!port) {
            Acp2CoreLog(Level::Error, "ERROR: cannot process received data, port could not be created");
            return;
        }
        Acp2PortImpl::AddPortToList(port);
        port->MainQ()->sync([&] {
            if (Acp2LinkRunLoop_st *rl = port->Acp2LinkRL()) Acp2LinkRunLoopAttach(rl);
        });
    }
    // accycarrierd never sends more than fits in 16 bits; longer data is cut
    // into such pieces rather than read short.
    for (size_t at = 0; at < data->size();) {
        const size_t n = std::min<size_t>(data->size() - at, 0xFFFF);
        port->ReceiveDataLen(data->data() + at, static_cast<uint16_t>(n));
        at += n;
    }
}

void transportLeft(const Peer &, const Value &m) {
    const uint64_t portID = uintEntry(m, "portID");
    Acp2CoreLog(Level::Default, "transportLeft: portAddr = %llu", static_cast<unsigned long long>(portID));
    if (portID == 0) return;
    if (auto port = Acp2PortImpl::FindPort(portID)) Acp2PortImpl::DeletePort(port);
}

void eaProtocolTransportNotification(const Peer &, const Value &m) {
    const bool connected = boolEntry(m, "EAProtocolTransportConnectedState");
    const uint64_t registryID = uintEntry(m, "EAProtocolTransportRegistryID");
    const uint64_t upstreamID = uintEntry(m, "EAProtocolTransportUpstreamRegistryID");
    std::shared_ptr<Acp2PortImpl> port = Acp2PortImpl::FindPortForEAProtocolRegistryID(registryID);
    if (!port) port = Acp2PortImpl::FindPortForEAProtocolUpstreamServiceID(upstreamID);
    if (!connected) {
        if (!port) {
            Acp2CoreLog(Level::Error,
                        "%s:%s ERROR - Couldn't find port for ea protocol registry ID 0x%qx (%llu) and upstream "
                        "registry ID 0x%qx (%llu)",
                        "Acp2IPCRequests", __func__, static_cast<unsigned long long>(registryID),
                        static_cast<unsigned long long>(registryID), static_cast<unsigned long long>(upstreamID),
                        static_cast<unsigned long long>(upstreamID));
            return;
        }
        Acp2PortImpl::DeletePort(port);
        return;
    }
    if (port) {
        if (Acp2Platform::GetInstance().ACPLoggingEnabled())
            Acp2CoreLog(Level::Default,
                        "%s:%s Found existing port %@ for ea protocol registry ID 0x%qx and upstream registry ID 0x%qx",
                        "Acp2IPCRequests", __func__, *port, static_cast<unsigned long long>(registryID),
                        static_cast<unsigned long long>(upstreamID));
        return;
    }
    Acp2AttachEAProtocolTransport(upstreamID);
}

void btAccessoryAttachNotification(const Peer &, const Value &m) {
    const bool attach = boolEntry(m, "BTAccessoryAttachState");
    const uint64_t deviceID = uintEntry(m, "BTAccessoryAttachDeviceId");
    std::shared_ptr<Acp2PortImpl> port = Acp2PortImpl::FindPortForEAProtocolUpstreamServiceID(deviceID);
    if (!attach) {
        if (port)
            Acp2PortImpl::DeletePort(port);
        else
            Acp2CoreLog(Level::Error, "%s:%s ERROR - Couldn't find port for BT accessory detach with deviceId=%u",
                        "Acp2IPCRequests", __func__, static_cast<unsigned>(deviceID));
        return;
    }
    const platform::Bytes *mac = dataEntry(m, "BTAccessoryAttachMacAddress");
    if (!mac || mac->size() != 6) {
        Acp2CoreLog(Level::Error, "%s:%d BT accessory attach notification, invalid macAddress length=%u", __func__,
                    __LINE__, static_cast<unsigned>(mac ? mac->size() : 0));
        return;
    }
    if (port) {
        Acp2CoreLog(Level::Default, "%s:%d BT accessory port for deviceId=%llu exists", __func__, __LINE__,
                    static_cast<unsigned long long>(deviceID));
        return;
    }
    port = Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
        0, 0, kAcp2PortTypeNativeEA, 0, 0, deviceID, nullptr, mac->data());
    Acp2PortImpl::AddPortToList(port);
    auto connection = Acp2ConnectionImpl::initWithPort(port);
    port->setConnection(connection);
    // What the accessory is, as the Bluetooth stack knows it.
    if (auto info = connection ? connection->IdentificationInfo() : nullptr) {
        auto text = [&](const char *key) {
            const std::string *s = stringEntry(m, key);
            return s ? *s : std::string("Unknown");
        };
        info->setAccModel(text("BTAccessoryAttachAccModel"));
        info->setAccName(text("BTAccessoryAttachAccName"));
        info->setAccManufacturer(text("BTAccessoryAttachAccMfr"));
        info->setAccSerialNumber(text("BTAccessoryAttachAccSerial"));
        info->setAccFirmwareVersion(text("BTAccessoryAttachAccFwVersion"));
        info->setAccHardwareVersion(text("BTAccessoryAttachAccHwVersion"));
        info->setAccDockType("Unknown");
    }
    // Apps hear of the accessory as of any other.
    if (connection) Acp2EAManager::sharedManager().attachAccessory(connection);
}

// --- General requests ---

using Handler = std::function<void(const Peer &, const Value &, const std::string &)>;

const std::unordered_map<std::string, Handler> &clientHandlers() {
    static const auto *table = new std::unordered_map<std::string, Handler>{
        {"OwnsPhysicalConnector",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", Acp2PortImpl::GetAcpTransportForDockAudio() != nullptr}});
         }},
        {"OwnsConnectionID",
         [](const Peer &p, const Value &m, const std::string &n) {
             const auto id = static_cast<uint32_t>(uintEntry(m, "connectionID"));
             Acp2CoreLog(Level::Default, "OwnsConnectionID: connectionID = %u", id);
             answer(p, m, n, {{"result", Acp2ConnectionImpl::ConnectionFromID(id) != nullptr}});
         }},
        {"ACPCheckIn",
         [](const Peer &p, const Value &m, const std::string &n) {
             Acp2CoreLog(Level::Default, "ACPCheckIn");
             answer(p, m, n, {{"result", true}});
         }},
        // The accessory's certificate and its serial, once authentication took them.
        {"ACPAppAuthCertForConnectionIDStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             Value::Dictionary entries;
             if (auto c = connectionEntry(m))
                 if (auto auth = c->AuthStatus())
                     if (auto cert = auth->getCertificateAndLength()) entries["kNBXACPAppAuthCertDataStr"] = *cert;
             answer(p, m, n, std::move(entries));
         }},
        {"ACPAppAuthCertSerialForConnectionIDStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             Value::Dictionary entries;
             if (auto c = connectionEntry(m))
                 if (auto auth = c->AuthStatus())
                     if (auto serial = auth->certificateSerialString())
                         entries["kNBXACPAppAuthCertSerialStr"] = *serial;
             answer(p, m, n, std::move(entries));
         }},
        {"kNBXACPSendDeviceTransportIdentifier", sendDeviceTransportIdentifier},
        {"ACPDigitalIDState", [](const Peer &, const Value &m, const std::string &) { (void)dataEntry(m, "ACPDigitalIDData"); }},
        {"ACPDigitalAudioGetVideoDelay",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", false}, {"videoDelay", uint64_t{0}}});
         }},
        // Location: the connection's location object; every request needs
        // the location entitlement as well.
        {"ACPLocationDeactivate",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             const auto clientID = static_cast<uint32_t>(uintEntry(m, "clientID"));
             // Only a client of this peer switches location, off as well as on.
             if (!Acp2EAManager::sharedManager().clientBelongsToNBXConnection(clientID, *p)) {
                 Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: client 0x%08x is not its own", n, p->peer(),
                             clientID);
                 answer(p, m, n, {{"result", false}});
                 return;
             }
             Acp2EAManager::sharedManager().setLocationDeviceEnabledForClientID(false, clientID);
             answer(p, m, n, {{"result", true}});
         }},
        {"ACPLocationActivate",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             const auto clientID = static_cast<uint32_t>(uintEntry(m, "clientID"));
             // Only a client of this peer switches location.
             if (!Acp2EAManager::sharedManager().clientBelongsToNBXConnection(clientID, *p)) {
                 Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: client 0x%08x is not its own", n, p->peer(),
                             clientID);
                 return;
             }
             Acp2EAManager::sharedManager().setLocationDeviceEnabledForClientID(true, clientID);
         }},
        {"ACPLocationIsNMEADataAvailable",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             auto c = connectionEntry(m);
             auto location = c ? c->MsgLocation() : nullptr;
             answer(p, m, n, {{"result", true}, {"isAvailable", location && location->countNMEASentences() != 0}});
         }},
        {"ACPLocationCopyNMEAData",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             auto c = connectionEntry(m);
             auto location = c ? c->MsgLocation() : nullptr;
             std::optional<std::string> sentence = location ? location->dequeueNMEASentence() : std::nullopt;
             if (sentence && sentence->size() > 1023) sentence.reset();
             answer(p, m, n, {{"result", true}, {"sentence", sentence.value_or("")}});
         }},
        {"ACPLocationSendEphemeris",
         [](const Peer &p, const Value &m, const std::string &n) { answer(p, m, n, {{"result", true}}); }},
        {"ACPLocationCopyEphemerisURL",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", true}, {"urlString", ""}});
         }},
        {"ACPLocationGetEphemerisMaxInterval",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", true}, {"maxInterval", uint64_t{0}}});
         }},
        {"ACPLocationGetEphemerisRecommendedRefreshInterval",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", true}, {"refreshInterval", uint64_t{0}}});
         }},
        {"ACPLocationIsNMEAFilteringSupported",
         [](const Peer &p, const Value &m, const std::string &n) {
             answer(p, m, n, {{"result", true}, {"isNMEAFilteringSupported", true}});
         }},
        {"ACPLocationSendGPSTime",
         [](const Peer &p, const Value &m, const std::string &n) { answer(p, m, n, {{"result", true}}); }},
        {"ACPLocationSendEphemerisPointData",
         [](const Peer &p, const Value &m, const std::string &n) { answer(p, m, n, {{"result", true}}); }},
        {"ACPLocationSetAccessoryNMEAFilter",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             const std::vector<std::string> names = stringListEntry(m, "nmeaFilter");
             auto c = connectionEntry(m);
             if (auto location = c ? c->MsgLocation() : nullptr)
                 location->setNMEAFilterList(names);
             else
                 Acp2CoreLog(Level::Error, "ERROR: Filter list failure on location accessory (%llu) that doesn't exist",
                             static_cast<unsigned long long>(uintEntry(m, "connectionID")));
             answer(p, m, n, {{"result", true}});
         }},
        {"ACPLocationSendGPRMCDataStatusValues",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!locationEntitled(p, m, n)) return;
             std::vector<uint32_t> values;
             if (boolEntry(m, "ACPLocationGPRMCDataStatusValueA")) values.push_back(0);
             if (boolEntry(m, "ACPLocationGPRMCDataStatusValueV")) values.push_back(1);
             if (boolEntry(m, "ACPLocationGPRMCDataStatusValueX")) values.push_back(2);
             auto c = connectionEntry(m);
             auto location = c ? c->MsgLocation() : nullptr;
             if (location && Acp2EAManager::sharedManager().isLocationDeviceEnabled())
                 location->sendGPRMCDataStatusValues(values, c);
             else
                 Acp2CoreLog(Level::Error, "ERROR: Failure to send GPRMC data status values");
             answer(p, m, n, {{"result", true}});
         }},
        // Time synchronisation of the connection's link.
        {"timeSyncParamStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (auto c = connectionEntry(m))
                 c->ACP2TimeSyncSetParamsThresholdInterval(
                     uintEntry(m, "timeSyncOffsetUncertaintyThresholdStr"),
                     static_cast<uint32_t>(uintEntry(m, "timeSyncOffsetMeasurementIntervalStr")));
             answer(p, m, n, {{"result", true}});
         }},
        {"timeSyncInfoStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto c = connectionEntry(m);
             if (!c || !c->Acp2Link()) return;
             Value reply = replyFor(m, n);
             if (reply.isNull()) return;
             c->ACP2TimeSyncInfoDictPerformBlock([&](const Value &info) {
                 reply.set("result", true);
                 reply.set("timeSyncInfoDictionaryStr", info);
                 p->send(reply);
             });
         }},
        {"timeSyncResetKalmanFilterStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (auto c = connectionEntry(m)) c->ACP2TimeSyncResetKalmanFilter();
             answer(p, m, n, {{"result", true}});
         }},
        // App-protocol clients. A client opens and closes only sessions of its
        // own client IDs, registered on this peer connection.
        {"ACPAppRegisterClient", registerClient},
        {"ACPAppCreateSessionForAccessory",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto &manager = Acp2EAManager::sharedManager();
             const auto clientID = static_cast<uint32_t>(uintEntry(m, "eaClientID"));
             auto c = connectionEntry(m);
             uint64_t sessionID = kEANoSession;
             if (!c || !manager.accessoryForConnection(c)) {
                 Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d can't find accessory with connectionID=%d.",
                             "Acp2IPCRequests", "ACPAppCreateSessionForAccessory", __LINE__,
                             static_cast<int>(uintEntry(m, "connectionID")));
             } else if (!manager.clientBelongsToNBXConnection(clientID, *p)) {
                 Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: client 0x%08x is not its own", n, p->peer(),
                             clientID);
             } else {
                 uint16_t id = 0;
                 if (manager.openSessionForClientIDConnectionProtocolIDSessionID(
                         clientID, c, static_cast<uint8_t>(uintEntry(m, "eaProtocolID")), &id))
                     sessionID = id;
             }
             answer(p, m, n, {{"eaSessionID", sessionID}});
         }},
        {"ACPAppOpenSessionFromAppToAccessory",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto session = ownSession(p, m);
             answer(p, m, n, {{"openWasSuccessful", session && session->openPipeFromApp()}});
         }},
        {"ACPAppOpenSessionFromAccessoryToApp",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto session = ownSession(p, m);
             answer(p, m, n, {{"openWasSuccessful", session && session->openPipeToApp()}});
         }},
        {"ACPAppCloseSessionToAccessory",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (auto session = ownSession(p, m))
                 Acp2EAManager::sharedManager().closeSessionForConnectionSessionIDNotifyApp(
                     session->connection(), session->sessionID(), false);
             answer(p, m, n, {{"closeWasSuccessful", true}});
         }},
        {"ACPAppConnectedAccessories",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto &manager = Acp2EAManager::sharedManager();
             const auto clientID = static_cast<uint32_t>(uintEntry(m, "eaClientID"));
             Value::Array list;
             if (manager.clientBelongsToNBXConnection(clientID, *p))
                 for (auto &a : manager.connectedAccessoriesForEAClient(clientID)) list.push_back(a);
             platform::Bytes bytes;
             if (!list.empty())
                 if (auto xml = platform::plist::serialize(Value(std::move(list)), platform::plist::Format::Xml))
                     bytes = std::move(*xml);
             answer(p, m, n, {{"plistData", std::move(bytes)}});
         }},
        {"ACPAppProcessIDIsUsingAccessory",
         [](const Peer &p, const Value &m, const std::string &n) {
             const std::string *id = stringEntry(m, "displayIdentifier");
             answer(p, m, n,
                    {{"processAllowedByACP2D", id && Acp2EAManager::sharedManager().sessionsOpenForDisplayIdentifer(*id)}});
         }},
        {"ACPAppAccessibilityResponse", accessibilityResponse},
        {"ACPDestinationtInformation", destinationInformation},
        // Bluetooth pairing: no pairing object.
        {"ACPBluetoothDeviceMode",
         [](const Peer &p, const Value &m, const std::string &n) {
             const platform::Bytes *mac = dataEntry(m, "MACAddress");
             if (!mac || mac->size() != 6) {
                 Acp2CoreLog(Level::Error, "ERROR - error handling bluetooth device mode response");
                 answer(p, m, n, {{"result", uint64_t{0}}});
                 return;
             }
             answer(p, m, n, {{"result", uint64_t{Acp2SystemStatus::sharedInstance().modeForMACAddress(*mac)}}});
         }},
        {"ACPBluetoothDeviceGetAccessoryConnectNotification",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!pairingEntitled(p, m, n)) return;
             Acp2AddBTPairingListener(p);
             int64_t result = 0;
             std::vector<std::shared_ptr<Acp2ConnectionImpl>> connections;
             Acp2ConnectionImpl::ConnectionListPerform([&](Acp2ConnectionImpl::ConnectionList &list) {
                 for (auto &[id, c] : list) connections.push_back(c);
             });
             std::shared_ptr<Acp2ConnectionImpl> found;
             for (auto &c : connections)
                 if (c->HasActiveMsgBTPairing()) {
                     found = c;
                     break;
                 }
             if (found) result = startMsgBTPairingIfSupported(found);
             else
                 postBTPairingDidDisconnect(nullptr);
             answer(p, m, n, {{"result", result}});
         }},
        {"ACPBluetoothDeviceGetAccessoryPairingInfo",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!pairingEntitled(p, m, n)) return;
             Acp2AddBTPairingListener(p);
             Value::Dictionary entries{{"connectionID", uintEntry(m, "connectionID")},
                                       {"result", kAcp2NoFeatureObject}};
             auto c = connectionEntry(m);
             auto info = c ? c->IdentificationInfo() : nullptr;
             auto pairing = c && c->HasActiveMsgBTPairing() ? c->MsgBTPairing() : nullptr;
             if (info && pairing) {
                 entries["result"] = uint64_t{0};
                 entries["btInfoAccessoryMfg"] = info->accManufacturer();
                 entries["btInfoAccessoryModel"] = info->accModel();
                 entries["btInfoPairUUID"] = pairing->accessoryPairingUUID();
                 entries["btInfoPairTypes"] = pairing->accessoryPairingTypes();
             }
             answer(p, m, n, std::move(entries));
         }},
    };
    return *table;
}

// The Bluetooth pairing operations that answer 19 without a pairing object.
const std::unordered_map<std::string, const char *> &pairingOperations() {
    static const auto *table = new std::unordered_map<std::string, const char *>{
        {"ACPBluetoothDeviceStartBLEUpdates", "DeviceStartBLEUpdates"},
        {"ACPBluetoothDeviceStateUpdate", "DeviceStateUpdate"},
        {"ACPBluetoothDevicePairingData", "DevicePairingData"},
        {"ACPBluetoothDevicePairingInfoUpdate", "DevicePairingInfoUpdate"},
        {"ACPBluetoothDeviceStopBLEUpdates", "DeviceStopBLEUpdates"},
    };
    return *table;
}

void bluetoothPairingRequest(const Peer &peer, const Value &m, const std::string &type, const char *name) {
    if (!pairingEntitled(peer, m, type)) return;
    Acp2AddBTPairingListener(peer);
    auto c = connectionEntry(m);
    auto pairing = c && c->HasActiveMsgBTPairing() ? c->MsgBTPairing() : nullptr;
    if (!pairing) {
        Acp2CoreLog(Level::Error, "ERROR: %s pBTPair = nil", name);
        answer(peer, m, type, {{"result", kAcp2NoFeatureObject}});
        return;
    }
    auto data = [&](const char *key) {
        const platform::Bytes *d = dataEntry(m, key);
        return d ? *d : platform::Bytes{};
    };
    int status = 0;
    if (type == "ACPBluetoothDeviceStartBLEUpdates")
        status = pairing->deviceStartBLEUpdates(static_cast<uint8_t>(std::min<uint64_t>(uintEntry(m, "btParmPairType"), 0xFF)),
                                                boolEntry(m, "btParmUpdatesRadio"), boolEntry(m, "btParmUpdatesPairInfo"));
    else if (type == "ACPBluetoothDeviceStateUpdate")
        status = pairing->deviceUpdateBTRadio(boolEntry(m, "btParmRadioOn"),
                                              static_cast<uint8_t>(std::min<uint64_t>(uintEntry(m, "btParmPairStatus"), 0xFF)),
                                              boolEntry(m, "btParmPairModeOn"), boolEntry(m, "bParmForceUpdates"));
    else if (type == "ACPBluetoothDevicePairingData")
        status = pairing->devicePairingData(data("btParmPairData"));
    else if (type == "ACPBluetoothDevicePairingInfoUpdate")
        status = pairing->deviceUpdatePairInfo(data("btParmPairInfo"));
    else
        status = pairing->deviceStopBLEUpdates();
    answer(peer, m, type, {{"result", static_cast<int64_t>(status)}});
}

bool entitled(const Peer &peer, const char *entitlement, const std::string &type) {
    if (peer->hasEntitlement(entitlement)) return true;
    if (!peer->mayLogRefusal()) return false;  // a flood of refusals is not logged whole
    Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(), entitlement);
    return false;
}

}  // namespace

bool Acp2IsTransportDaemonRequest(std::string_view type) {
    return type == "dataArrived" || type == "transportLeft" || type == "EAProtocolTransportNotification" ||
           type == "BTAccessoryAttachNotification";
}

void _nbx_accylinkd_handle_incoming_request(const Peer &peer, const Value &event) {
    if (!peer) return;
    if (ipc::isErrorEvent(event)) {
        Acp2CoreLog(Level::Default, "_nbx_accylinkd_handle_incoming_request event error: %s",
                    ipc::errorDescription(event));
        Acp2EAManager::sharedManager().removeClientForNBXConnection(peer);
        Acp2NavigationHandleAppConnectionError(peer);
        peer->cancel();
        return;
    }
    if (!event.isDictionary()) return;
    const std::string *typePtr = stringEntry(event, "requestType");
    if (!typePtr) return;
    const std::string &type = *typePtr;

    if (Acp2IsTransportDaemonRequest(type)) {
        if (!entitled(peer, kAccylinkdTransportEntitlement, type)) return;
        if (type == "dataArrived")
            dataArrived(peer, event);
        else if (type == "transportLeft")
            transportLeft(peer, event);
        else if (type == "EAProtocolTransportNotification")
            eaProtocolTransportNotification(peer, event);
        else
            btAccessoryAttachNotification(peer, event);
        return;
    }

    const auto &handlers = clientHandlers();
    auto it = handlers.find(type);
    const auto &pairing = pairingOperations();
    auto op = pairing.find(type);
    if (it == handlers.end() && op == pairing.end() && !Acp2IsFeatureRequest(type)) return;
    if (!entitled(peer, kAccylinkdClientEntitlement, type)) return;
    // The camera, Wi-Fi, out-of-band pairing, digital audio, navigation and
    // vehicle status requests.
    if (Acp2HandleFeatureRequest(peer, event, type)) return;
    if (it != handlers.end()) {
        it->second(peer, event, type);
    } else if (op != pairing.end()) {
        bluetoothPairingRequest(peer, event, type, op->second);
    }
}

}  // namespace accessory
