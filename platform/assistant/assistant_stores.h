#pragma once
// The voice assistant's settings stores as its framework keeps them, for
// the services that migrate or read them without the assistant itself:
//   - the internal store (domain kAssistantInternalDomain),
//   - the backed-up store (kAssistantBackedUpDomain), which holds the output
//     voice and the session language,
//   - the shared preferences (the assistant's support domain of
//     assistant_preferences.h: enabled, dictation, file logging, the
//     suppress-dictation-opt-in switch), with local setters that write this
//     device's value,
//   - the assistant's log domain (kAssistantLogDomain),
// and what the framework answers of the device: internal install, the
// product version and whether it is a television.

#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::assistant {

inline constexpr const char *kAssistantInternalDomain = "com.ovrin.assistant";
inline constexpr const char *kAssistantBackedUpDomain = "com.ovrin.assistant.backedup";
inline constexpr const char *kAssistantLogDomain = "com.ovrin.assistant.logging";
// Where the voice services keep the language the assistant last gave them.
inline constexpr const char *kVoiceServicesDomain = "com.ovrin.voiceservices";
inline constexpr const char *kVoiceServicesLanguageKey = "Language";
// Preferences every application reads.
inline constexpr const char *kGlobalPreferencesDomain = ".GlobalPreferences";

// Keys of the internal and backed-up stores.
inline constexpr const char *kHandsFreeModeKey = "Hands Free Mode";
inline constexpr const char *kSessionLanguageKey = "Session Language";
inline constexpr const char *kOutputVoiceKey = "Output Voice";
inline constexpr const char *kUseDeviceSpeakerForTTSKey = "Use Device Speaker For TTS";
inline constexpr const char *kRespectsSystemMuteKey = "Respects System Mute";
// Keys of the shared preferences.
inline constexpr const char *kDictationEnabledKey = "Dictation Enabled";
inline constexpr const char *kFileLoggingEnabledKey = "File Logging Is Enabled";
inline constexpr const char *kSuppressDictationOptInKey = "Suppress Dictation Opt In";

enum class AssistantStore { Internal, BackedUp };

// A store's value by key; null when absent.
Value storeValue(AssistantStore store, const std::string &key);
// A null value removes the key.
bool setStoreValue(AssistantStore store, const std::string &key, const Value &value);
bool synchronizeStore(AssistantStore store);

// A voice the assistant speaks with.
struct VoiceDescription {
    std::string language;
    int64_t gender = 0;
    bool custom = false;
    bool operator==(const VoiceDescription &) const = default;
};
std::optional<VoiceDescription> outputVoice();
bool setOutputVoice(const VoiceDescription &voice);
// The session language code from the backed-up store; none when unset.
std::optional<std::string> sessionLanguageCode();
// The language of the output voice that goes with a recognition language.
std::string outputVoiceLanguageForRecognitionLanguage(const std::string &recognitionLanguage);

// The shared preferences.
class AssistantSharedPreferences {
  public:
    static bool assistantIsEnabled();
    static bool dictationIsEnabled();
    static bool fileLoggingIsEnabled();
    static bool suppressDictationOptIn();
    static void setDictationIsEnabledLocal(bool enabled);
    static void setFileLoggingIsEnabledLocal(bool enabled);
    static void setSuppressDictationOptInLocal(bool suppress);
    // Forgets the session language, so the assistant picks it afresh.
    static void resetSessionLanguage();
    // Hands the session language to the voice services.
    static void synchronizeVoiceServicesLanguage();
    static bool synchronize();
};

// The device as the assistant's framework sees it.
bool isInternalInstall();
std::string productVersion();
bool isTelevisionDeviceKind();

}  // namespace platform::assistant
