#include "platform/assistant/assistant_stores.h"

#include "platform/assistant/assistant_preferences.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/prefs/prefs.h"

namespace platform::assistant {

namespace {

const char *domainOf(AssistantStore store) {
    return store == AssistantStore::Internal ? kAssistantInternalDomain : kAssistantBackedUpDomain;
}

bool sharedBool(const char *key, bool fallback) {
    return prefs::copyValue(kAssistantPreferencesDomain, key).boolValue(fallback);
}

}  // namespace

Value storeValue(AssistantStore store, const std::string &key) { return prefs::copyValue(domainOf(store), key); }

bool setStoreValue(AssistantStore store, const std::string &key, const Value &value) {
    return prefs::setValue(domainOf(store), key, value);
}

bool synchronizeStore(AssistantStore store) { return prefs::synchronize(domainOf(store)); }

std::optional<VoiceDescription> outputVoice() {
    const Value v = storeValue(AssistantStore::BackedUp, kOutputVoiceKey);
    if (!v.isDictionary()) return std::nullopt;
    VoiceDescription d;
    if (const Value *l = v.get("Language"); l && l->isString()) d.language = l->stringValue();
    if (const Value *g = v.get("Gender")) d.gender = g->intValue(0);
    if (const Value *c = v.get("Custom")) d.custom = c->boolValue(false);
    return d;
}

bool setOutputVoice(const VoiceDescription &voice) {
    return setStoreValue(AssistantStore::BackedUp, kOutputVoiceKey,
                         Value(Value::Dictionary{{"Language", Value(voice.language)},
                                                 {"Gender", Value(voice.gender)},
                                                 {"Custom", Value(voice.custom)}}));
}

std::optional<std::string> sessionLanguageCode() {
    const Value v = storeValue(AssistantStore::BackedUp, kSessionLanguageKey);
    if (!v.isString() || v.stringValue().empty()) return std::nullopt;
    return v.stringValue();
}

std::string outputVoiceLanguageForRecognitionLanguage(const std::string &recognitionLanguage) {
    // Recognition languages without voices of their own speak with a
    // neighbour's.
    static const std::pair<const char *, const char *> kNeighbours[] = {
        {"en-IN", "en-GB"}, {"en-NZ", "en-AU"}, {"en-SG", "en-GB"}, {"fr-BE", "fr-FR"}, {"de-AT", "de-DE"},
        {"it-CH", "it-IT"}, {"nl-BE", "nl-NL"}, {"es-CL", "es-MX"}};
    for (const auto &[from, to] : kNeighbours)
        if (recognitionLanguage == from) return to;
    return recognitionLanguage;
}

bool AssistantSharedPreferences::assistantIsEnabled() { return AssistantPreferences::assistantIsEnabled(); }
bool AssistantSharedPreferences::dictationIsEnabled() { return sharedBool(kDictationEnabledKey, false); }
bool AssistantSharedPreferences::fileLoggingIsEnabled() { return sharedBool(kFileLoggingEnabledKey, false); }
bool AssistantSharedPreferences::suppressDictationOptIn() { return sharedBool(kSuppressDictationOptInKey, false); }

void AssistantSharedPreferences::setDictationIsEnabledLocal(bool enabled) {
    prefs::setValue(kAssistantPreferencesDomain, kDictationEnabledKey, Value(enabled));
}
void AssistantSharedPreferences::setFileLoggingIsEnabledLocal(bool enabled) {
    prefs::setValue(kAssistantPreferencesDomain, kFileLoggingEnabledKey, Value(enabled));
}
void AssistantSharedPreferences::setSuppressDictationOptInLocal(bool suppress) {
    prefs::setValue(kAssistantPreferencesDomain, kSuppressDictationOptInKey, Value(suppress));
}
void AssistantSharedPreferences::resetSessionLanguage() {
    setStoreValue(AssistantStore::BackedUp, kSessionLanguageKey, Value());
}
void AssistantSharedPreferences::synchronizeVoiceServicesLanguage() {
    const auto language = sessionLanguageCode();
    prefs::setValue(kVoiceServicesDomain, kVoiceServicesLanguageKey, language ? Value(*language) : Value());
}
bool AssistantSharedPreferences::synchronize() { return prefs::synchronize(kAssistantPreferencesDomain); }

bool isInternalInstall() { return devicefacts::boolAnswer("ovrin-internal-install").value_or(false); }

std::string productVersion() { return devicefacts::stringAnswer("ProductVersion").value_or("1.0"); }

bool isTelevisionDeviceKind() { return devicefacts::stringAnswer("DeviceClass").value_or("") == "OvrinTV"; }

}  // namespace platform::assistant
