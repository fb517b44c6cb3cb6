// The service "com.ovrin.accycarrierd.nbx": its request table, the
// entitlement checks, and the connection to accylinkd.

#include <cstring>
#include <set>

#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/notify/named.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;

namespace {

const platform::log::Handle &logger() { return ACPTLog("NBX"); }

#define ACPT_TRACE(fmt, ...) \
    ACPTSyslogAtLevel(1, "%s:%s-%d " fmt, ACPTFileName(__FILE__), __func__, __LINE__, __VA_ARGS__)

constexpr int64_t kGeneralErrorSigned = static_cast<int32_t>(kAcpStatusGeneralError);
constexpr uint64_t kGeneralErrorUnsigned = static_cast<uint64_t>(kGeneralErrorSigned);

uint64_t uintEntry(const Value &m, const char *key) { return m.get(key) ? m.get(key)->uintValue(0) : 0; }
bool boolEntry(const Value &m, const char *key) { return m.get(key) && m.get(key)->boolValue(false); }
const platform::Bytes *dataEntry(const Value &m, const char *key) {
    return m.get(key) ? m.get(key)->asData() : nullptr;
}
const std::string *stringEntry(const Value &m, const char *key) {
    return m.get(key) ? m.get(key)->asString() : nullptr;
}

// A reply for a request that needs one; logs and gives null without a
// reply context.
Value replyFor(const Value &message, const char *constantName) {
    Value reply = ipc::createReply(message);
    if (reply.isNull()) logger().error("ERROR: Client sent %s nbx message without a reply context", constantName);
    return reply;
}

}  // namespace

bool ACPTransportServer::claimListener() {
    if (listener_) return true;
    platform::Error error;
    // The launcher's socket when it started this process, else one of its own.
    auto service = platform::launch::ServiceListener::create(kACPTransportServiceName, internalListenerQueue_, &error);
    if (service) listener_ = service->listener();
    if (!listener_) {
        logger().error("Cannot listen on %s: %@", kACPTransportServiceName, error);
        return false;
    }
    return true;
}

bool ACPTransportServer::startListener() {
    if (listenerStarted_) return true;
    if (!claimListener()) return false;
    listenerStarted_ = true;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    auto queue = internalListenerQueue_;
    listener_->setEventHandler([weak, queue](const ipc::ListenerEvent &event) {
        if (!event.peer) {
            if (event.error == ipc::kErrorConnectionInvalid)
                logger().notice("_nbx_accycarrierd_handle_incoming_request connection error: %s\n",
                                ipc::errorDescription(event.error));
            else
                logger().notice("_nbx_accycarrierd_handle_incoming_request unexpected event: %s\n",
                                ipc::errorDescription(event.error));
            return;
        }
        std::weak_ptr<ipc::Connection> peer = event.peer;
        event.peer->setTargetQueue(queue);
        event.peer->setEventHandler([weak, peer](const Value &e) {
            if (auto self = weak.lock()) self->handleIncomingEvent(peer, e);
        });
        event.peer->activate();
    });
    listener_->activate();
    return true;
}

void ACPTransportServer::handleIncomingEvent(const std::weak_ptr<ipc::Connection> &weakConnection, const Value &event) {
    auto connection = weakConnection.lock();
    if (!connection) return;
    if (ipc::isErrorEvent(event)) {
        logger().notice("_nbx_accycarrierd_handle_incoming_request event error: %s\n", ipc::errorDescription(event));
        deleteClientPortsUsingConnection(connection.get());
        toldNoClientPorts_.erase(connection.get());
        connection->cancel();
        return;
    }
    if (event.isDictionary()) handleIncomingRequest(connection, event);
}

bool ACPTransportServer::hasEntitlement(const ipc::Connection &connection, const char *entitlement,
                                        const std::string &request) const {
    if (connection.hasEntitlement(entitlement)) return true;
    if (!connection.mayLogRefusal()) return false;  // a flood of refusals is not logged whole
    if (connection.peer().executable.empty()) {
        logger().error("Unable to create security task from audit token.");
    } else {
        logger().error("Unable to get entitlement '%s', error: %s", entitlement, "not granted");
    }
    logger().error("Refusing \"%s\" from %@", request, connection.peer());
    return false;
}

