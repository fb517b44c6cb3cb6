#pragma once
// The accessory-port manager: the registry entry of one wired accessory
// port, published by whoever simulates the port's power hardware. Its power
// state is in properties; a setter is a property set on the entry (the
// owner checks and applies it, kModifyEntitlement). Changes the hardware
// makes on its own reach watchers as interest messages.

#include <cstdint>

namespace platform::devreg {

inline constexpr const char *kAccessoryPortManagerClass = "OvrinAccessoryPortManager";

// Properties (numbers unless said otherwise).
inline constexpr const char *kAccPortUSBCurrentLimit = "USBCurrentLimit";          // mA, read
inline constexpr const char *kAccPortUSBCurrentLimitBase = "USBCurrentLimitBase";  // mA, read and set
inline constexpr const char *kAccPortUSBCurrentOffset = "USBCurrentOffset";        // mA, signed, read and set
inline constexpr const char *kAccPortUSBChargingVoltage = "USBChargingVoltage";    // mV, read
inline constexpr const char *kAccPortBatteryPackMode = "BatteryPackMode";          // boolean, read and set
inline constexpr const char *kAccPortAccessoryUsedCurrent = "AccessoryUsedCurrent"; // mA, set
inline constexpr const char *kAccPortActivePowerMode = "ActivePowerMode";          // index, read
// Array of mA by power mode index.
inline constexpr const char *kAccPortPowerModeCurrentLimits = "PowerModeCurrentLimits";
inline constexpr const char *kAccPortSupportsPowerDuringSleep = "SupportsPowerDuringSleep";  // boolean, read
inline constexpr const char *kAccPortPowerDuringSleep = "PowerDuringSleep";                  // boolean, set

// Interest messages of the entry.
inline constexpr uint32_t kAccPortMessageAccessoryPowerChanged = 0xE3FF8012;
inline constexpr uint32_t kAccPortMessageUSBCurrentChanged = 0xE3FF8015;
inline constexpr uint32_t kAccPortMessageBatteryPackModeChanged = 0xE3FF8016;

}  // namespace platform::devreg
