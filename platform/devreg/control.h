#pragma once
// Driving the simulated hardware of corvel-devregd (tests and the control
// tool corvel-devregctl); needs kControlEntitlement. Each call answers the
// daemon's reply: "status" (an IOReturn) and what the call names.

#include <cstdint>
#include <optional>

#include "platform/value/value.h"

namespace platform::devreg::control {

// Sleep as power_manager.h tells; timeout (seconds) overrides the machine's
// acknowledgement time-out. Reply: "acknowledged" and "timedOut" (pids);
// kIOReturnNotPermitted with "prevented" (assertions) when refused;
// kIOReturnAborted with "cancelledBy" when a process cancelled it.
Value requestSleep(bool force = false, std::optional<double> timeoutSeconds = std::nullopt);
Value requestWake();

struct BatteryChange {
    std::optional<int64_t> level;        // CurrentCapacity
    std::optional<int64_t> maxCapacity;  // MaxCapacity
    std::optional<bool> charging;        // IsCharging (needs external power)
    std::optional<bool> external;        // ExternalConnected (off stops charging)
};
Value setBattery(const BatteryChange &change);

// A button of the built-in "buttons" goes down or up (usage page and usage
// as HID numbers them: 12, 0x30 for power). Reply: "delivered", how many
// processes watching the buttons were told.
Value pressButton(uint32_t usagePage, uint32_t usage, bool down);

// The secure element's faults and state, keys as
// server/secure_element_device.h names them.
Value setSecureElement(const Value::Dictionary &change);

// The Bluetooth controller on the registry's HCI transport: sets what the
// change names and answers its record (server/bluetooth_hci_device.h).
Value bluetoothHci(const Value::Dictionary &change = {});

// The flash controller's lists: the bytes the driver answers for a
// selector and sub-list index (empty bytes remove the list), and its
// characteristics ("chip-id", "manufacturer-id", "num-bus").
Value setStorageList(uint32_t selector, uint32_t index, const Bytes &data);
Value setStorageCharacteristics(const Value::Dictionary &characteristics);

// Every power assertion held: "assertions", an array of dictionaries
// ("AssertType", "AssertName", "AssertLevel", "AssertPID", "Process",
// "AssertionId", and "Details", "HumanReadableReason", "TimeoutSeconds",
// "TimeoutAction", "TimedOut" when given). Needs no entitlement.
Value copyAssertions();
// "requests": the reboot requests recorded, oldest first ("flags", "pid",
// "executable", "date").
Value copyRebootRequests();

}  // namespace platform::devreg::control
