/*
 * Gathers the on-disk voice data for one language and voice into a heap object that the speech
 * engine then reads from. Creation picks a folder, either an installed asset or the built-in one,
 * maps its broker header and records the search paths. The lookups walk those paths in order and
 * take the first that holds the file. The broker text points into the mapping, so it lives only
 * until the destroy call, which also closes the descriptor.
 */
#include "accessibility/services/speech/vocalizer_data_class.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accessibility/services/speech/speech_log.h"
#include "platform/paths/paths.h"
#include "platform/speech/speech_framework.h"
#include "platform/tones/tone_catalogue.h"

namespace accessibility {
namespace {

// Accepts a single path component, since the language becomes a folder name: "en-US" passes,
// "../x" does not. A NUL is refused because c_str() would end the path there.
bool isPlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for a folder as well as a file; a stat that fails for whatever reason counts as absent.
bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The built-in voice folder of a language, and the language it serves.
std::optional<std::string> builtInDirectory(const std::string &language) {
    if (!isPlainName(language)) return std::nullopt;
    const std::string folder = platform::paths::resolve(kTTSBuiltInVoicesFolder) + "/" + language;
    if (!isDirectory(folder)) return std::nullopt;
    return folder;
}

// Fills in the mapping fields only once mmap has succeeded, so an early return leaves a data class
// without broker text that TTSVocalizerDataClassDestroy can still release.
void mapBrokerHeader(TTSVocalizerDataClass &d, const std::string &directory) {
    std::string path = directory + "/" + kTTSPrimaryBrokerHeaderName;
    if (!exists(path)) path = directory + "/" + kTTSAlternativeBrokerHeaderName;
    if (path.size() >= kTTSMaxPathBytes) return;
    struct stat st {};
    // The type is checked before opening because a read-only open of a FIFO would block until a
    // writer came.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Sized again from the open descriptor, as the path may have changed since the stat. An empty
    // file cannot be mapped, and the upper bound keeps the size within the 32-bit mappedLength.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0x7fffffff) {
        ::close(fd);
        return;
    }
    void *base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
        speechLogger().error("couldn't map data at path %s error: %s", path, std::string(std::strerror(errno)));
        ::close(fd);
        return;
    }
    d.descriptor = fd;
    d.mappedBase = base;
    d.mappedLength = static_cast<uint32_t>(st.st_size);
    const char *bytes = static_cast<const char *>(base);
    TTSBrokerHeader header = _TTSVocalizerParseBrokerHeader(bytes, d.mappedLength);
    if (header.brokerTextOffset) {
        d.brokerText = bytes + *header.brokerTextOffset;
        d.brokerTextLength = d.mappedLength - *header.brokerTextOffset;
    }
    // A name in the header wins over the requested one. With no "def" at the start the requested
    // voice becomes the default; a bare "def" line leaves none, and the engine side then takes the
    // first voice listed.
    if (header.defaultVoiceName) d.defaultVoiceName = header.defaultVoiceName;
    else if (d.mappedLength < 3 || std::memcmp(bytes, "def", 3) != 0) d.defaultVoiceName = d.voiceName;
}

}  // namespace

// For "defAnna\nX" the newline is at 7, so the name is the 4 bytes from 3 and the text starts at
// 8. Without the final X nothing follows the newline and no offset is set.
TTSBrokerHeader _TTSVocalizerParseBrokerHeader(const char *bytes, size_t length) {
    TTSBrokerHeader header;
    if (!bytes || length == 0) return header;
    if (length >= 3 && std::memcmp(bytes, "def", 3) == 0) {
        const void *lf = std::memchr(bytes + 3, '\n', length - 3);
        if (!lf) {
            // A "def" that no newline ends is not a name line: the whole buffer is broker text.
            header.brokerTextOffset = 0;
            return header;
        }
        const size_t at = static_cast<size_t>(static_cast<const char *>(lf) - bytes);
        if (at > 3) header.defaultVoiceName = std::string(bytes + 3, at - 3);
        if (at + 1 < length) header.brokerTextOffset = at + 1;
        return header;
    }
    header.brokerTextOffset = 0;
    return header;
}

// Never returns null; the caller owns the result and releases it with
// TTSVocalizerDataClassDestroy. Without a directory only the language and footprint are set and
// there are no search paths, so the file lookups find nothing.
TTSVocalizerDataClass *_TTSVocalizerDataClassCreateWithDirectory(const std::optional<std::string> &directory,
                                                                 const std::string &languageCode, int voiceType,
                                                                 int gender, int footprint,
                                                                 const std::optional<std::string> &voiceName) {
    auto *d = new TTSVocalizerDataClass;
    d->footprint = footprint == 0 ? 1 : footprint;
    d->languageCode = languageCode;
    if (!directory) return d;
    d->voiceType = voiceType;
    d->gender = gender;
    d->voiceName = voiceName;
    mapBrokerHeader(*d, *directory);
    // This order is the search order: a file in the voice folder hides one of the same name in the
    // common or tones folder. A path that is empty or too long takes no slot, and those after it
    // move up.
    for (const std::string &path : {*directory, platform::paths::resolve(kTTSCommonResourcesFolder),
                                    platform::paths::resolve(platform::tones::kTonesFolder)}) {
        if (path.empty() || path.size() >= kTTSMaxPathBytes || d->pathCount >= 3) continue;
        d->searchPaths[static_cast<size_t>(d->pathCount++)] = path;
    }
    return d;
}

