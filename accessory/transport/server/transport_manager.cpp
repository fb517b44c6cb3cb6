#include "accessory/transport/server/transport_manager.h"

#include "accessory/transport/ports/transport_logging.h"

namespace accessory {

namespace {
const platform::log::Handle &logger() { return ACPTLog("PortManager"); }
}  // namespace

ACPTransportManager::ACPTransportManager(Private, devreg::Service service) : service_(service) {}

std::shared_ptr<ACPTransportManager> ACPTransportManager::createWithServiceAndNotificationPort(
    devreg::Service service, std::shared_ptr<platform::dispatch::Queue> notificationQueue) {
    auto self = std::make_shared<ACPTransportManager>(Private{}, service);
    auto &registry = devreg::DeviceRegistry::shared();
    if (!registry.primaryPort(service)) {
        logger().error("ERROR - %s:%s - %d retaining the service failed %#x", ACPTFileName(__FILE__), __func__,
                       __LINE__, devreg::kDevRegBadArgument);
    }
    std::weak_ptr<ACPTransportManager> weak = self;
    self->notification_ = registry.addInterestNotification(service, std::move(notificationQueue),
                                                           [weak](devreg::Service s, uint32_t message) {
                                                               if (auto m = weak.lock())
                                                                   m->handleInterestMessage(s, message);
                                                           });
    if (self->notification_ == 0) {
        logger().error("ERROR - %s:%s - %d couldn't add interest notification %#x", ACPTFileName(__FILE__), __func__,
                       __LINE__, devreg::kDevRegError);
    }
    self->portNumber_ = registry.primaryPort(service).value_or(0);
    return self;
}

ACPTransportManager::~ACPTransportManager() {
    if (notification_) devreg::DeviceRegistry::shared().removeNotification(notification_);
}

void ACPTransportManager::handleInterestMessage(devreg::Service service, uint32_t message) {
    if (service == 0) {
        logger().error("ERROR - %s:%s - %d service is NULL", ACPTFileName(__FILE__), __func__, __LINE__);
        return;
    }
    if (message >= kACPResistorIDMessageFirst && message <= kACPResistorIDMessageLast)
        accResistorID_ = static_cast<int32_t>(message & 0xF);
    else if (message == kACPResistorIDClearedMessage)
        accResistorID_ = -1;
}

int32_t ACPTransportManager::accResistorID() {
    if (service_ == 0) return kACPNoResistorID;
    if (accResistorID_ == -1) accResistorID_ = devreg::DeviceRegistry::shared().accessoryID(service_);
    int32_t id = accResistorID_;
    return id == -1 ? kACPNoResistorID : id;
}

}  // namespace accessory
