// User volumes of the volume file system: made by its tools, found in its
// container, checked and mounted on the user's home, unmounted and deleted.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/paths/folder_walk.h"
#include "platform/paths/paths.h"
#include "platform/volume/user_volumes.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_volumes.h"

namespace sys {
namespace {

namespace vol = platform::volume;

int runTool(const char *tool, std::vector<std::string> args) {
    args.insert(args.begin(), platform::paths::resolve(tool));
    return spawn_it_and_wait(args, true);
}

std::string deviceNodeOf(const Value &session) {
    char node[256] = {};
    return UserSessionCString(session, kMKBUserSessionVolumeDeviceNodeKey, node, sizeof(node)) ? node : "";
}

// Removes the entries of an open folder, then the folder itself from its
// parent; links are removed, never followed. 0 or the first errno.
int removeEntriesAt(int fd) {
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return errno;
    }
    int result = 0;
    while (struct dirent *e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child = platform::paths::openFolderBelow(::dirfd(dir), e->d_name);
            int r = child < 0 ? errno : removeEntriesAt(child);
            if (r == 0 && ::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) r = errno;
            if (r != 0 && result == 0) result = r;
        } else if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0 && result == 0) {
            result = errno;
        }
    }
    ::closedir(dir);
    return result;
}

// Whether a part of the path is "." or "..": through those the tree removed
// could be the folder holding the one written, or one outside the root.
bool hasDotPart(const std::string &path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

int removeTree(const std::string &devicePath) {
    if (hasDotPart(devicePath)) return EINVAL;
    std::string path = platform::paths::resolve(devicePath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return EINVAL;
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash), leaf = path.substr(slash + 1);
    const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return errno;
    struct stat st {};
    int r = 0;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        r = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        r = ::unlinkat(parent, leaf.c_str(), 0) == 0 ? 0 : errno;
    } else {
        const int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        r = fd < 0 ? errno : removeEntriesAt(fd);
        if (r == 0 && ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0) r = errno;
    }
    ::close(parent);
    return r;
}

bool find_ovfs_devnode(Value &session, const std::string &volumeName) {
    const std::vector<vol::UserVolume> volumes = vol::copyUserVolumes(kOVFSContainerDevice);
    if (volumes.empty()) {
        KBLog(__func__, "no OVFS containers found");
        return false;
    }
    for (const vol::UserVolume &v : volumes) {
        if (v.name.compare(0, 128, volumeName, 0, 128) != 0) continue;
        session.set(kMKBUserSessionVolumeDeviceNodeKey, Value(v.bsdName));
        session.set(kMKBUserSessionVolumeUUIDKey, Value(v.uuid.string()));
        session.set(kUserSessionNeedsMountKey, Value(true));
        return true;
    }
    return false;
}

bool createOVFSUserVolume(Value &session, int64_t sizeInBytes, const std::string &volumeName) {
    const std::string user = UserSessionString(session, kMKBUserSessionNameKey).value_or("");
    KBLog(__func__, "Creating an OVFS UserVolume for username:%@", user);
    const std::string size = std::to_string(sizeInBytes);
    KBLog(__func__, "Creating an OVFS UserVolume for username:%s with size:%s", user, size);
    const int status = runTool(kNewfsOVFSTool, {"-v", volumeName, "-s", size, "-P", "-A", kOVFSContainerDevice});
    if (status != 0) {
        KBLog(__func__, "newfs_aps failed with %d", status);
        return false;
    }
    KBLog(__func__, "newfs_aps Success");
    if (find_ovfs_devnode(session, volumeName)) {
        KBLog(__func__, "Successful creation of volume with  with user name %@", user);
        return true;
    }
    KBLog(__func__, "Failed to obtain device node for the newly created volume for the User:%@", user);
    return false;
}

bool deleteOVFSUserVolume(const Value &session) {
    const std::string node = deviceNodeOf(session);
    KBLog(__func__, "Deleting OVFS User Volume for the node %s", node);
    const int r = vol::deleteUserVolume(node);
    if (r == 0) {
        KBLog(__func__, "deleteOVFSUserVolume succeeded");
        return true;
    }
    KBLog(__func__, "deleteOVFSUserVolume failed with %d", r);
    return false;
}

int isUserVolumeMounted(const Value &session) {
    const std::string node = deviceNodeOf(session);
    if (node.empty()) return 0;
    std::vector<vol::MountEntry> mounts;
    if (vol::copyMountTable(&mounts) != 0) return 255;
    // The device named whole, bare or below a folder: disk0s1s3 is not disk0s1s30.
    auto fromNode = [&](const std::string &from) {
        if (from.size() < node.size() || from.compare(from.size() - node.size(), node.size(), node) != 0) return false;
        return from.size() == node.size() || from[from.size() - node.size() - 1] == '/';
    };
    for (const auto &m : mounts)
        if (fromNode(m.mountedFrom)) return 1;
    return 0;
}

void setupOVFSUserVolumeTMP(const Value &session) {
    KBLog(__func__, "Ensuring tmp path set and cleared");
    const std::string home = UserSessionString(session, kMKBUserSessionHomeDirKey).value_or("");
    if (home.empty()) return;
    const int r = removeTree(home + "/tmp/");
    if (r == 0 || r == ENOENT) KBLog(__func__, "CLEARED TMP path for the Users");
    else KBLog(__func__, "FAILED to CLEAR TMP path for the Users");
    CreateUserSessionDefaultPaths(home, UserSessionInt(session, kMKBUserSessionIDKey),
                                  UserSessionInt(session, kMKBUserSessionGroupIDKey), false, true);
}

