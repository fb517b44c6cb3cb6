#include "system/keybag/daemon/user_volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {
namespace {

namespace ks = platform::keystore;

constexpr HomeTreeEntry kHomeTree[kHomeTreeSize] = {
    {"/tmp", 01777, -1},
    {"/Applications", 0755, -1},
    {"/Library", 0744, -1},
    {"/Library/AddressBook", 0700, -1},
    {"/Library/Application Support", 0755, -1},
    {"/Library/Caches", 0700, -1},
    {"/Library/Cookies", 0700, -1},
    {"/Library/Keyboard", 0700, -1},
    {"/Library/Logs", 0755, -1},
    {"/Library/Logs/CrashReporter", 0755, -1},
    {"/Library/Logs/CrashReporter/DiagnosticLogs", 0755, -1},
    {"/Library/Preferences", 0755, -1},
    {"/Library/Roamer", 0700, -1},
    {"/Library/WebClips", 0700, -1},
    {"/Library/WebKit", 0700, -1},
    {"/Media", 0740, -1},
    {"/Media/Downloads", 0755, ks::kProtectionClassD},
    {"/Media/DCIM", 0740, -1},
    {"/Media/Photos", 0740, -1},
};

// Owner-only: the users' homes sit below it and each user owns its own.
constexpr mode_t kUsersRootMode = 0755;
constexpr mode_t kHomeMode = 0700;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

Fd openDirectoryAt(int at, const char *name) { return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); }

