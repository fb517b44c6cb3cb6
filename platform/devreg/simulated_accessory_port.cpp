#include "platform/devreg/simulated_accessory_port.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "platform/devreg/accessory_port.h"
#include "platform/devreg/devreg.h"

namespace platform::devreg {
namespace {

struct Range {
    int64_t min, max;
};

// What a set may name: numbers in their range, or booleans.
std::optional<Range> settableNumber(const std::string &key) {
    if (key == kAccPortUSBCurrentLimitBase || key == kAccPortAccessoryUsedCurrent) return Range{0, 0xFFFF};
    if (key == kAccPortUSBCurrentOffset) return Range{-0xFFFF, 0xFFFF};
    if (key == kAccPortUSBMode) return Range{0, 4};
    if (key == kAccPortAccessoryPowerMode) return Range{1, 3};
    return std::nullopt;
}
bool settableFlag(const std::string &key) { return key == kAccPortBatteryPackMode || key == kAccPortPowerDuringSleep; }

int64_t number(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? 0 : it->second.intValue(0);
}

}  // namespace

Value::Dictionary SimulatedAccessoryPort::primaryPortProperties() {
    return {
        {kAccPortPortNumber, Value(1)},
        {kAccPortUSBCurrentLimitBase, Value(500)},
        {kAccPortUSBCurrentOffset, Value(0)},
        {kAccPortUSBCurrentLimit, Value(500)},
        {kAccPortUSBChargingVoltage, Value(5000)},
        {kAccPortBatteryPackMode, Value(false)},
        {kAccPortAccessoryUsedCurrent, Value(0)},
        {kAccPortActivePowerMode, Value(2)},
        {kAccPortPowerModeCurrentLimits,
         Value(Value::Array{Value(0), Value(100), Value(500), Value(1000), Value(2400)})},
        {kAccPortSupportsPowerDuringSleep, Value(true)},
        {kAccPortPowerDuringSleep, Value(false)},
        {kAccPortAccessoryPowerMode, Value(3)},
        {kAccPortUSBConnectType, Value(0)},
        {kAccPortUSBConnectActive, Value(false)},
    };
}

std::unique_ptr<SimulatedAccessoryPort> SimulatedAccessoryPort::publish(Value::Dictionary properties,
                                                                        IOReturn *status) {
    std::unique_ptr<SimulatedAccessoryPort> port(new SimulatedAccessoryPort);
    port->state_ = properties;
    PublishSpec spec;
    spec.className = kAccessoryPortManagerClass;
    spec.superclasses = {"IOService"};
    spec.properties = std::move(properties);
    spec.userClients[0] = {};
    PublishedEntry::Handlers h;
    h.open = [](uint64_t, uint32_t, const EntryCaller &) { return kIOReturnSuccess; };
    h.close = [](uint64_t) {};
    SimulatedAccessoryPort *raw = port.get();
    // The entry ends with this object, so its handlers never outlive it.
    h.setProperties = [raw](const Value::Dictionary &props, const EntryCaller &) { return raw->set(props); };
    auto entry = PublishedEntry::publish(std::move(spec), std::move(h), nullptr, status);
    if (!entry) return nullptr;
    std::lock_guard lock(port->mutex_);
    port->entry_ = std::move(entry);
    return port;
}

SimulatedAccessoryPort::~SimulatedAccessoryPort() {
    if (!entry_) return;
    entry_->terminate();
    // A set already taken runs to its end before the object goes.
    entry_->queue()->sync([] {});
}

Value::Dictionary SimulatedAccessoryPort::properties() {
    std::lock_guard lock(mutex_);
    return state_;
}

IOReturn SimulatedAccessoryPort::change(const Value::Dictionary &properties, uint32_t message) {
    {
        std::lock_guard lock(mutex_);
        for (const auto &[k, v] : properties) state_[k] = v;
    }
    IOReturn status = entry_->updateProperties(properties);
    if (status == kIOReturnSuccess && message) status = entry_->sendMessage(message);
    return status;
}

// On the entry's queue.
IOReturn SimulatedAccessoryPort::set(const Value::Dictionary &properties) {
    if (properties.empty()) return kIOReturnBadArgument;
    for (const auto &[key, value] : properties) {
        if (settableFlag(key)) {
            if (!value.isBool()) return kIOReturnBadArgument;
            continue;
        }
        auto range = settableNumber(key);
        if (!range) return kIOReturnNotWritable;
        if (!value.isNumber()) return kIOReturnBadArgument;
        const int64_t n = value.intValue(range->max + 1);
        if (n < range->min || n > range->max) return kIOReturnBadArgument;
    }
    Value::Dictionary changed;
    std::vector<uint32_t> messages;
    std::shared_ptr<PublishedEntry> entry;
    {
        std::lock_guard lock(mutex_);
        // A set can come in before publish() has handed the entry over.
        if (!(entry = entry_)) return kIOReturnNotReady;
        const Value::Dictionary before = state_;
        for (const auto &[key, value] : properties) {
            if (key == kAccPortUSBMode) continue;  // a request, not a state
            state_[key] = value.isBool() ? value : Value(value.intValue(0));
        }
        const int64_t limit = std::max<int64_t>(0, number(state_, kAccPortUSBCurrentLimitBase) +
                                                       number(state_, kAccPortUSBCurrentOffset));
        state_[kAccPortUSBCurrentLimit] = Value(limit);
        if (auto mode = properties.find(kAccPortUSBMode); mode != properties.end()) {
            // 0 leaves the host role for the device role, 1 is the device
            // role, 2 and 3 the host role; 4 disconnects, keeping the role.
            const int64_t m = mode->second.intValue(0);
            if (m == 4) {
                state_[kAccPortUSBConnectActive] = Value(false);
            } else {
                state_[kAccPortUSBConnectType] = Value(m == 0 ? 2 : m == 1 ? 3 : 4);
                state_[kAccPortUSBConnectActive] = Value(true);
            }
        }
        for (const auto &[key, value] : state_) {
            auto it = before.find(key);
            if (it == before.end() || !(it->second == value)) changed[key] = value;
        }
        auto did = [&](const char *key) { return changed.count(key) != 0; };
        if (did(kAccPortUSBCurrentLimit)) messages.push_back(kAccPortMessageUSBCurrentChanged);
        if (did(kAccPortBatteryPackMode)) messages.push_back(kAccPortMessageBatteryPackModeChanged);
        if (did(kAccPortAccessoryPowerMode)) messages.push_back(kAccPortMessageAccessoryPowerChanged);
        if (did(kAccPortUSBConnectType) || did(kAccPortUSBConnectActive))
            messages.push_back(kAccPortMessageUSBConnectChanged);
    }
    if (changed.empty()) return kIOReturnSuccess;
    IOReturn status = entry->updateProperties(changed);
    for (uint32_t m : messages)
        if (status == kIOReturnSuccess) status = entry->sendMessage(m);
    return status;
}

}  // namespace platform::devreg
