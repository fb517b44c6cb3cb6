#pragma once
// TTSVocalizerDataClass: where the engine finds the voice data of one
// language and voice: the broker header (mapped; its first line may name
// the default voice: "def<name>\n"), and up to three search paths (the
// voice resource folder, the common speech resources, the tones folder).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace accessibility {

// Built-in voice data: one folder per language code under this folder, and
// the folder of resources every voice shares.
inline constexpr const char *kTTSBuiltInVoicesFolder = "/System/Library/Speech/Voices";
inline constexpr const char *kTTSCommonResourcesFolder = "/System/Library/Speech/Common";
inline constexpr const char *kTTSPrimaryBrokerHeaderName = "broker.hdr";
inline constexpr const char *kTTSAlternativeBrokerHeaderName = "vocalizer_broker.hdr";
inline constexpr size_t kTTSMaxPathBytes = 1024;

struct TTSVocalizerDataClass {
    const char *brokerText = nullptr;
    size_t brokerTextLength = 0;  // the mapping holds no NUL after it
    void *mappedBase = nullptr;
    std::optional<std::string> defaultVoiceName;
    int descriptor = -1;
    uint32_t mappedLength = 0;
    int pathCount = 0;
    std::array<std::string, 3> searchPaths;
    std::string languageCode;
    int voiceType = 0;
    int gender = 0;
    int footprint = 1;
    std::optional<std::string> voiceName;
};

TTSVocalizerDataClass *TTSVocalizerDataClassCreate(const std::string &language, const std::string &resourceVariant,
                                                   int voiceType, int gender, int footprint,
                                                   const std::optional<std::string> &voiceName);
// The same over a voice resource folder already found (also what tests use).
TTSVocalizerDataClass *_TTSVocalizerDataClassCreateWithDirectory(const std::optional<std::string> &directory,
                                                                 const std::string &languageCode, int voiceType,
                                                                 int gender, int footprint,
                                                                 const std::optional<std::string> &voiceName);
void TTSVocalizerDataClassDestroy(TTSVocalizerDataClass *dataClass);

bool TTSVocalizerDataClassSupportsVoiceParamters(const TTSVocalizerDataClass *dataClass,
                                                 const std::optional<std::string> &language, int voiceType, int gender,
                                                 int footprint, const std::optional<std::string> &voiceName);
std::optional<std::string> TTSVocalizerDataClassCopyLanguageCode(const TTSVocalizerDataClass *dataClass);
const char *TTSVocalizerDataClassGetBrokerInfo(const TTSVocalizerDataClass *dataClass);
std::optional<std::string> TTSVocalizerDataClassGetDefaultVoiceName(const TTSVocalizerDataClass *dataClass);
// Kind 0 "user_rules.txt", 1 "apdb.dat" in the first search path holding
// it; kind 2 the voice resource folder.
std::optional<std::string> TTSVocalizerDataClassCopyResourceURL(const TTSVocalizerDataClass *dataClass, int kind);
const char *_TTSVocalizerResourceFileNameForResource(int kind);
// dataName with "/" as "_" and ".dat", in the first search path holding it.
bool TTSVocalizerDataClassGetPathForDataId(const TTSVocalizerDataClass *dataClass, const char *dataName, char *outPath,
                                           size_t outSize);

// Reads a broker header's bytes: the default voice name and where the
// broker text starts (its offset; none for no text).
struct TTSBrokerHeader {
    std::optional<std::string> defaultVoiceName;
    std::optional<size_t> brokerTextOffset;
};
TTSBrokerHeader _TTSVocalizerParseBrokerHeader(const char *bytes, size_t length);

}  // namespace accessibility
