#include "platform/medialib/persistent_url.h"

#include <sys/stat.h>

#include <charconv>

#include "platform/base/format.h"
#include "platform/paths/paths.h"

namespace platform::medialib {
namespace {

constexpr const char *kAudioFolder = "/var/mobile/Media/Music/Audio";

}  // namespace

std::string persistentURLForItem(uint64_t persistentID) {
    return kPersistentURLPrefix + std::to_string(persistentID);
}

std::optional<uint64_t> persistentIDOfURL(std::string_view url) {
    const std::string_view prefix = kPersistentURLPrefix;
    if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = url.substr(prefix.size());
    if (digits.empty() || digits.size() > 20 || digits[0] == '0') return std::nullopt;
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

bool PUTIsPersistentURL(std::string_view url) { return persistentIDOfURL(url).has_value(); }

std::optional<std::string> PUTCreatePathForPersistentURL(std::string_view url, uint32_t options) {
    (void)options;
    const auto id = persistentIDOfURL(url);
    if (!id) return std::nullopt;
    std::string path = audioFilePathForItem(*id);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
}

std::string audioFilePathForItem(uint64_t persistentID) {
    return paths::resolve(kAudioFolder) + platform::format("/%016llx.wav", static_cast<unsigned long long>(persistentID));
}

}  // namespace platform::medialib
