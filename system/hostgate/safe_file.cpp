#include "system/hostgate/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"

namespace sys {

bool descriptor_path(int fd, std::string *path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n < 0) return false;
    path->assign(buf, static_cast<size_t>(n));
    return true;
}

std::string canonical_root_path(const std::string &path) {
    std::string root = platform::paths::root();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return path;
    char *real = ::realpath(root.c_str(), nullptr);
    if (!real) return path;
    std::string out = std::string(real) + path.substr(root.size());
    std::free(real);
    return out;
}

int _safe_open(const std::string &path, int flags, mode_t mode, mode_t expectedType) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int e = errno;
        if (e != ENOENT) LOCKLOG("Failed to open %s: %d (%s)", path, e, std::strerror(e));
        errno = e;
        return -1;
    }
    std::string real;
    if (!descriptor_path(fd, &real)) {
        int e = errno;
        LOCKLOG("F_GETPATH failed for %s: %d (%s)", path, e, std::strerror(e));
        ::close(fd);
        errno = e;
        return -1;
    }
    if (real != canonical_root_path(path)) {
        LOCKLOG("%s was actually %s, something fishy is going on", path, real);
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        LOCKLOG("fstat failed for %s: %d (%s)", path, e, std::strerror(e));
        ::close(fd);
        errno = e;
        return -1;
    }
    if ((st.st_mode & S_IFMT) != expectedType) {
        LOCKLOG("File type for %s is not expected type (actual/expected): %d/%d", path,
                static_cast<int>(st.st_mode & S_IFMT), static_cast<int>(expectedType));
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int safe_open(const std::string &path, int flags, mode_t expectedType) {
    if (flags & O_CREAT) {
        LOCKLOG("safe_open can't be used to create %s", path);
        errno = EINVAL;
        return -1;
    }
    return _safe_open(path, flags, 0, expectedType);
}

int safe_create(const std::string &path, int flags, mode_t mode, mode_t expectedType) {
    if (!(flags & O_CREAT)) {
        LOCKLOG("safe_create requires O_CREAT %s", path);
        errno = EINVAL;
        return -1;
    }
    return _safe_open(path, flags, mode, expectedType);
}

int store_dict(const std::string &path, const platform::Value &dictionary) {
    if (path.empty() || !dictionary.isDictionary()) {
        LOCKLOG("Invalid inputs.");
        return -1;
    }
    // The shared writer also takes away what a writer killed midway left.
    platform::Error error;
    if (!platform::plist::writeFileAtomically(path, dictionary, platform::plist::Format::Binary, &error, 0644)) {
        LOCKLOG("Failed to write data to %s: %@", path, error);
        return -1;
    }
    return 0;
}

std::optional<platform::Value> _load_dict(const std::string &path) {
    if (path.empty()) {
        LOCKLOG("Invalid input.");
        return std::nullopt;
    }
    int fd = safe_open(path, O_RDONLY, S_IFREG);
    if (fd < 0) {
        LOCKLOG("Failed to load %s.", path);
        return std::nullopt;
    }
    platform::Bytes data;
    uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            LOCKLOG("Failed to load %s.", path);
            return std::nullopt;
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
        if (data.size() > (64u << 20)) {
            ::close(fd);
            LOCKLOG("Failed to load %s.", path);
            return std::nullopt;
        }
    }
    ::close(fd);
    auto value = platform::plist::parse(data);
    if (!value || !value->isDictionary()) {
        LOCKLOG("Failed to load %s.", path);
        return std::nullopt;
    }
    return value;
}

namespace {

// Walks by directory descriptors opened without following links, so a
// folder a host can write cannot be swapped for a link mid-walk and make
// root remove something outside it. `dirfd` is the open folder at `path`.
int emptyTreeAt(int dirfd, const std::string &path, const std::string &ignored) {
    DIR *dir = ::fdopendir(dirfd);
    if (!dir) {
        LOCKLOG("fts_open: %s", std::strerror(errno));
        ::close(dirfd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        if (!ignored.empty() && child == ignored) {
            LOCKLOG("ignoring unlink of %s", child);
            continue;
        }
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || emptyTreeAt(sub, child, ignored) != 0) {
                if (sub < 0) LOCKLOG("fts_open: %s", std::strerror(errno));
                rc = -1;
                break;
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
                LOCKLOG("rmdir %s: %s", child, std::strerror(errno));
                rc = -1;
                break;
            }
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
            LOCKLOG("unlink %s: %s", child, std::strerror(errno));
            rc = -1;
            break;
        }
    }
    ::closedir(dir);
    return rc;
}

}  // namespace

int empty_directory_ignoring_path(const std::string &path, bool removeRoot, const std::string &ignoredPath) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        LOCKLOG("fts_open: %s", std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        LOCKLOG("fts_open: %s", std::strerror(ENOTDIR));
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOCKLOG("fts_open: %s", std::strerror(errno));
        return -1;
    }
    if (emptyTreeAt(fd, path, ignoredPath) != 0) return -1;
    if (removeRoot && ::rmdir(path.c_str()) != 0) {
        LOCKLOG("rmdir %s: %s", path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int empty_directory(const std::string &path) { return empty_directory_ignoring_path(path, false, {}); }

void log_file_info(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        LOCKLOG("Can't stat %s: %s", path, std::strerror(errno));
        return;
    }
    LOCKLOG("stat %s uid=%d gid=%d p=%o", path, static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
            static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace sys
