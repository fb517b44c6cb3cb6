#pragma once
// What the setup app reads from the user info of the paired-device
// registry's notifications: the PIN to show, the device, a pairing
// failure's code and message, and a compatibility state. Any value of any
// type is taken or refused here; none of it is logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pairing/paired_device_registry.h"
#include "platform/value/value.h"

namespace companion {

// The PIN's integer value, as a 32-bit signed number reads it from a
// number or the leading digits of a text; none when the entry is absent
// or of another kind.
std::optional<int32_t> KWPinValueFromObject(const platform::Value *pin);
// The PIN entry of a registry notification, read as above.
std::optional<int32_t> KWPinFromUserInfo(const platform::Value &userInfo);

// The PIN as the screen shows it: up to 5 digits padded with zeros to 6,
// 6 unchanged, longer unchanged with tooLong set.
std::string KWPinDisplayText(int32_t pin, bool *tooLong);

// The device entry of a registry notification ("device"): the registry's
// identifier text, or a snapshot dictionary {id, properties}.
std::shared_ptr<platform::pairing::TRDevice> KWDeviceFromUserInfo(const platform::Value &userInfo);

// A pairing failure: the error under "error" (an error dictionary) with its
// code and the "englishMessage" of its own user info.
struct KWPairingFailure {
    bool hasError = false;
    int64_t code = 0;
    std::string englishMessage;
};
KWPairingFailure KWPairingFailureFromUserInfo(const platform::Value &userInfo);

// The state under "compatibilityState", 0 when absent or not a number.
int64_t KWCompatibilityStateFromUserInfo(const platform::Value &userInfo);

}  // namespace companion
