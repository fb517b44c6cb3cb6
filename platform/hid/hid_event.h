#pragma once
// HID events made by a plug-in from device data: accelerometer samples and
// vendor-defined data, each with a time stamp in host ticks.

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::hid {

enum class IOHIDEventType : uint32_t {
    kIOHIDEventTypeVendorDefined = 1,
    kIOHIDEventTypeAccelerometer = 13,
};

struct IOHIDEvent {
    IOHIDEventType type = IOHIDEventType::kIOHIDEventTypeVendorDefined;
    uint64_t timeStamp = 0;
    uint32_t options = 0;
    // Accelerometer.
    float x = 0, y = 0, z = 0;
    // Vendor-defined.
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    uint32_t version = 0;
    std::vector<uint8_t> data;
};
using IOHIDEventRef = std::shared_ptr<IOHIDEvent>;

inline IOHIDEventRef IOHIDEventCreateAccelerometerEvent(uint64_t timeStamp, float x, float y, float z,
                                                        uint32_t options) {
    auto event = std::make_shared<IOHIDEvent>();
    event->type = IOHIDEventType::kIOHIDEventTypeAccelerometer;
    event->timeStamp = timeStamp;
    event->x = x;
    event->y = y;
    event->z = z;
    event->options = options;
    return event;
}

inline IOHIDEventRef IOHIDEventCreateVendorDefinedEvent(uint64_t timeStamp, uint32_t usagePage, uint32_t usage,
                                                        uint32_t version, const uint8_t *data, uint32_t length,
                                                        uint32_t options) {
    auto event = std::make_shared<IOHIDEvent>();
    event->type = IOHIDEventType::kIOHIDEventTypeVendorDefined;
    event->timeStamp = timeStamp;
    event->usagePage = usagePage;
    event->usage = usage;
    event->version = version;
    if (data && length) event->data.assign(data, data + length);
    event->options = options;
    return event;
}

}  // namespace platform::hid
