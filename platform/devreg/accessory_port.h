#pragma once
// The accessory-port manager: the registry entry of one wired accessory
// port, published by whoever simulates the port's power hardware
// (simulated_accessory_port.h; corvel-accportsim in the running system). Its power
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
inline constexpr const char *kAccPortPowerDuringSleep = "PowerDuringSleep";                  // boolean, read and set
// The port's number; the device's primary port is 1.
inline constexpr const char *kAccPortPortNumber = "PortNumber";
// The USB role: 4 while the device's port is the host.
inline constexpr const char *kAccPortUSBConnectType = "USBConnectType";      // read
inline constexpr const char *kAccPortUSBConnectActive = "USBConnectActive";  // boolean, read
// 0 leave the host role, 1 device, 2 host, 3 host with the alternate
// configuration, 4 disconnected.
inline constexpr const char *kAccPortUSBMode = "USBMode";                        // set
inline constexpr const char *kAccPortAccessoryPowerMode = "AccessoryPowerMode";  // 1 off, 3 on; set

// Interest messages of the entry.
inline constexpr uint32_t kAccPortMessageAccessoryPowerChanged = 0xE3FF8012;
inline constexpr uint32_t kAccPortMessageUSBCurrentChanged = 0xE3FF8015;
inline constexpr uint32_t kAccPortMessageBatteryPackModeChanged = 0xE3FF8016;
inline constexpr uint32_t kAccPortMessageUSBConnectChanged = 0xE3FF8014;

// Where the USB cable's kind is published: a string property of any entry.
inline constexpr const char *kUSBCableTypeProperty = "OvrinUSBCableType";
// The USB 3.0 removable port and its messages.
inline constexpr const char *kUSB30RemovablePortClass = "OvrinUSB30XHCIRemovablePort";
inline constexpr uint32_t kUSB30RemovablePortMessageActive = 0xE0000230;
inline constexpr uint32_t kUSB30RemovablePortMessageInactive = 0xE0000210;
// A card reader behind the accessory; its message says the property changed.
inline constexpr const char *kUSBCardReaderClass = "com_ovrin_driver_OvrinUSBCardReaderUMC";
inline constexpr const char *kUSBCardReaderNeedsAccessoryReset = "NEEDS_ACCESSORY_RESET";  // boolean
inline constexpr uint32_t kUSBCardReaderMessagePropertyChanged = 0xE75A0000;

}  // namespace platform::devreg
