#pragma once
// The accessory manager: the registry entry of one accessory behind a
// connector (or an adapter's), published by whoever simulates the
// connector. Managers of one connector form a chain through their parents;
// the top one is the connector's. The owner reports what it sees on the
// identification bus as interest messages and keeps the facts below as
// properties.

#include <cstdint>

namespace platform::devreg {

inline constexpr const char *kAccessoryManagerClass = "IOAccessoryManager";

// Number: the manager's primary port ID (1 for the device's own connector).
inline constexpr const char *kAccMgrPrimaryPortKey = "IOAccessoryManagerPrimaryPort";
// Data, 3 bytes d0 d1 d2: the accessory's digital ID; absent while none is read.
inline constexpr const char *kAccMgrDigitalIDKey = "IOAccessoryDigitalID";
// String: the accessory's model number.
inline constexpr const char *kAccMgrModelNumberKey = "IOAccessoryModelNumber";
// Number: the connector's transport type.
inline constexpr const char *kAccMgrTransportTypeKey = "IOAccessoryTransportType";
// Number: the accessory's resistor ID; absent while none is read.
inline constexpr const char *kAccMgrAccessoryIDKey = "IOAccessoryID";
// Boolean: the connector keeps accessory power while the system sleeps.
inline constexpr const char *kAccMgrSleepPowerKey = "IOAccessorySleepPower";
// Strings: the serial numbers of the interface device, the interface module
// and the accessory.
inline constexpr const char *kAccMgrInterfaceDeviceSerialNumberKey = "IOAccessoryInterfaceDeviceSerialNumber";
inline constexpr const char *kAccMgrInterfaceModuleSerialNumberKey = "IOAccessoryInterfaceModuleSerialNumber";
inline constexpr const char *kAccMgrAccessorySerialNumberKey = "IOAccessoryAccessorySerialNumber";
// Numbers the owner keeps current: the power mode and USB mode last
// configured, and the accessory features now revoked.
inline constexpr const char *kAccMgrPowerModeKey = "IOAccessoryPowerMode";
inline constexpr const char *kAccMgrUSBModeKey = "IOAccessoryUSBMode";
inline constexpr const char *kAccMgrRevokedFeaturesKey = "IOAccessoryRevokedFeatures";
// Number: the USB connect type the connector now sees.
inline constexpr const char *kAccMgrUSBConnectTypeKey = "IOAccessoryUSBConnectType";
// Boolean: battery-pack mode.
inline constexpr const char *kAccMgrBatteryPackModeKey = "IOAccessoryBatteryPackMode";

// User client type 0 configures the connector (kModifyEntitlement); each
// selector takes one scalar. Revoke and allow answer the revoked mask.
inline constexpr uint32_t kAccMgrUserClientType = 0;
inline constexpr uint32_t kAccMgrConfigurePowerSelector = 0;     // power mode: 1 off, 3 on
inline constexpr uint32_t kAccMgrConfigureUSBModeSelector = 1;   // USB mode
inline constexpr uint32_t kAccMgrRevokeFeaturesSelector = 2;     // mask
inline constexpr uint32_t kAccMgrAllowFeaturesSelector = 3;      // mask
inline constexpr uint32_t kAccMgrSetBatteryPackModeSelector = 4; // 0 or 1

// Interest messages.
inline constexpr uint32_t kAccMgrMessagePropertyChange = 0xE0000130;
inline constexpr uint32_t kAccMgrMessageDetach = 0xE3FF8011;
inline constexpr uint32_t kAccMgrMessageUSBConnChange = 0xE3FF8014;
inline constexpr uint32_t kAccMgrMessageConfigChange = 0xE3FF8017;
inline constexpr uint32_t kAccMgrMessageDigitalNoID = 0xE3FF805A;
inline constexpr uint32_t kAccMgrMessageDigitalID = 0xE3FF805B;
inline constexpr uint32_t kAccMgrMessageDigitalUnsupported = 0xE3FF805C;
inline constexpr uint32_t kAccMgrMessageDigitalUnreliable = 0xE3FF805D;
inline constexpr uint32_t kAccMgrMessageDigitalWrongOrientation = 0xE3FF805E;
inline constexpr uint32_t kAccMgrMessageNoneConnected = 0xE3FF8064;

}  // namespace platform::devreg