std::vector<std::string> components(const std::string &relative) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > at) parts.push_back(relative.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Makes one tree entry below the home's descriptor, parents included, each
// component opened without following links. 0, or the errno of the failure;
// EEXIST when the entry was there already.
int makeEntry(int homeFd, const HomeTreeEntry &entry, int32_t uid, int32_t gid, const std::string &shown) {
    const std::vector<std::string> parts = components(entry.path);
    if (parts.empty()) return EINVAL;
    Fd parent(::dup(homeFd));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next = openDirectoryAt(parent.get(), parts[i].c_str());
        if (!next.ok() && errno == ENOENT) {
            if (::mkdirat(parent.get(), parts[i].c_str(), entry.mode) != 0 && errno != EEXIST) return errno;
            next = openDirectoryAt(parent.get(), parts[i].c_str());
            if (next.ok()) {
                ::fchmod(next.get(), entry.mode);
                if (::fchown(next.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
                    KBLog("CreateUserSessionDefaultPaths", "failed to change ownership on: %s (%s)\n", shown,
                          std::strerror(errno));
            }
        }
        if (!next.ok()) return errno;
        parent = std::move(next);
    }
    const char *leaf = parts.back().c_str();
    struct stat st {};
    if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    KBLog("CreateUserSessionDefaultPaths", "Creating path: %s", shown);
    if (::mkdirat(parent.get(), leaf, entry.mode) != 0) return errno;
    Fd made = openDirectoryAt(parent.get(), leaf);
    if (!made.ok()) return errno;
    // The umask never narrows the tree's modes.
    if (::fchmod(made.get(), entry.mode) != 0)
        KBLog("CreateUserSessionDefaultPaths", "failed to change permissions on: %s (%s)\n", shown,
              std::strerror(errno));
    KBLog("CreateUserSessionDefaultPaths", "setting uid:%d, gid:%d", uid, gid);
    if (::fchown(made.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        KBLog("CreateUserSessionDefaultPaths", "failed to change ownership on: %s (%s)\n", shown,
              std::strerror(errno));
    if (entry.protectionClass >= 0) {
        const int err = ks::setProtectionClass(made.get(), entry.protectionClass);
        if (err != 0) {
            KBLog("_set_path_class", "failed (%s) to update class for %s\n", std::strerror(err), shown);
            KBLog("CreateUserSessionDefaultPaths", "Setting PATH:%s to class:%d returned with err:%d", shown,
                  entry.protectionClass, err);
        }
    }
    return 0;
}

void makeUsersRoot() {
    const std::string root = platform::paths::resolve(kUsersRoot);
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) {
        KBLog("CreateUserSessionDefaultPaths", "Path: %s already exists\n", kUsersRoot);
    } else {
        KBLog("CreateUserSessionDefaultPaths", "Creating path: %s", kUsersRoot);
        if (::mkdir(root.c_str(), kUsersRootMode) != 0 && errno != EEXIST) {
            KBLog("CreateUserSessionDefaultPaths", "failed to create: %s (%s)\n", kUsersRoot, std::strerror(errno));
            return;
        }
        KBLog("CreateUserSessionDefaultPaths", "path %s created, changing mode", kUsersRoot);
    }
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() || ::fchmod(fd.get(), kUsersRootMode) != 0) {
        KBLog("CreateUserSessionDefaultPaths", "failed to change mode 0755 on: %s (%s)\n", kUsersRoot,
              std::strerror(errno));
        return;
    }
    KBLog("CreateUserSessionDefaultPaths", "Succeeded setting 0755 on Users");
}

}  // namespace

const HomeTreeEntry *homeTree() { return kHomeTree; }

bool IsOVFSDevice() {
    auto volume = platform::volume::volumeAtMountPath(kDataVolumePathForUsers);
    if (!volume) {
        KBLog(__func__, "Could not statfs %s: %s", kDataVolumePathForUsers, std::strerror(ENOENT));
        return false;
    }
    if (volume->fileSystemType == platform::volume::kFileSystemOLFS) {
        KBLog(__func__, "Found OLFS Partition");
        return false;
    }
    if (volume->fileSystemType == platform::volume::kFileSystemOVFS) {
        KBLog(__func__, "Found OVFS Partition");
        return true;
    }
    KBLog(__func__, "Found Neither OVFS or OLFS Partition, assuming OLFS as default");
    return false;
}

int64_t getDiskSize() {
    platform::Value usage = platform::devicefacts::copyAnswer("DiskUsage");
    if (!usage.isDictionary()) return 0;
    auto read = [&](const char *key) -> int64_t {
        const platform::Value *v = usage.get(key);
        auto n = v ? v->asInt() : std::nullopt;
        return n.value_or(0);
    };
    const int64_t total = read("TotalDiskCapacity"), system = read("TotalSystemCapacity"),
                  data = read("TotalDataCapacity");
    KBLog(__func__, "TOTAL:%lld Bytes, SYSTEM:%lld Bytes, DATA:%lld Bytes", static_cast<long long>(total),
          static_cast<long long>(system), static_cast<long long>(data));
    return data;
}

int32_t configureNumUsers(int32_t requestedUsers, int64_t *outEachUserMB, int64_t *outDataMB, int64_t *outReservedMB) {
    // A count of 0 would divide the users' space by zero.
    if (requestedUsers == 0) requestedUsers = -1;
    const int64_t capacity = getDiskSize() / (int64_t{1} << 20);
    int64_t reserved, defaultSize, maximum;
    if (capacity < 16384) {
        reserved = 4096;
        maximum = (capacity - 4096) / 1024;
        defaultSize = 1024;
    } else if (capacity < 32768) {
        reserved = 8192;
        maximum = (capacity - 8192) / 1024;
        defaultSize = 1024;
    } else {
        reserved = 16384;
        maximum = (capacity - 16384) / 2048;
        defaultSize = 2048;
    }
    const int64_t space = capacity - reserved;
    KBLog(__func__, "Requested Number of Users:%d, Maximum configurable:%d", requestedUsers, static_cast<int>(maximum));
    KBLog(__func__, "TOTAL DISK SPACE:%lld MBytes, System Space OFFSET:%lld MBytes, Space for Users:%lld MBytes",
          static_cast<long long>(capacity), static_cast<long long>(reserved), static_cast<long long>(space));
    int32_t count;
    int64_t each;
    if (requestedUsers == -1) {
        count = 10;
        KBLog(__func__, "Allocating default numbrer of users(%d) as none specified", count);
        each = space / 1000 * 100;
    } else if (requestedUsers < maximum) {
        KBLog(__func__, "Allocating Custom User Size");
        count = requestedUsers;
        each = space / requestedUsers;
    } else {
        KBLog(__func__, "Allocating Default User Size as specifed users exceed the device limits");
        count = static_cast<int32_t>(maximum);
        each = defaultSize;
    }
    KBLog(__func__, "Configured for %d Users, Each with size :%lld MBytes", count, static_cast<long long>(each));
    if (outEachUserMB) *outEachUserMB = each;
    if (outDataMB) *outDataMB = capacity;
    if (outReservedMB) *outReservedMB = reserved;
    return count;
}

int keystoreResultToError(uint32_t result) {
    switch (result) {
        case 0:
        case 0xE007C014: return 0;
        case 0xE00002C1:
        case 0xE00002E2: return -2;
        case 0xE00002C9: return -9;
        case 0xE00002CE: return -3;
        case 0xE00002D8:
        case 0xE007C00E: return -13;
        case 0xE00002F0: return -8;
        case 0xE007C008:
        case 0xE007C015: return -14;
        default:
            platform::log::syslog(platform::log::kPriorityError, "Unexpected OvrinKeyStore error: %d\n",
                                  static_cast<int>(result));
            return -1;
    }
}

void CreateUserSessionDefaultPaths(const std::string &home, int32_t uid, int32_t gid, bool createUsersRoot,
                                   bool firstEntryOnly) {
    if (createUsersRoot) makeUsersRoot();
    Fd homeFd(::open(platform::paths::resolve(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (size_t i = 0; i < kHomeTreeSize; ++i) {
        const HomeTreeEntry &entry = kHomeTree[i];
        const std::string shown = home + entry.path;
        const int err = homeFd.ok() ? makeEntry(homeFd.get(), entry, uid, gid, shown) : errno;
        if (err == EEXIST) KBLog(__func__, "Path: %s already exits, skipping", shown);
        else if (err != 0) KBLog(__func__, "failed to create: %s (%s)\n", shown, std::strerror(err));
        // Only a failed "/tmp" lets a first-entry walk go on.
        if (firstEntryOnly && i == 0 && (err == 0 || err == EEXIST)) break;
    }
}

int CreateFileLayout(const std::string &home, int32_t uid, int32_t gid, bool createUsersRoot) {
    KBLog(__func__, "CreateFileLayout: pathname:%s", home);
    const std::string path = platform::paths::resolve(home);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        KBLog(__func__, "Path already exists, returning");
        if (gNativeOVFS) CreateUserSessionDefaultPaths(home, uid, gid, createUsersRoot, false);
        return 0;
    }
    if (errno != ENOENT) {
        KBLog(__func__, "Failed to stat file path %s, with error %s ", home, std::strerror(errno));
        return 0;
    }
    KBLog(__func__, "pathname %s does not exist, creating", home);
    if (::mkdir(path.c_str(), kHomeMode) != 0 && errno != EEXIST) {
        KBLog(__func__, "Failed to created file path %s, with error %s ", home, std::strerror(errno));
        return 0;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() || ::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        KBLog(__func__, "Failed to chown path %s for uid=%d, gid=%d with error %s ", home, uid, gid,
              std::strerror(errno));
        ::rmdir(path.c_str());
        return 0;
    }
    CreateUserSessionDefaultPaths(home, uid, gid, createUsersRoot, false);
    return 1;
}

bool setupBackgroundNetworkInteface(int32_t value) {
    KBLog(__func__, "Trying to set net.inet.tcp.recvbg with value:%d", value);
    uint32_t v = static_cast<uint32_t>(value);
    if (platform::clock::sysctlbyname(platform::clock::kBackgroundReceiveName, nullptr, nullptr, &v, sizeof(v)) != 0) {
        KBLog(__func__, "FAILED to set net.inet.tcp.recvbg with error:%d", errno);
        return false;
    }
    KBLog(__func__, "SUCCESS: set net.inet.tcp.recvbg with value: %d", value);
    return true;
}

}  // namespace sys