void ACPTransportServer::handleIncomingRequest(const std::shared_ptr<ipc::Connection> &connection,
                                               const Value &message) {
    const std::string *typePtr = stringEntry(message, "requestType");
    if (!typePtr) return;
    const std::string &type = *typePtr;
    const AcpPortID portID = uintEntry(message, "portID");

    // Client-port requests, from apps holding the client-port entitlement.
    if (type == "ACPClientPortRegisterStr" || type == "ACPClientPortUnregisterStr" || type == "dataArrived") {
        if (!hasEntitlement(*connection, kACPClientPortEntitlement, type)) return;
        if (!clientPortsAvailableFor(*connection)) return;
        const std::string *uuid = stringEntry(message, "ACPClientPortUUIDStr");
        if (type == "ACPClientPortRegisterStr") {
            ACPTSyslogAtLevel(
                1, "_nbx_accycarrierd_handle_incoming_request handling kNBXACPClientPortRegisterStr for uuid: %s\n",
                uuid ? *uuid : std::string("(null)"));
            registerClientPortAccessoryConnection(uuid, connection);
        } else if (type == "ACPClientPortUnregisterStr") {
            ACPTSyslogAtLevel(
                1, "_nbx_accycarrierd_handle_incoming_request handling kNBXACPClientPortUnregisterStr for uuid: %s\n",
                uuid ? *uuid : std::string("(null)"));
            unregisterClientPortAccessory(uuid, connection.get());
        } else {
            const platform::Bytes *data = dataEntry(message, "data");
            if (!uuid || !data) return;
            ACPTSyslogAtLevel(
                1,
                "_nbx_accycarrierd_handle_incoming_request handling kNBXDataArrivedStr for uuid: %s with %lu bytes\n",
                *uuid, data->size());
            // The whole chunk, however long.
            clientPortReceivedDataDataPtrLength(uuid, data->data(), data->size(), connection.get());
        }
        return;
    }

    // Everything else drives ports, power, lock-outs and authentication
    // results: accylinkd's requests. Other peers get the answers of an
    // unknown port. Unknown names are ignored. Never destroyed: a request
    // may still be handled while the daemon exits.
    static const auto &kAccylinkdRequests = *new std::set<std::string, std::less<>>{
        "transmitData", "setPortLockout", "getPortLockout", "getHasQ31To30PinAdapter", "USBHostHIDComponentInfo",
        "NativeBTHIDComponentInfoStr", "kBTHIDPriorityHigh", "kBTHIDPriorityDefault", "handleAuthenticationPassed",
        "handleAuthenticationFailed", "getPortOvrinIDAuthState", "ping", "acpdTransportListStates",
        "accylinkdTransportListStates", "deviceUUID", "ACPShutdownAcpTransportPort", "accessoryPowerDisable",
        "accessoryPowerToggle"};
    if (!kAccylinkdRequests.count(type)) return;
    const bool entitled = isTransportClient(*connection, type);
    auto withPort = [&](const std::function<void(AcpTransport &)> &work) {
        return entitled && WithListedPort(portID, work);
    };

    if (type == "transmitData") {
        Value reply = replyFor(message, "kNBXTransmitDataStr");
        if (reply.isNull()) return;
        const platform::Bytes *data = dataEntry(message, "data");
        const bool waitSendDone = boolEntry(message, "waitSendDone");
        ACPTSyslogAtLevel(1,
                          "_nbx_accycarrierd_handle_incoming_request::transmitData: portAddr = %llu, dataLength = %lu "
                          "waitSendDone: %d\n",
                          portID, data ? data->size() : 0, waitSendDone);
        int64_t result = kGeneralErrorSigned;
        withPort([&](AcpTransport &port) {
            if (data && !data->empty() && port.m_bPacketParsingEnabled)
                result = port.PortTransmitData(data->data(), data->size(), waitSendDone, message);
        });
        reply.set("result", result);
        connection->send(reply);
    } else if (type == "setPortLockout") {
        ACPT_TRACE("portAddr = %llu\n", portID);
        std::optional<int> listedType;
        withPort([&](AcpTransport &port) {
            port.LockoutPort();
            listedType = port.GetPortType();
        });
        // The bus is asked with the port list released: its teardown takes
        // the list's lock inside a tree's.
        if (listedType) AuthStateUpdateByPortID(*listedType, acp9PinAuthStateFail, std::nullopt);
    } else if (type == "getPortLockout") {
        Value reply = replyFor(message, "kNBXGetPortLockoutStr");
        if (reply.isNull()) return;
        ACPT_TRACE("portAddr = %llu\n", portID);
        uint64_t result = kGeneralErrorUnsigned;
        bool locked = false;
        withPort([&](AcpTransport &port) {
            result = 0;
            locked = IsPortLockedOut(&port);
        });
        reply.set("result", result);
        reply.set("bAuthLockout", locked);
        connection->send(reply);
    } else if (type == "getHasQ31To30PinAdapter") {
        Value reply = replyFor(message, "kNBXGetHasQ31To30PinAdapterStr");
        if (reply.isNull()) return;
        const std::optional<bool> adapter = hasQ31To30PinAdapter();
        reply.set("result", adapter ? uint64_t(0) : kGeneralErrorUnsigned);
        reply.set("bHasQ31To30PinAdapter", adapter.value_or(false));
        connection->send(reply);
    } else if (type == "USBHostHIDComponentInfo") {
        ACPT_TRACE("USBHostHIDComponentInfo for portAddr %llu\n", portID);
        withPort([&](AcpTransport &port) {
            port.AddInterfaceAndHIDFunction(uintEntry(message, "interfaceNumber"),
                                            uintEntry(message, "HIDFunctionType"));
        });
    } else if (type == "NativeBTHIDComponentInfoStr") {
        ACPT_TRACE("NativeBTHIDComponent for portAddr %llu\n", portID);
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() != kAcpPortTypeBluetooth) return;
            const uint64_t function = uintEntry(message, "HIDFunctionType");
            logger().notice("Found hidFunctionType %d for BT port", function);
            port.SetHIDFunction(function);
        });
    } else if (type == "kBTHIDPriorityHigh") {
        if (!entitled) return;
        // The work queues have no priorities here: the root queue is kept
        // for the request's sake and nothing is retargeted.
        if (!highPriorityRootQueue_)
            highPriorityRootQueue_ = Queue::createSerial("com.ovrin.acptransport.accycarrierdhighPriorityRootQueue");
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() == kAcpPortTypeBluetooth) SetReceivePriority(dynamic_cast<CAcpPortBT *>(&port), true);
        });
        logger().notice("[#%s] high priority queue is set in accycarrierd", "HID");
    } else if (type == "kBTHIDPriorityDefault") {
        if (!entitled) return;
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() == kAcpPortTypeBluetooth) SetReceivePriority(dynamic_cast<CAcpPortBT *>(&port), false);
        });
        highPriorityRootQueue_.reset();
        logger().notice("[#%s] resetting target queue to default", "HID");
    } else if (type == "handleAuthenticationPassed") {
        ACPT_TRACE("authentication passed for portAddr %llu\n", portID);
        std::optional<int> listedType;
        withPort([&](AcpTransport &port) {
            const bool hasNCM = boolEntry(message, "hasNCM");
            int32_t interfaceNumber = -1;
            if (hasNCM) {
                // Beyond 32 bits it names no interface: the port refuses it.
                const uint64_t given = uintEntry(message, "NCMInterfaceNumber");
                interfaceNumber = given > INT32_MAX ? -1 : static_cast<int32_t>(given);
                ACPT_TRACE("hasNCM interface at interface number %d\n", interfaceNumber);
            }
            port.HandleNCMSupport(hasNCM, interfaceNumber);
            port.HandleAuthenticationPassed();
            listedType = port.GetPortType();
        });
        if (listedType) {
            std::optional<AcpAuthCertCapsInt> caps;
            const Value *given = message.get("authenticationCertCaps");
            const platform::Bytes *bytes = given ? given->asData() : nullptr;
            if (bytes && bytes->size() == sizeof(AcpAuthCertCapsInt)) {
                caps.emplace();
                std::copy(bytes->begin(), bytes->end(), caps->begin());
            } else {
                logger().error("%s:%d Length of cert caps %lu does not match AcpAuthCertCapsInt_t = %lu, "
                               "pAuthCertCaps = %hhx",
                               __func__, __LINE__, uint64_t(bytes ? bytes->size() : 0),
                               uint64_t(sizeof(AcpAuthCertCapsInt)), uint64_t(bytes ? 1 : 0));
            }
            AuthStateUpdateByPortID(*listedType, acp9PinAuthStatePass, caps);
        }
    } else if (type == "handleAuthenticationFailed") {
        const uint64_t daemon = uintEntry(message, "daemonMakingRequest");
        ACPT_TRACE("authentication failed for portAddr %llu and daemonType %d\n", portID, daemon);
        withPort([&](AcpTransport &port) {
            const bool determined = port.m_bACPVersionDetermined;
            const bool acp2 = port.m_bACP2;
            if (!determined || (daemon == 0 && !acp2) || (daemon == 1 && acp2)) {
                port.HandleAuthenticationFailed();
                return;
            }
            logger().error(
                "ERROR - Skipping HandleAuthenticationFailed! port->m_bACPVersionDetermined = %d, daemonType = %d, "
                "port->m_bACP2 = %d",
                determined, daemon, acp2);
        });
    } else if (type == "getPortOvrinIDAuthState") {
        Value reply = replyFor(message, "kNBXGetPortOvrinIDAuthStateStr");
        if (reply.isNull()) return;
        std::optional<int32_t> portNumber;
        withPort([&](AcpTransport &port) { portNumber = port.m_portNumber; });
        const auto state = portNumber ? GetAuthStateByPortInstance(*portNumber) : CAcpPortOvrinIDBus::AuthSnapshot{};
        reply.set("portID", portID);
        reply.set("portOvrinIDAuthState", uint64_t(state.state));
        if (state.caps != AcpAuthCertCapsInt{})
            reply.set("portOvrinIDAuthCertCaps", platform::Bytes(state.caps.begin(), state.caps.end()));
        if (state.serial) reply.set("portOvrinIDAuthCertSerial", *state.serial);
        connection->send(reply);
    } else if (type == "ping") {
        if (entitled) ACPTSyslogAtLevel(1, "_nbx_accycarrierd_handle_incoming_request::ping");
    } else if (type == "acpdTransportListStates" || type == "accylinkdTransportListStates") {
        if (!entitled) return;
        const bool items = boolEntry(message, "transportListContainsItems");
        if (type == "acpdTransportListStates") {
            ACPTSyslogAtLevel(
                1, "_nbx_accycarrierd_handle_incoming_request::acpdTransportListStates listContainsItems: %d\n", items);
            acpdPortListContainsItems_ = items;
        } else {
            ACPTSyslogAtLevel(
                1, "_nbx_accycarrierd_handle_incoming_request::accylinkdTransportListStates listContainsItems: %d\n",
                items);
            accylinkdPortListContainsItems_ = items;
        }
        updateDeviceUUIDState();
        updateSleepAssertionState();
    } else if (type == "deviceUUID") {
        Value reply = replyFor(message, "kNBXACPTransportDeviceUUIDStr");
        if (reply.isNull()) return;
        auto uuid = entitled ? deviceUUIDStr() : std::nullopt;
        ACPTSyslogAtLevel(1, "Handling the kNBXACPTransportDeviceUUIDStr NBX message, uuid: %@\n",
                          Value(uuid.value_or("(null)")));
        reply.set("isValid", uuid.has_value());
        if (uuid) reply.set("uuid", *uuid);
        connection->send(reply);
    } else if (type == "ACPShutdownAcpTransportPort") {
        if (!inCarCapability_) return;
        ACPTSyslogAtLevel(1, "Handling the kNBXShutdownAcpTransportPortStr NBX message");
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() == kAcpPortTypeClientPort) detachClientPort(&port);
        });
    } else if (type == "accessoryPowerDisable") {
        // Only the current USB host port is switched off this way. It is
        // compared and removed under the list's lock, so no other port
        // that took its place goes instead.
        if (uintEntry(message, "portType") != kAcpPortTypeUSB) return;
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() == kAcpPortTypeUSB && &port == usbHostPort()) removeUSBHostPort();
        });
    } else if (type == "accessoryPowerToggle") {
        if (uintEntry(message, "portType") != kAcpPortTypeSerial) return;
        withPort([&](AcpTransport &port) {
            if (port.GetPortType() != kAcpPortTypeSerial) return;
            auto manager = acpPortManagerForDevPort(&port);
            if (!manager) return;
            const platform::devreg::io_service_t upstream = manager->service();
            logger().notice("SR: %s:%d Toggling Acc Power for service: %u, upstreamService: %u", __func__, __LINE__,
                            upstream, upstream);
            toggleAccessoryPowerForPortService(upstream);
        });
    }
}

