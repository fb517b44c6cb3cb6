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
