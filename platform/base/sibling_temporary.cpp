#include "platform/base/sibling_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace platform {
namespace {

// mkostemp's six characters.
constexpr size_t kSuffixLength = 6;
// A writer between its last write and its rename holds no lock for a moment:
// a file written this recently is never taken for an abandoned one.
constexpr time_t kQuietSeconds = 60;

void split(const std::string &path, std::string *folder, std::string *name) {
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isTemporaryName(const char *entry, const std::string &prefix) {
    const size_t length = std::strlen(entry);
    if (length != prefix.size() + kSuffixLength || std::strncmp(entry, prefix.data(), prefix.size()) != 0)
        return false;
    for (size_t i = prefix.size(); i < length; ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

int createSiblingTemporary(const std::string &path, std::string *temporary) {
    const size_t slash = path.rfind('/');
    std::string name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                       (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // Nobody else has it open yet: the lock is ours at once.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    *temporary = std::move(name);
    return fd;
}

void removeAbandonedSiblingTemporaries(const std::string &path) {
    std::string folder, name;
    split(path, &folder, &name);
    if (name.empty()) return;
    const std::string prefix = "." + name + ".";
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> found;
    while (const dirent *entry = ::readdir(dir)) {
        if (isTemporaryName(entry->d_name, prefix)) found.emplace_back(entry->d_name);
    }
    const time_t now = std::time(nullptr);
    for (const auto &entry : found) {
        const int fd = ::openat(dirFd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= kQuietSeconds &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Still the file looked at (not one put under its name since).
            struct stat named;
            if (::fstatat(dirFd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino)
                ::unlinkat(dirFd, entry.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

bool isSiblingTemporaryAtWork(int folderFd, const std::string &entry, const std::string &path) {
    std::string folder, name;
    split(path, &folder, &name);
    if (name.empty() || !isTemporaryName(entry.c_str(), "." + name + ".")) return false;
    const int fd = ::openat(folderFd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool atWork = false;
    // A writer holds its lock from just after making the file until it is
    // renamed away; before, the file is new and empty. Anything else (what a
    // killed writer left, a file merely so named) is no writer's, however
    // fresh.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        atWork = (st.st_size == 0 && std::time(nullptr) - st.st_mtime < kQuietSeconds) ||
                 (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK);
    ::close(fd);
    return atWork;
}

}  // namespace platform
