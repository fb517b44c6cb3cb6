#include "platform/managedconfig/restriction_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"

namespace platform::managedconfig {

namespace {

constexpr const char *kErrorDomain = "NSPOSIXErrorDomain";

void setErrno(Error *error, int code, const std::string &what) {
    if (error) *error = Error::make(kErrorDomain, code, what + ": " + std::strerror(code));
}

// Deep enough for any configuration folder; deeper trees stop there.
constexpr int kMaxDepth = 64;

int64_t changeBelow(int dirfd, uid_t uid, int depth) {
    DIR *dir = ::fdopendir(dirfd);
    if (!dir) {
        ::close(dirfd);
        return 0;
    }
    int64_t changed = 0;
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Held by a descriptor of its own (a link itself, not what it
        // names), so the entry looked at is the one given away.
        const int item = ::openat(::dirfd(dir), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (item < 0) continue;
        struct stat st {};
        if (::fstat(item, &st) != 0) {
            ::close(item);
            continue;
        }
        // A file with another name is not the folder's alone: that name may
        // lie anywhere, and giving the file away here gives it away there.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            ::close(item);
            continue;
        }
        if (::fchownat(item, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0) ++changed;
        ::close(item);
        if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) continue;
        const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) changed += changeBelow(child, uid, depth + 1);
    }
    ::closedir(dir);
    return changed;
}

}  // namespace

MCRestrictionManager &MCRestrictionManager::sharedManager() {
    static auto *m = new MCRestrictionManager;
    return *m;
}

int MCRestrictionManager::effectiveRestrictedBoolForSetting(std::string_view setting) const {
    const auto value = effectiveBoolValueForSetting(setting);
    if (!value) return MCRestrictedBoolNoData;
    return *value ? MCRestrictedBoolExplicitYes : MCRestrictedBoolExplicitNo;
}

bool setOwnerToMobile(const std::string &devicePath, Error *error) {
    const std::filesystem::path path = paths::resolve(devicePath);
    const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        setErrno(error, errno, path.parent_path().string());
        return false;
    }
    // As for a folder's contents: the very entry looked at is given, and a
    // file with another name is not.
    const int item = ::openat(parent, path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(parent);
    if (item < 0) {
        setErrno(error, saved, path.string());
        return false;
    }
    struct stat st {};
    int rc = ::fstat(item, &st);
    if (rc == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        rc = -1;
        errno = EMLINK;
    }
    if (rc == 0) rc = ::fchownat(item, "", users::hostUID(users::kMobileUID), static_cast<gid_t>(-1), AT_EMPTY_PATH);
    saved = errno;
    ::close(item);
    if (rc != 0) setErrno(error, saved, path.string());
    return rc == 0;
}

int64_t setOwnerOfContentsToMobile(const std::string &devicePath, Error *error) {
    const std::string path = paths::resolve(devicePath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setErrno(error, errno, path);
        return -1;
    }
    return changeBelow(fd, users::hostUID(users::kMobileUID), 0);
}

}  // namespace platform::managedconfig
