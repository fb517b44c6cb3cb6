#pragma once
// The accessibility settings as a paired host reads and writes them: any
// key of the accessibility domain (kScreenReaderPreferencesDomain), copied
// and set by key. A change posts the domain's change notification.

#include <string_view>

#include "platform/value/value.h"

namespace platform::accessibility {

// The value, or null when the key has none.
Value _AXSAccessibilityCopyMelistoPreference(std::string_view key);
// A null value removes the key.
bool _AXSAccessibilitySetMelistoPreference(std::string_view key, const Value &value);

// Bold text: the setting (key "EnhanceTextLegibility" of the domain, off
// when absent) and the named notification whoever changes it posts.
inline constexpr const char *kAXSEnhanceTextLegibilityChangedNotification =
    "com.ovrin.accessibility.enhance-text-legibility-changed";
bool _AXSEnhanceTextLegibilityEnabled();

}  // namespace platform::accessibility
