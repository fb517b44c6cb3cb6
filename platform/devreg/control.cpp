/*
 * Turns each control call into one request dictionary, sends it over the process's shared
 * ClientCore connection and hands the reply back untouched. No state is kept here, and a daemon
 * that cannot be reached shows up as a not-responding status in the reply. The calls block until
 * the reply or the time-out.
 */
#include "platform/devreg/control.h"

#include "platform/devreg/client_core.h"
#include "platform/devreg/protocol.h"

namespace platform::devreg::control {

namespace p = protocol;
using detail::ClientCore;

Value requestSleep(bool force, std::optional<double> timeoutSeconds) {
    Value::Dictionary request{{p::kOp, Value(p::kOpSleep)}, {p::kForce, Value(force)}};
    // Without a value the key is left out, so the request names no time-out of its own.
    if (timeoutSeconds) request[p::kTimeout] = Value(*timeoutSeconds);
    // A sleep waits for every process's answer; leave room beyond the longest time-out.
    return ClientCore::shared().request(std::move(request), std::chrono::seconds(700));
}

Value requestWake() { return ClientCore::shared().request({{p::kOp, Value(p::kOpWake)}}); }

// Only the fields that are set are sent: a change with just level 40 carries the operation and the
// level, nothing about charging or external power.
Value setBattery(const BatteryChange &change) {
    Value::Dictionary request{{p::kOp, Value(p::kOpBattery)}};
    if (change.level) request[p::kLevelPercent] = Value(*change.level);
    if (change.maxCapacity) request[p::kMaxCapacity] = Value(*change.maxCapacity);
    if (change.charging) request[p::kCharging] = Value(*change.charging);
    if (change.external) request[p::kExternal] = Value(*change.external);
    return ClientCore::shared().request(std::move(request));
}

// One call is one edge; a full press takes a call with down true and another with down false.
Value pressButton(uint32_t usagePage, uint32_t usage, bool down) {
    return ClientCore::shared().request({{p::kOp, Value(p::kOpButton)},
                                         {p::kUsagePage, Value(uint64_t{usagePage})},
                                         {p::kUsage, Value(uint64_t{usage})},
                                         {p::kDown, Value(down)}});
}

Value setSecureElement(const Value::Dictionary &change) {
    Value::Dictionary request = change;
    // Written after the copy, so a key of the same name in the change cannot turn this into
    // another operation.
    request[p::kOp] = Value(p::kOpSecureElement);
    return ClientCore::shared().request(std::move(request));
}

Value bluetoothHci(const Value::Dictionary &change) {
    Value::Dictionary request = change;
    request[p::kOp] = Value(p::kOpBluetoothHci);
    return ClientCore::shared().request(std::move(request));
}

Value setStorageList(uint32_t selector, uint32_t index, const Bytes &data) {
    return ClientCore::shared().request({{p::kOp, Value(p::kOpQSPStorage)},
                                         {"selector", Value(uint64_t{selector})},
                                         {"index", Value(uint64_t{index})},
                                         {"data", Value(data)}});
}

// Shares its operation with setStorageList; the keys present tell the two apart.
Value setStorageCharacteristics(const Value::Dictionary &characteristics) {
    return ClientCore::shared().request({{p::kOp, Value(p::kOpQSPStorage)}, {"characteristics", Value(characteristics)}});
}

Value copyAssertions() { return ClientCore::shared().request({{p::kOp, Value(p::kOpAssertions)}}); }

Value copyRebootRequests() { return ClientCore::shared().request({{p::kOp, Value(p::kOpReboots)}}); }

}  // namespace platform::devreg::control
