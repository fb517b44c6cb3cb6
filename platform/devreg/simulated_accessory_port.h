#pragma once
// A simulated accessory-port manager (accessory_port.h) a process publishes
// in the device registry: the power hardware of one wired accessory port.
// Its state is the entry's properties. A property set (kModifyEntitlement)
// names only keys the hardware takes, each with a value in range, or
// nothing of it is applied; what the set changes follows as the hardware
// would (the current limit from its base and offset, the USB connect type
// from the USB mode) and is told to watchers with the entry's messages.

#include <memory>
#include <mutex>

#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::devreg {

class SimulatedAccessoryPort {
  public:
    // A device's primary port (port number 1) with a 500 mA, 5 V supply,
    // accessory power on and nothing on USB.
    static Value::Dictionary primaryPortProperties();

    // Null, with the registry's status, when publishing fails.
    static std::unique_ptr<SimulatedAccessoryPort> publish(Value::Dictionary properties = primaryPortProperties(),
                                                           IOReturn *status = nullptr);
    ~SimulatedAccessoryPort();

    uint64_t entryID() const { return entry_->entryID(); }
    Value::Dictionary properties();
    // The hardware changes on its own (a cable, a supply) and says so.
    IOReturn change(const Value::Dictionary &properties, uint32_t message);

  private:
    SimulatedAccessoryPort() = default;
    IOReturn set(const Value::Dictionary &properties);

    std::mutex mutex_;
    Value::Dictionary state_;  // under mutex_
    std::shared_ptr<PublishedEntry> entry_;
};

}  // namespace platform::devreg
