#pragma once
// The app-protocol interfaces of a USB device: vendor-specific interfaces
// (class 255, subclass 0xF0, protocol 1, alternate setting 0) whose string
// descriptor names the protocol.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devreg/usb.h"

namespace accessory {

inline constexpr platform::devreg::USBInterfaceMatch kEAUSBInterfaceMatch{255, 0xF0, 1, 0};

struct EAUSBVendorInterface {
    std::shared_ptr<platform::devreg::USBInterface> interface;
    std::string protocolName;
};

// The device's app-protocol interfaces whose string could be read, in the
// device's order; none when the device is not in the registry or cannot be
// opened.
std::optional<std::vector<EAUSBVendorInterface>> EAUSBVendorInterfacesForDeviceID(uint64_t deviceID);

// A string descriptor's text: UTF-16LE from byte 2 to the length read.
std::string EAUSBStringFromDescriptor(const uint8_t *descriptor, uint32_t length);

}  // namespace accessory
