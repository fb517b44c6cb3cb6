#pragma once
// The speech bundle's voice catalogue: each language's default built-in
// voice (espeak-ng voice names, which the built-in voice data name their
// voices by), voice identifiers and names by voice kind, and whether a
// voice is this bundle's.

#include <optional>
#include <string>
#include <vector>

namespace accessibility {

// Voice kinds.
inline constexpr int kTTSVoiceTypeSystem = 1;
inline constexpr int kTTSVoiceTypeCustom = 2;
inline constexpr int kTTSVoiceTypeCombined = 3;
inline constexpr int kTTSVoiceTypeWyvrel = 4;

// Identifier prefixes of the speech framework's voice kinds.
inline constexpr const char *kTTSSystemVoiceIdentifierPrefix = "com.ovrin.ttsbundle";
inline constexpr const char *kTTSAssistantVoiceIdentifierPrefix = "com.ovrin.ttsbundle.assistant";
inline constexpr const char *kTTSWyvrelVoiceIdentifierPrefix = "com.ovrin.ttsbundle.wyvrel";

std::optional<std::string> _TTSDefaultVoiceNameForLanguage(const std::string &language);
// 1 (male) or 2 (female): the gender of the language's default voice.
int _TTSDefaultVoiceGenderForLanguage(const std::string &language);
// The framework's names of footprints and genders, lower-case.
std::string TTSFootprintName(int footprint);
std::string TTSGenderName(int gender);

// The engine's voice names of the language, the default first; none when
// the engine cannot serve it.
std::optional<std::vector<std::string>> TTSSpeechServerCopyVoiceNamesForLanguage(const std::string &language,
                                                                                 int voiceType);

// Identifier and name of a voice; the outs are left alone for another kind.
void tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName(const std::string &language, int footprint,
                                                                   int voiceType, int gender,
                                                                   std::optional<std::string> *voiceId,
                                                                   std::optional<std::string> *voiceName);
bool isVoiceValid(const std::string &identifier);

}  // namespace accessibility
