/*
 * Measures stores on disk by walking a folder through directory descriptors and feeding each entry
 * to a visitor that adds up sizes. TUSWalk opens the top folder and walkFolder recurses from it,
 * each level owning the descriptor it is handed; the two summing functions differ in which entries
 * they add. The single-entry checks look at one path without following a link at its end.
 */
#include "companion/agents/usage/tus_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/numeric.h"
#include "platform/paths/paths.h"

namespace companion {

namespace {

void walkFolder(int dirfd, const std::string &relative, const std::function<void(const TUSWalkItem &)> &visit,
                const std::function<void(const std::string &, int)> &onError) {
    // fdopendir takes over dirfd, so closedir below closes it; only the failure path closes it by
    // hand. Each level on the way down keeps its folder open, so depth costs descriptors.
    DIR *dir = ::fdopendir(dirfd);
    if (!dir) {
        if (onError) onError(relative, errno);
        ::close(dirfd);
        return;
    }
    // Names are collected first, so what a visitor changes in the folder cannot disturb the
    // reading.
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const auto &name : names) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (onError) onError(relative + name, errno);
            continue;
        }
        TUSWalkItem item;
        item.relativePath = relative + name;
        item.isDirectory = S_ISDIR(st.st_mode);
        item.isRegular = S_ISREG(st.st_mode);
        item.isLink = S_ISLNK(st.st_mode);
        item.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        visit(item);
        if (!item.isDirectory) continue;
        // O_NOFOLLOW again, since the entry may have become a link after the stat; the open then
        // fails and is reported instead of leaving the store.
        int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (onError) onError(item.relativePath, errno);
            continue;
        }
        walkFolder(child, item.relativePath + "/", visit, onError);
    }
    ::closedir(dir);
}

}  // namespace

void TUSWalk(const std::string &devicePath, const std::function<void(const TUSWalkItem &)> &visit,
             const std::function<void(const std::string &, int)> &onError) {
    const std::string path = platform::paths::resolve(devicePath);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A store that is missing counts as empty and is not reported as an error.
        if (onError && errno != ENOENT) onError(devicePath, errno);
        return;
    }
    walkFolder(fd, "", visit, onError);
}

TUSWalkResult TUSSumFileSizes(const std::string &devicePath, const std::function<void(const std::string &, int)> &onError) {
    TUSWalkResult r;
    TUSWalk(
        devicePath,
        [&](const TUSWalkItem &item) {
            ++r.items;
            if (item.isRegular) r.bytes = platform::saturatingAdd(r.bytes, item.size);
        },
        onError);
    return r;
}

TUSWalkResult TUSSumNonDirectorySizes(const std::string &devicePath) {
    TUSWalkResult r;
    TUSWalk(devicePath, [&](const TUSWalkItem &item) {
        ++r.items;
        // A link counts here with its own size, the length of its target's path, which
        // TUSSumFileSizes leaves out.
        if (!item.isDirectory) r.bytes = platform::saturatingAdd(r.bytes, item.size);
    });
    return r;
}

uint64_t TUSEntrySize(const std::string &devicePath, bool *found) {
    struct stat st {};
    const bool ok = ::lstat(platform::paths::resolve(devicePath).c_str(), &st) == 0;
    if (found) *found = ok;
    return ok && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool TUSIsDirectory(const std::string &devicePath) {
    struct stat st {};
    return ::lstat(platform::paths::resolve(devicePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t TUSRoundUpToMebibytes(uint64_t n) {
    constexpr uint64_t kMiB = 1048576;
    // For 1048577 the rest is 1, and 1048576 + 1048576 gives 2097152.
    const uint64_t rest = n % kMiB;
    if (rest == 0) return n;
    // Past the last whole mebibyte of the range the count stays at its end.
    return n - rest > UINT64_MAX - kMiB ? UINT64_MAX : n - rest + kMiB;
}

}  // namespace companion
