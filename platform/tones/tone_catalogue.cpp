/*
 * Maps a tone name to the path of its file, and a path back to the tone file it names. Lookups by
 * path end in copyFileNameForToneName too, which refuses a bad name before it touches the disk, so
 * both directions apply the same rules.
 */
#include "platform/tones/tone_catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths/paths.h"

namespace platform::tones {
namespace {

constexpr size_t kMaxToneNameBytes = 128;
constexpr std::string_view kToneExtension = ".wav";

}  // namespace

bool isToneName(std::string_view name) {
    if (name.empty() || name.size() > kMaxToneNameBytes || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> copyFileNameForToneName(std::string_view name) {
    if (!isToneName(name)) return std::nullopt;
    const std::string folder = paths::resolve(kTonesFolder);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    const std::string file = std::string(name) + std::string(kToneExtension);
    struct stat st {};
    // Looked up relative to the opened folder; AT_SYMLINK_NOFOLLOW reports a link as a link, which
    // then fails S_ISREG.
    const bool found = ::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    ::close(dir);
    if (!found) return std::nullopt;
    return folder + "/" + file;
}

std::optional<std::string> toneFileForPath(const std::string &path) {
    const std::string folder = paths::resolve(kTonesFolder);
    // The '/' check keeps out a sibling folder whose name merely starts with the tones folder's
    // name.
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return std::nullopt;
    std::string_view file = std::string_view(path).substr(folder.size() + 1);
    if (!file.ends_with(kToneExtension)) return std::nullopt;
    // What is left may still hold a '/', as in "sub/a"; isToneName refuses it, so subfolders never
    // match.
    file.remove_suffix(kToneExtension.size());
    return copyFileNameForToneName(file);
}

}  // namespace platform::tones
