#pragma once
// What both simulated sensor generations publish: a virtual HID device with
// the sensor's identity, whose feature-report reads go to the state's
// answer(id, report) and whose report writes go to its command(id, report),
// for as long as the state lives.

#include <memory>
#include <string>

#include "platform/hid/hid_device.h"
#include "platform/sensor/sensor_hid.h"

namespace platform::sensor {

template <class State>
std::unique_ptr<hid::VirtualHIDDevice> publishSimulatedSensor(const std::shared_ptr<State> &state,
                                                              const std::string &product, uint32_t configId,
                                                              bool isVirtual, devreg::IOReturn *status) {
    Value::Dictionary properties{{hid::kIOHIDPrimaryUsagePageKey, Value(0xFF00)},
                                 {hid::kIOHIDPrimaryUsageKey, Value(0x0B)},
                                 {hid::kIOHIDProductKey, Value(product)},
                                 {kConfigIDKey, Value(uint64_t{configId})},
                                 {"Built-In", Value(true)}};
    if (isVirtual) properties[kVirtualDeviceKey] = Value(true);
    std::weak_ptr<State> weak = state;
    return hid::VirtualHIDDevice::create(
        std::move(properties),
        [weak](hid::IOHIDReportType type, uint32_t id, Bytes &report) {
            auto st = weak.lock();
            if (!st || type != hid::kIOHIDReportTypeFeature) return devreg::kIOReturnUnsupported;
            return st->answer(id, report);
        },
        [weak](hid::IOHIDReportType type, uint32_t id, const Bytes &report) {
            auto st = weak.lock();
            if (!st || type == hid::kIOHIDReportTypeInput) return devreg::kIOReturnUnsupported;
            return st->command(id, report);
        },
        status);
}

}  // namespace platform::sensor
