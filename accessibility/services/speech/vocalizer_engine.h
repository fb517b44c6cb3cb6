#pragma once
// The engine session and its instances: one engine class per process over
// the current voice data class (re-created when a request needs other voice
// data), its active language and voices, the default voice; instances
// opened per voice, set for voice model, rate, pitch and volume, turning
// text into samples; engine statuses as speech errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech/speech_framework.h"
#include "platform/ttsengine/ve_tts.h"

namespace accessibility {

struct TTSVocalizerDataClass;
using platform::ttsengine::VE_HINSTANCE;
using platform::ttsengine::VE_STATUS;

// Engine session.
VE_STATUS TTSVocalizerInitialize(const std::optional<std::string> &language, const std::string &resourceVariant,
                                 bool allowReinit, VE_HINSTANCE *instanceToClose, bool forceReinit, int voiceType,
                                 int gender, int footprint, const std::optional<std::string> &voiceName);
VE_STATUS TTSVocalizerDestroy();
// The active language's voice names, the default first; none leaves *out alone.
VE_STATUS TTSVocalizerCopyAvailableVoiceNames(std::optional<std::vector<std::string>> *out);
VE_STATUS TTSVocalizerVoiceInfoForActiveLanguage(platform::ttsengine::VE_VOICEINFO *out);
// The engine's current data class (null without an engine class).
const TTSVocalizerDataClass *TTSVocalizerCurrentDataClass();
std::optional<std::string> TTSVocalizerActiveLanguageCode();

// Instances.
VE_STATUS TTSVocalizerCreateInstance(VE_HINSTANCE *instance, std::optional<std::string> *voiceNameInOut, int footprint,
                                     int ignored, int voiceType);
VE_STATUS TTSVocalizerDestroyInstance(VE_HINSTANCE *instance);
int TTSVocalizerInstanceGetFrequency(int voiceType);
double TTSVocalizerInstanceGetSampleRate(VE_HINSTANCE instance);
double _TTSVocalizerGetSampleRateFromEnum(uint16_t code);
VE_STATUS TTSVocalizerSetParameters(VE_HINSTANCE instance, int footprint, float rate, float pitch, float volume);
VE_STATUS TTSVocalizerProcessText(VE_HINSTANCE instance, const std::u16string &text,
                                  platform::ttsengine::VE_CBOUTNOTIFY outNotify, void *userData);
VE_STATUS TTSVocalizerStopProcessingText(VE_HINSTANCE instance);
VE_STATUS TTSVocalizerAppendPhonemeToString(VE_HINSTANCE instance, uint16_t markIndex, std::string *phonemes);
int TTSVocalizerErrorToTTSError(VE_STATUS status);
// The text with its text-class runs enclosed in the engine's word-group
// escape; none when the runs do not fit the text. escapesAt, when given,
// receives where each escape begins in the result.
inline constexpr size_t kTTSWordGroupEscapeLength = 5;
std::optional<std::u16string> TTSVocalizerCopyEscapedStringFromAttributedString(
    const void *ignored, const platform::speech::TTSAttributedString &attributedText,
    std::vector<int64_t> *escapesAt = nullptr);
// A position in the escaped text as a position in the attributed text.
int64_t TTSVocalizerUnescapedLocation(const std::vector<int64_t> &escapesAt, int64_t location);
// The voice model name of a footprint ("default" or the default model for
// 0 and above 6).
const char *TTSVocalizerVoiceModelForFootprint(int footprint);

// Resources: rule texts are stored (the screen reader's process hands them
// to the engine), other data goes to the engine. A file past the bound, empty
// or unreadable is skipped.
inline constexpr size_t kTTSMaxResourceBytes = 16 * 1024 * 1024;
VE_STATUS _TTSVocalizerReallyLoadResource(VE_HINSTANCE instance, const std::string &mimeType, const std::string &data,
                                          platform::ttsengine::VE_HRESOURCE *outResource);
void TTSVocalizerLoadResource(VE_HINSTANCE instance, const std::optional<std::string> &mimeType,
                              const std::optional<std::string> &path);
// How many resources are loaded; none before the first load.
std::optional<size_t> TTSVocalizerLoadedResources();
void TTSVocalizerLoadProgrammaticRules(VE_HINSTANCE instance);

// The preference domain of the speech bundle ("footprint").
inline constexpr const char *kTTSPreferencesDomain = "com.ovrin.ttsbundle";

}  // namespace accessibility
