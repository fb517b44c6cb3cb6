#pragma once
// HID events: accelerometer samples and vendor-defined data a plug-in makes
// from device data, and keyboard events (a button going down or up) the
// event system delivers, each with a time stamp in host ticks.

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::hid {

enum class IOHIDEventType : uint32_t {
    kIOHIDEventTypeVendorDefined = 1,
    kIOHIDEventTypeKeyboard = 3,
    kIOHIDEventTypeAccelerometer = 13,
};

struct IOHIDEvent {
    IOHIDEventType type = IOHIDEventType::kIOHIDEventTypeVendorDefined;
    uint64_t timeStamp = 0;
    uint32_t options = 0;
    // Accelerometer.
    float x = 0, y = 0, z = 0;
    // Vendor-defined and keyboard.
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    uint32_t version = 0;
    std::vector<uint8_t> data;
    // Keyboard.
    bool down = false;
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

inline IOHIDEventRef IOHIDEventCreateKeyboardEvent(uint64_t timeStamp, uint32_t usagePage, uint32_t usage, bool down,
                                                   uint32_t options) {
    auto event = std::make_shared<IOHIDEvent>();
    event->type = IOHIDEventType::kIOHIDEventTypeKeyboard;
    event->timeStamp = timeStamp;
    event->usagePage = usagePage;
    event->usage = usage;
    event->down = down;
    event->options = options;
    return event;
}

// Fields read by number: the event type in the upper half, the field's
// index in the lower.
enum IOHIDEventField : uint32_t {
    kIOHIDEventFieldKeyboardUsagePage = 0x30000,
    kIOHIDEventFieldKeyboardUsage = 0x30001,
    kIOHIDEventFieldKeyboardDown = 0x30002,
};

inline IOHIDEventType IOHIDEventGetType(const IOHIDEventRef &event) {
    return event ? event->type : IOHIDEventType::kIOHIDEventTypeVendorDefined;
}

// 0 for a field the event's type does not have.
inline int64_t IOHIDEventGetIntegerValue(const IOHIDEventRef &event, IOHIDEventField field) {
    if (!event || event->type != IOHIDEventType::kIOHIDEventTypeKeyboard) return 0;
    switch (field) {
        case kIOHIDEventFieldKeyboardUsagePage: return event->usagePage;
        case kIOHIDEventFieldKeyboardUsage: return event->usage;
        case kIOHIDEventFieldKeyboardDown: return event->down ? 1 : 0;
    }
    return 0;
}

}  // namespace platform::hid