int mountOVFSUserVolume(Value &session) {
    char node[256] = {}, home[1024] = {};
    UserSessionCString(session, kMKBUserSessionVolumeDeviceNodeKey, node, sizeof(node));
    UserSessionCString(session, kMKBUserSessionHomeDirKey, home, sizeof(home));
    const int32_t uid = UserSessionInt(session, kMKBUserSessionIDKey);
    const int32_t gid = UserSessionInt(session, kMKBUserSessionGroupIDKey);
    KBLog(__func__, "Mounting OVFS user mount for user %d", uid);
    const std::string path = platform::paths::resolve(home);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            KBLog(__func__, "Failed to stat file path %s, with error %s ", home, std::strerror(errno));
            return 0;
        }
        KBLog(__func__, "pathname %s does not exist, creating", home);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            KBLog(__func__, "Failed to created file path %s, with error %s ", home, std::strerror(errno));
            return 0;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool owned = fd >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!owned) {
            KBLog(__func__, "Failed to chown path %s for uid=%d, gid=%d with error %s ", home, uid, gid,
                  std::strerror(err));
            ::rmdir(path.c_str());
            return 0;
        }
    } else {
        KBLog(__func__, "User mount path exists already for user %d", uid);
    }

    int result = 0;
    KBLog(__func__, "Checking to see if already mounted");
    if (isUserVolumeMounted(session) == 1) {
        KBLog(__func__, "Volume already mounted");
    } else {
        KBLog(__func__, "Quick fsck check");
        int status = runTool(kFsckOVFSTool, {"-q", node});
        if (status == 0) {
            KBLog(__func__, "fsck_ovfs -q success, skipping detailed fsck");
        } else {
            KBLog(__func__, "fsck_ovfs -q failed with %d, will need detailed fsck+fixup", status);
            KBLog(__func__, "fsck check+fixup of the volume");
            status = runTool(kFsckOVFSTool, {"-fy", node});
            if (status == 0) KBLog(__func__, "fsck_ovfs: Device:%s success", node);
            else KBLog(__func__, "fsck_ovfs failed with %d", status);
        }
        KBLog(__func__, "Mounting the volume");
        status = runTool(kMountOVFSTool, {node, home});
        if (status != 0) {
            KBLog(__func__, "mountfs_ovfs failed with %d", status);
        } else {
            KBLog(__func__, "mountfs_ovfs: Device:%s  mounted on %s", node, home);
            session.set(kMKBUserSessionVolumeMountedKey, Value(true));
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0)
                KBLog(__func__, "Set approp ownership on mounted path");
            else KBLog(__func__, "Failed to set uid/gid:%d to path:%s", uid, home);
            if (fd >= 0 && ::fchmod(fd, 0700) == 0) KBLog(__func__, "Set approp permission on mounted path");
            else KBLog(__func__, "Failed to set 0700 on mounted path:%s", home);
            if (fd >= 0) ::close(fd);
            result = 1;
        }
    }
    setupOVFSUserVolumeTMP(session);
    return result;
}

int unmount_by_fsid(const std::string &path, int flags) {
    auto plain = [](std::string p) {
        p = platform::paths::withoutPrivatePrefix(p);
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    std::vector<vol::MountEntry> mounts;
    const int read = vol::copyMountTable(&mounts);
    const vol::MountEntry *found = nullptr;
    for (const auto &m : mounts)
        if (m.simulated && plain(m.mountPoint) == plain(path)) found = &m;
    if (!found) {
        KBLog(__func__, "getmntfsid failed with error:%d", read != 0 ? read : ENOENT);
        return -1;
    }
    const int r = vol::unmountVolume(found->mountPoint, flags);
    if (r != 0) {
        KBLog(__func__, "sysctl_fsid failed with error:%d", r);
        return -1;
    }
    return 0;
}

int unMountOVFSUserVolume(Value &session, int flags) {
    const std::string home = UserSessionString(session, kMKBUserSessionHomeDirKey).value_or("");
    KBLog(__func__, "Unmounting OVFS volume with user %d: path %s", UserSessionInt(session, kMKBUserSessionIDKey), home);
    const int r = unmount_by_fsid(home, flags);
    if (r != 0) {
        KBLog(__func__, "unMountOVFSUserVolume failed with %d", r);
        return 0;
    }
    KBLog(__func__, "unMountOVFSUserVolume success: user volume %s unmounted", home);
    session.set(kMKBUserSessionVolumeMountedKey, Value(false));
    return 1;
}

void unmountAllOVFSBackgroundUsersession() {
    KBLog(__func__, "UNMOUNT BACKGROUND OVFS VOLUMES, if mounted");
    for (const UserSession &s : gUserSessionTable.sessions) {
        if (!s || !UserSessionBool(*s, kMKBUserSessionVolumeMountedKey) ||
            UserSessionBool(*s, kMKBUserSessionForegroundKey))
            continue;
        const int32_t uid = UserSessionInt(*s, kMKBUserSessionIDKey);
        if (unMountOVFSUserVolume(*s, kMntForce)) KBLog(__func__, "Unmounted the OVFS volume for user with uid:%d", uid);
        else KBLog(__func__, "Unmount of OVFS volume failed for user with uid:%d", uid);
    }
}

}  // namespace sys
