#include "accessory/identity/ea_usb_vendor_interfaces.h"

#include <algorithm>
#include <array>

#include "platform/base/utf8.h"

namespace accessory {
namespace {

namespace devreg = platform::devreg;

// The interface's string (the device's standard string request).
std::optional<std::string> interfaceString(devreg::USBDevice &device, devreg::USBInterface &interface) {
    uint8_t index = 0;
    if (interface.getStringIndex(&index) != devreg::kIOReturnSuccess) return std::nullopt;
    std::array<uint8_t, 256> descriptor{};
    devreg::USBDeviceRequest request;
    request.requestType = 0x80;
    request.request = devreg::kUSBRequestGetDescriptor;
    request.value = static_cast<uint16_t>(0x0300 + index);
    request.index = devreg::kUSBLanguageEnglishUS;
    request.length = static_cast<uint16_t>(descriptor.size());
    request.data = descriptor.data();
    if (device.deviceRequest(request) != devreg::kIOReturnSuccess) return std::nullopt;
    return EAUSBStringFromDescriptor(descriptor.data(), std::min<uint32_t>(request.lengthDone, descriptor.size()));
}

}  // namespace

std::string EAUSBStringFromDescriptor(const uint8_t *descriptor, uint32_t length) {
    std::string out;
    for (uint32_t i = 2; i + 1 < length; i += 2) {
        uint32_t c = descriptor[i] | (descriptor[i + 1] << 8);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
            const uint32_t low = descriptor[i + 2] | (descriptor[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
        platform::appendUTF8(out, c);
    }
    return out;
}

std::optional<std::vector<EAUSBVendorInterface>> EAUSBVendorInterfacesForDeviceID(uint64_t deviceID) {
    if (deviceID == 0) return std::nullopt;
    const devreg::io_service_t service =
        devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IORegistryEntryIDMatching(deviceID));
    if (!service) return std::nullopt;
    auto device = devreg::USBDevice::create(service);
    devreg::IOObjectRelease(service);
    if (!device) return std::nullopt;
    devreg::io_iterator_t iterator = 0;
    if (device->createInterfaceIterator(kEAUSBInterfaceMatch, &iterator) != devreg::kIOReturnSuccess)
        return std::nullopt;
    std::vector<EAUSBVendorInterface> found;
    while (devreg::io_service_t each = devreg::IOIteratorNext(iterator)) {
        auto interface = devreg::USBInterface::create(each);
        devreg::IOObjectRelease(each);
        if (!interface) continue;
        if (auto name = interfaceString(*device, *interface)) found.push_back({std::move(interface), std::move(*name)});
    }
    devreg::IOObjectRelease(iterator);
    return found;
}

}  // namespace accessory
