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
inline constexpr const char *AccessoryPortsKey = "AccessoryPorts";
inline constexpr const char *AccessoryDockTypeKey = "AccessoryDockType";
inline constexpr const char *AccessoryPointOfInterestEnabledKey = "AccessoryPointOfInterestEnabled";
inline constexpr const char *AccessoryLocationSentenceTypesKey = "AccessoryLocationSentenceTypes";
inline constexpr const char *AccessoryCapabilitiesKey = "AccessoryCapabilities";
inline constexpr const char *AccessoryAuthStartedTimeKey = "AccessoryAuthStartedTime";
inline constexpr const char *AccessoryAuthSucceededTimeKey = "AccessoryAuthSucceededTime";
inline constexpr const char *AccessoryMacAddressKey = "AccessoryMacAddress";
inline constexpr const char *AccessoryUIDKey = "AccessoryUID";
inline constexpr const char *AccessoryPortKey = "AccessoryPort";
inline constexpr const char *AccessoryPortPropertyKey = "AccessoryPortProperty";
inline constexpr const char *AccessoryPortPropertyValueKey = "AccessoryPortPropertyValue";
// The USB audio port and its properties.
inline constexpr const char *AccessoryPortUSBOut = "AccessoryPortUSBOut";
inline constexpr const char *PortPropertyIsConnected = "PortPropertyIsConnected";
inline constexpr const char *PortPropertySupportedSampleRatesInHz = "PortPropertySupportedSampleRatesInHz";
inline constexpr const char *PortPropertyCurrentSampleRate = "PortPropertyCurrentSampleRate";
inline constexpr const char *EASessionAppBundleIDKey = "EASessionAppBundleID";
inline constexpr const char *EASessionProtocolKey = "EASessionProtocol";
inline constexpr const char *EASessionIsSessionOpenKey = "EASessionIsSessionOpen";
inline constexpr const char *EASessionUsageTimeInSecsKey = "EASessionUsageTimeInSecs";

}  // namespace accessory
