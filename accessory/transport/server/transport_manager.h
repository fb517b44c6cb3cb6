#pragma once
// ACPTransportManager: one per accessory-manager service of the device
// registry. It follows the service's interest messages for the accessory's
// resistor ID.

#include <atomic>
#include <memory>

#include "accessory/transport/server/device_registry.h"
#include "platform/dispatch/queue.h"

namespace accessory {

// Interest messages of an accessory manager.
inline constexpr uint32_t kACPResistorIDMessageFirst = 0xE3FF8000;
inline constexpr uint32_t kACPResistorIDMessageLast = 0xE3FF800F;
inline constexpr uint32_t kACPResistorIDClearedMessage = 0xE3FF8011;
// What accResistorID answers when there is no ID.
inline constexpr int32_t kACPNoResistorID = 100;

class ACPTransportManager : public std::enable_shared_from_this<ACPTransportManager> {
  public:
    // notificationQueue: where the service's interest messages are handled.
    static std::shared_ptr<ACPTransportManager> createWithServiceAndNotificationPort(
        devreg::Service service, std::shared_ptr<platform::dispatch::Queue> notificationQueue);
    ~ACPTransportManager();
    ACPTransportManager(const ACPTransportManager &) = delete;
    ACPTransportManager &operator=(const ACPTransportManager &) = delete;

    int32_t accResistorID();
    devreg::Service service() const { return service_; }
    int32_t portNumber() const { return portNumber_; }

    void handleInterestMessage(devreg::Service service, uint32_t message);

    struct Private {};
    ACPTransportManager(Private, devreg::Service service);

  private:
    devreg::Service service_;
    devreg::NotificationToken notification_ = 0;
    int32_t portNumber_ = 0;
    std::atomic<int32_t> accResistorID_{-1};
};

}  // namespace accessory
