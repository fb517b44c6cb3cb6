#pragma once
// Keys of the accessory record, the dictionary that describes a connected
// accessory to apps, and of the usage and power-log events made from it.

namespace accessory {

inline constexpr const char *AccessoryNameKey = "AccessoryName";
inline constexpr const char *AccessoryManufacturerKey = "AccessoryManufacturer";
inline constexpr const char *AccessoryModelNumberKey = "AccessoryModelNumber";
inline constexpr const char *AccessorySerialNumberKey = "AccessorySerialNumber";
inline constexpr const char *AccessoryFirmwareRevisionKey = "AccessoryFirmwareRevision";
inline constexpr const char *AccessoryHardwareRevisionKey = "AccessoryHardwareRevision";
inline constexpr const char *AccessoryProtocolsKey = "AccessoryProtocols";
inline constexpr const char *AccessoryPreferredAppKey = "AccessoryPreferredApp";
inline constexpr const char *AccessoryConnectionTimeInSecKey = "AccessoryConnectionTimeInSec";
inline constexpr const char *AccessorySessionOpenedTimesKey = "AccessorySessionOpenedTimes";
inline constexpr const char *AccessoryConnectedKey = "AccessoryConnected";
inline constexpr const char *AccessoryUsageTimeInSecsKey = "AccessoryUsageTimeInSecs";
inline constexpr const char *AccessoryPortTypeKey = "AccessoryPortType";
inline constexpr const char *EASessionAppBundleIDKey = "EASessionAppBundleID";
inline constexpr const char *EASessionProtocolKey = "EASessionProtocol";
inline constexpr const char *EASessionIsSessionOpenKey = "EASessionIsSessionOpen";
inline constexpr const char *EASessionUsageTimeInSecsKey = "EASessionUsageTimeInSecs";

}  // namespace accessory
