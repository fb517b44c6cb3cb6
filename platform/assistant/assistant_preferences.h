#pragma once
// The voice assistant's preferences as other services read them: whether
// the user has the assistant enabled. They live in the preference domain
// "com.ovrin.assistant.support" (key "Assistant Enabled", on when absent);
// every change posts the cross-process notification
// kAssistantPreferencesDidChangeNotification.

#include <string>

namespace platform::assistant {

inline constexpr const char *kAssistantPreferencesDomain = "com.ovrin.assistant.support";
inline constexpr const char *kAssistantEnabledKey = "Assistant Enabled";
// The preference domain's change notification.
std::string assistantPreferencesDidChangeNotification();

class AssistantPreferences {
  public:
    static bool assistantIsEnabled();
    // Stores the setting; the domain's change notification follows.
    static bool setAssistantIsEnabled(bool enabled);
};

}  // namespace platform::assistant
