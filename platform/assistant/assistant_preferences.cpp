#include "platform/assistant/assistant_preferences.h"

#include "platform/prefs/prefs.h"

namespace platform::assistant {

std::string assistantPreferencesDidChangeNotification() {
    return prefs::changedNotificationName(kAssistantPreferencesDomain);
}

bool AssistantPreferences::assistantIsEnabled() {
    prefs::synchronize(kAssistantPreferencesDomain);
    Value v = prefs::copyValue(kAssistantPreferencesDomain, kAssistantEnabledKey);
    if (auto b = v.asBool()) return *b;
    return true;
}

bool AssistantPreferences::setAssistantIsEnabled(bool enabled) {
    return prefs::setValue(kAssistantPreferencesDomain, kAssistantEnabledKey, Value(enabled));
}

}  // namespace platform::assistant