bool ACPTransportServer::clientPortsAvailableFor(const ipc::Connection &connection) {
    if (inCarCapability_) return true;
    if (toldNoClientPorts_.insert(&connection).second)
        logger().error("Refusing client-port requests from %@: this device has no client ports (device fact \"%s\" "
                       "is not true)",
                       connection.peer(), kACPPlenarCapabilityFact);
    return false;
}

bool ACPTransportServer::isTransportClient(const ipc::Connection &connection, const std::string &request) const {
    return hasEntitlement(connection, kACPTransportClientEntitlement, request);
}

// --- the connection to accylinkd ------------------------------------------------------

void ACPTransportServer::checkNBXConnections() {
    std::lock_guard lock(connectionMutex_);
    if (accylinkdConnection_) return;
    accylinkdConnection_ =
        ACPNBXConnection::createWithServiceNameQueueName(kAccylinkdServiceName, kAccylinkdConnectionQueueName);
    if (!accylinkdConnection_) return;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    accylinkdConnection_->setDisconnectBlock([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->shutdownQ_->async([weak] {
            if (auto s = weak.lock()) s->acp2Disconnect();
        });
    });
}

std::shared_ptr<ACPNBXConnection> ACPTransportServer::accylinkdConnection() const {
    std::lock_guard lock(connectionMutex_);
    return accylinkdConnection_;
}

void ACPTransportServer::sendMessageToAccylinkd(const Value &message) {
    if (auto connection = accylinkdConnection()) connection->sendMessage(message);
}

bool ACPTransportServer::isAccylinkdAvailable() { return notifyState(kAccylinkdAvailabilityNotification) != 0; }

}  // namespace accessory