TTSVocalizerDataClass *TTSVocalizerDataClassCreate(const std::string &language, const std::string &, int voiceType,
                                                   int gender, int footprint,
                                                   const std::optional<std::string> &voiceName) {
    // An installed voice asset first, unless the built-in compact system
    // voice is asked for; the assets count footprint 4 as their 2.
    std::optional<std::string> directory;
    if (!(voiceType == 1 && footprint == 1)) {
        // 1 stays 1, 4 becomes 2, and other footprints are passed as 0.
        const int assetFootprint = footprint == 1 ? 1 : footprint == 4 ? 2 : 0;
        directory = platform::speech::TTSVoiceAssetManager::sharedInstance()
                        .resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset(
                            language, gender, assetFootprint, voiceName, voiceType, nullptr);
    }
    // Also the fallback when the asset manager has no match.
    if (!directory) directory = builtInDirectory(language);
    return _TTSVocalizerDataClassCreateWithDirectory(directory, language, voiceType, gender, footprint, voiceName);
}

void TTSVocalizerDataClassDestroy(TTSVocalizerDataClass *dataClass) {
    if (!dataClass) return;
    if (dataClass->mappedBase) ::munmap(dataClass->mappedBase, dataClass->mappedLength);
    // Tested against -1 rather than for truth, as 0 is a valid descriptor.
    if (dataClass->descriptor >= 0) ::close(dataClass->descriptor);
    delete dataClass;
}

bool TTSVocalizerDataClassSupportsVoiceParamters(const TTSVocalizerDataClass *d,
                                                 const std::optional<std::string> &language, int voiceType, int gender,
                                                 int footprint, const std::optional<std::string> &voiceName) {
    if (!d) return false;
    bool match = voiceType == d->voiceType;
    // Voice type 1 is matched without gender or voice name. For other types gender 0 accepts
    // either stored value, and names count only when both sides have one.
    if (voiceType != 1) {
        match = match && (gender == 0 || gender == d->gender) && (footprint == 0 || footprint == d->footprint);
        if (voiceName && d->voiceName) match = match && *voiceName == *d->voiceName;
    }
    if (language) return match && *language == d->languageCode && footprint == d->footprint;
    return match;
}

std::optional<std::string> TTSVocalizerDataClassCopyLanguageCode(const TTSVocalizerDataClass *d) {
    if (!d) return std::nullopt;
    return d->languageCode;
}

// The text has no terminating NUL, so read it with brokerTextLength, and only while the data class
// lives.
const char *TTSVocalizerDataClassGetBrokerInfo(const TTSVocalizerDataClass *d) { return d ? d->brokerText : nullptr; }

std::optional<std::string> TTSVocalizerDataClassGetDefaultVoiceName(const TTSVocalizerDataClass *d) {
    if (!d) return std::nullopt;
    return d->defaultVoiceName;
}

const char *_TTSVocalizerResourceFileNameForResource(int kind) {
    return kind == 0 ? "user_rules.txt" : kind == 1 ? "apdb.dat" : nullptr;
}

std::optional<std::string> TTSVocalizerDataClassCopyResourceURL(const TTSVocalizerDataClass *d, int kind) {
    if (!d || d->pathCount == 0) return std::nullopt;
    if (kind == 2) return d->searchPaths[0];
    const char *name = _TTSVocalizerResourceFileNameForResource(kind);
    if (!name) return std::nullopt;
    for (int i = 0; i < d->pathCount; ++i) {
        const std::string path = d->searchPaths[static_cast<size_t>(i)] + "/" + name;
        if (exists(path)) return path;
    }
    return std::nullopt;
}

// "a/b" is looked up as "a_b.dat", so a data name cannot reach into another folder. Invalid
// arguments return before outPath is written; a failed search leaves it an empty string.
bool TTSVocalizerDataClassGetPathForDataId(const TTSVocalizerDataClass *d, const char *dataName, char *outPath,
                                           size_t outSize) {
    if (!d || !dataName || !outPath || outSize == 0 || d->pathCount == 0) return false;
    const size_t nameLength = std::strlen(dataName);
    if (nameLength > 1019) return false;
    std::string file(dataName, nameLength);
    for (char &c : file)
        if (c == '/') c = '_';
    file += ".dat";
    for (int i = 0; i < d->pathCount; ++i) {
        const std::string &folder = d->searchPaths[static_cast<size_t>(i)];
        const std::string path = folder + "/" + file;
        // A path that does not fit with its NUL is passed over, not cut; a later, shorter folder
        // may still fit.
        if (path.size() + 1 > outSize) continue;
        std::memcpy(outPath, path.c_str(), path.size() + 1);
        if (exists(outPath)) return true;
    }
    outPath[0] = 0;
    return false;
}

}  // namespace accessibility
