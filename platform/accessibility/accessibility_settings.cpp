/*
 * Reads and writes single keys of the screen reader's preferences domain, turning away empty keys
 * before they reach the preferences store.
 */
#include "platform/accessibility/accessibility_settings.h"

#include "platform/accessibility/screen_reader_settings.h"
#include "platform/prefs/prefs.h"

namespace platform::accessibility {

Value _AXSAccessibilityCopyMelistoPreference(std::string_view key) {
    if (key.empty()) return Value();
    return prefs::copyValue(kScreenReaderPreferencesDomain, key);
}

bool _AXSAccessibilitySetMelistoPreference(std::string_view key, const Value &value) {
    if (key.empty()) return false;
    return prefs::setValue(kScreenReaderPreferencesDomain, key, value);
}

bool _AXSEnhanceTextLegibilityEnabled() {
    const Value v = _AXSAccessibilityCopyMelistoPreference("EnhanceTextLegibility");
    // Testing the type first keeps the dereference valid; a missing value or a string reads as
    // off.
    return v.isBool() && *v.asBool();
}

}  // namespace platform::accessibility
