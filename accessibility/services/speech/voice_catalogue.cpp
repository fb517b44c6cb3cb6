#include "accessibility/services/speech/voice_catalogue.h"

#include <cstdio>
#include <map>

#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/vocalizer_engine.h"

namespace accessibility {
namespace {

// Each language's default built-in voice, by espeak-ng voice name.
const std::map<std::string, std::string, std::less<>> &defaultVoices() {
    static const auto *table = new std::map<std::string, std::string, std::less<>>{
        {"ar-SA", "ar"}, {"cs-CZ", "cs"},    {"da-DK", "da"},    {"de-DE", "de"},    {"el-GR", "el"},
        {"en-AU", "en"}, {"en-GB", "en-GB-x-rp"}, {"en-IE", "en"}, {"en-US", "en-US"}, {"en-ZA", "en"},
        {"es-ES", "es"}, {"es-MX", "es-419"}, {"fi-FI", "fi"},   {"fr-CA", "fr"},    {"fr-FR", "fr"},
        {"he-IL", "he"}, {"hi-IN", "hi"},    {"hu-HU", "hu"},    {"id-ID", "id"},    {"it-IT", "it"},
        {"ja-JP", "ja"}, {"ko-KR", "ko"},    {"nl-BE", "nl"},    {"nl-NL", "nl"},    {"no-NO", "nb"},
        {"pl-PL", "pl"}, {"pt-BR", "pt-BR"}, {"pt-PT", "pt"},    {"ro-RO", "ro"},    {"ru-RU", "ru"},
        {"sk-SK", "sk"}, {"sv-SE", "sv"},    {"th-TH", "th"},    {"tr-TR", "tr"},    {"zh-CN", "cmn"},
        {"zh-HK", "yue"}, {"zh-TW", "cmn"},
    };
    return *table;
}

}  // namespace

std::optional<std::string> _TTSDefaultVoiceNameForLanguage(const std::string &language) {
    const auto &table = defaultVoices();
    if (auto it = table.find(language); it != table.end()) return it->second;
    return std::nullopt;
}

int _TTSDefaultVoiceGenderForLanguage(const std::string &language) {
    return language == "ar-SA" || language == "en-GB" || language == "fi-FI" || language == "fr-FR" ||
                   language == "nl-NL"
               ? 1
               : 2;
}

std::string TTSFootprintName(int footprint) {
    switch (footprint) {
    case 1: return "compact";
    case 2: return "premium";
    case 3: return "premiumhigh";
    case 4: return "enhanced";
    default: return "default";
    }
}

std::string TTSGenderName(int gender) {
    switch (gender) {
    case 1: return "male";
    case 2: return "female";
    default: return "neutral";
    }
}

void tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName(const std::string &language, int footprint,
                                                                   int voiceType, int gender,
                                                                   std::optional<std::string> *voiceId,
                                                                   std::optional<std::string> *voiceName) {
    const std::string footprintText = TTSFootprintName(footprint), genderText = TTSGenderName(gender);
    switch (voiceType) {
    case kTTSVoiceTypeSystem: {
        const auto names = TTSSpeechServerCopyVoiceNamesForLanguage(language, kTTSVoiceTypeSystem);
        const std::string first = names && !names->empty() ? names->front() : std::string("(null)");
        if (voiceName) *voiceName = _TTSDefaultVoiceNameForLanguage(language);
        if (voiceId) *voiceId = std::string(kTTSSystemVoiceIdentifierPrefix) + "." + first + "-" + footprintText;
        break;
    }
    case kTTSVoiceTypeCustom:
        if (voiceId)
            *voiceId = std::string(kTTSAssistantVoiceIdentifierPrefix) + "_" + genderText + "_" + language + "_" + footprintText;
        break;
    case kTTSVoiceTypeCombined:
        if (voiceId)
            *voiceId = std::string(kTTSSystemVoiceIdentifierPrefix) + "." +
                       (voiceName && *voiceName ? **voiceName : std::string("(null)")) + "-" + footprintText;
        break;
    case kTTSVoiceTypeWyvrel:
        if (voiceId)
            *voiceId = std::string(kTTSWyvrelVoiceIdentifierPrefix) + "_" + genderText + "_" + language + "_" + footprintText;
        break;
    default:
        break;
    }
}

bool isVoiceValid(const std::string &identifier) { return identifier.rfind("com.ovrin.ttsbundle.", 0) == 0; }

}  // namespace accessibility
