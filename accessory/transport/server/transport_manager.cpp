/*
 * Follows one accessory manager in the device registry and offers helpers to find and configure
 * such managers. The factory retains the service and subscribes to its interest messages, which
 * update a remembered resistor ID; the getter goes to the registry only while that ID is unknown.
 * The free functions keep no state: they read a manager's primary port, search for the connector
 * with a given port, or make one call over a short-lived connection.
 */
#include "accessory/transport/server/transport_manager.h"

#include "accessory/transport/ports/ovrin_id_bus.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/devreg/accessory_manager.h"

namespace accessory {

namespace dr = platform::devreg;

namespace {
const platform::log::Handle &logger() { return ACPTLog("PortManager"); }
}  // namespace

// Stores the handle without retaining it; the factory takes the reference that the destructor
// gives back.
ACPTransportManager::ACPTransportManager(Private, dr::io_service_t service) : service_(service) {}

// Does not return null on a registry failure: the caller gets an object without a service, or one
// that receives no messages.
std::shared_ptr<ACPTransportManager> ACPTransportManager::createWithServiceAndNotificationPort(
    dr::io_service_t service, const dr::IONotificationPortRef &notificationPort) {
    auto self = std::make_shared<ACPTransportManager>(Private{}, service);
    if (dr::IOReturn status = dr::IOObjectRetain(service); status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOObjectRetain failed %#x", ACPTFileName(__FILE__), __func__, __LINE__,
                       status);
        // Clearing the handle keeps the destructor from releasing a reference that was not
        // obtained, and makes accResistorID answer kACPNoResistorID.
        self->service_ = dr::IO_OBJECT_NULL;
        return self;
    }
    // The callback holds only a weak reference, so the subscription does not keep the manager
    // alive and a late message finds nothing to update.
    std::weak_ptr<ACPTransportManager> weak = self;
    dr::IOReturn status = notificationPort
                              ? dr::IOServiceAddInterestNotification(
                                    notificationPort, service, dr::kIOGeneralInterest,
                                    [weak](dr::io_service_t s, uint32_t message, intptr_t) {
                                        if (auto m = weak.lock()) m->handleInterestMessage(s, message);
                                    },
                                    &self->notification_)
                              : dr::kIOReturnBadArgument;
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d couldn't add interest notification %#x", ACPTFileName(__FILE__), __func__,
                       __LINE__, status);
    }
    // A missing port is stored as 0 and can no longer be told from a real 0.
    self->portNumber_ = ACPAccessoryManagerPrimaryPort(service).value_or(0);
    return self;
}

ACPTransportManager::~ACPTransportManager() {
    if (notification_) dr::IOObjectRelease(notification_);
    if (service_) dr::IOObjectRelease(service_);
}

void ACPTransportManager::handleInterestMessage(dr::io_service_t service, uint32_t message) {
    if (service == dr::IO_OBJECT_NULL) {
        logger().error("ERROR - %s:%s - %d service is NULL", ACPTFileName(__FILE__), __func__, __LINE__);
        return;
    }
    // The low four bits carry the ID, so a message in this range ending in hex 5 sets ID 5. A
    // cleared message sets -1, which makes the next accResistorID call read the registry again.
    if (message >= kACPResistorIDMessageFirst && message <= kACPResistorIDMessageLast)
        accResistorID_ = static_cast<int32_t>(message & 0xF);
    else if (message == kACPResistorIDClearedMessage)
        accResistorID_ = -1;
}

// Inside the class -1 means unknown; callers see kACPNoResistorID instead. While the registry has
// no number either, each call reads it anew.
int32_t ACPTransportManager::accResistorID() {
    if (service_ == dr::IO_OBJECT_NULL) return kACPNoResistorID;
    if (accResistorID_ == -1)
        accResistorID_ = static_cast<int32_t>(
            dr::IORegistryEntryCreateCFProperty(service_, dr::kAccMgrAccessoryIDKey).intValue(-1));
    int32_t id = accResistorID_;
    return id == -1 ? kACPNoResistorID : id;
}

// Keeps a missing or non-numeric property apart from port 0, so such a manager matches no port in
// the search below.
std::optional<int32_t> ACPAccessoryManagerPrimaryPort(dr::io_service_t service) {
    const platform::Value port = dr::IORegistryEntryCreateCFProperty(service, dr::kAccMgrPrimaryPortKey);
    if (!port.isNumber()) return std::nullopt;
    return static_cast<int32_t>(port.intValue(0));
}

// The caller owns the returned handle and must release it; it is null when no connector has the
// port.
dr::io_service_t ACPCopyAccessoryManagerForPrimaryPort(int32_t port) {
    dr::io_iterator_t it = dr::IO_OBJECT_NULL;
    if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching(dr::kAccessoryManagerClass),
                                         &it) != dr::kIOReturnSuccess)
        return dr::IO_OBJECT_NULL;
    dr::io_service_t found = dr::IO_OBJECT_NULL;
    // The loop runs on after a match so that each remaining handle is released too; the first
    // match wins.
    while (dr::io_service_t s = dr::IOIteratorNext(it)) {
        bool match = !found && ACPAccessoryManagerPrimaryPort(s) == port;
        if (match) {
            // An accessory behind another connector's manager may carry the
            // same number: only a chain's top is a connector.
            dr::io_service_t up = CAcpPortOvrinIDBus::TopAccessoryManager(s);
            match = up == dr::IO_OBJECT_NULL;
            if (up) dr::IOObjectRelease(up);
        }
        if (match)
            found = s;
        else
            dr::IOObjectRelease(s);
    }
    dr::IOObjectRelease(it);
    return found;
}

dr::IOReturn ACPConfigureAccessoryManager(dr::io_service_t service, uint32_t selector, uint64_t value,
                                          uint64_t *answer) {
    dr::io_connect_t connect = dr::IO_OBJECT_NULL;
    dr::IOReturn status = dr::IOServiceOpen(service, dr::kAccMgrUserClientType, &connect);
    if (status != dr::kIOReturnSuccess) return status;
    uint64_t out = 0;
    uint32_t outCount = answer ? 1 : 0;
    status = dr::IOConnectCallScalarMethod(connect, selector, &value, 1, answer ? &out : nullptr,
                                           answer ? &outCount : nullptr);
    // The answer is written only on success, as 0 if the call returned no scalar; after a failure
    // the caller's variable is untouched.
    if (answer && status == dr::kIOReturnSuccess) *answer = outCount ? out : 0;
    dr::IOServiceClose(connect);
    return status;
}

}  // namespace accessory
