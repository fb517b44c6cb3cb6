#pragma once
// The device's own USB device controller (the port the phone or a computer
// sees): there is none on the host, so taking it off the bus is logged and
// recorded in the process (tests read the record).

#include <memory>
#include <vector>

#include "platform/devreg/io_types.h"

namespace platform::devreg {

class USBDeviceController {
  public:
    // Null, with *result set, when there is no controller (never here).
    static std::shared_ptr<USBDeviceController> create(IOReturn *result = nullptr);
    // 1 takes the controller off the bus until the next boot.
    IOReturn forceOffBus(int force);
};

// Every forceOffBus argument, oldest first.
std::vector<int> recordedForceOffBus();

}  // namespace platform::devreg
