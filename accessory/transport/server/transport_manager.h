#pragma once
// ACPTransportManager: one per accessory-manager service of the device
// registry. It follows the service's interest messages for the accessory's
// resistor ID.

#include <atomic>
#include <memory>

#include "platform/devreg/devreg.h"

namespace accessory {

// Interest messages of an accessory manager.
inline constexpr uint32_t kACPResistorIDMessageFirst = 0xE3FF8000;
inline constexpr uint32_t kACPResistorIDMessageLast = 0xE3FF800F;
inline constexpr uint32_t kACPResistorIDClearedMessage = 0xE3FF8011;
// What accResistorID answers when there is no ID.
inline constexpr int32_t kACPNoResistorID = 100;

class ACPTransportManager : public std::enable_shared_from_this<ACPTransportManager> {
  public:
    // The manager retains the service; its interest messages arrive where
    // notificationPort delivers.
    static std::shared_ptr<ACPTransportManager> createWithServiceAndNotificationPort(
        platform::devreg::io_service_t service, const platform::devreg::IONotificationPortRef &notificationPort);
    ~ACPTransportManager();
    ACPTransportManager(const ACPTransportManager &) = delete;
    ACPTransportManager &operator=(const ACPTransportManager &) = delete;

    int32_t accResistorID();
    platform::devreg::io_service_t service() const { return service_; }
    int32_t portNumber() const { return portNumber_; }

    void handleInterestMessage(platform::devreg::io_service_t service, uint32_t message);

    struct Private {};
    ACPTransportManager(Private, platform::devreg::io_service_t service);

  private:
    platform::devreg::io_service_t service_;
    platform::devreg::io_object_t notification_ = platform::devreg::IO_OBJECT_NULL;
    int32_t portNumber_ = 0;
    std::atomic<int32_t> accResistorID_{-1};
};

// The accessory manager's primary port, or none.
std::optional<int32_t> ACPAccessoryManagerPrimaryPort(platform::devreg::io_service_t service);
// The connector's own accessory manager with that primary port (a new
// handle), or 0.
platform::devreg::io_service_t ACPCopyAccessoryManagerForPrimaryPort(int32_t port);
// Opens the manager's user client, makes one configure call and closes it.
platform::devreg::IOReturn ACPConfigureAccessoryManager(platform::devreg::io_service_t service, uint32_t selector,
                                                        uint64_t value, uint64_t *answer = nullptr);

}  // namespace accessory
