#pragma once
// The setup app's user defaults: the preference domain com.ovrin.PairingGuide.

#include <string_view>

#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kPairingGuideDomain = "com.ovrin.PairingGuide";

platform::Value KWUserDefaultValue(std::string_view key);
bool KWUserDefaultBool(std::string_view key);
void KWSetUserDefault(std::string_view key, platform::Value value);
// The switch is read only on internal installs; elsewhere it is off.
bool KWInternalDefaultBool(std::string_view key);

}  // namespace companion
