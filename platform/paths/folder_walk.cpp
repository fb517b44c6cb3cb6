/*
 * Opens folders and files relative to a descriptor, with openFolderPathBelow stepping through
 * openFolderBelow for each name, so every component is checked by its own open.
 */
#include "platform/paths/folder_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::paths {

int openFolderBelow(int dir, std::string_view name, const FolderWalk &how) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    const std::string text(name);
    // EEXIST also covers a link or a file of that name; the open below then refuses it.
    if (how.makeMode && ::mkdirat(dir, text.c_str(), *how.makeMode) != 0 && errno != EEXIST) return -1;
    return ::openat(dir, text.c_str(), (how.pathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openFolderPathBelow(int dir, const std::vector<std::string> &names, const FolderWalk &how, size_t *failedAt) {
    if (names.empty()) return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    int at = dir;
    for (size_t i = 0; i < names.size(); ++i) {
        const int next = openFolderBelow(at, names[i], how);
        // Saved before close(), which may overwrite errno.
        const int why = errno;
        // Intermediate descriptors belong to the walk, while dir stays the caller's.
        if (at != dir) ::close(at);
        if (next < 0) {
            if (failedAt) *failedAt = i;
            errno = why;
            return -1;
        }
        at = next;
    }
    return at;
}

std::vector<std::string> folderNames(std::string_view relative) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(at, end - at);
        // For example, "a//./b/../c" gives a, b, .., c.
        if (!name.empty() && name != ".") names.emplace_back(name);
        at = end + 1;
    }
    return names;
}

int openFileBelow(int dir, const std::string &name, int flags, mode_t mode) {
    return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
}

}  // namespace platform::paths
