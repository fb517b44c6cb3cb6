#pragma once
// The building blocks of a user on a multi-user device: the data volume's
// file system, the user count and volume size, the home tree, and the key
// store's results as key bag error codes.
//
// Homes and their trees are made by directory descriptor, one component at
// a time, without following links, so a user who owns a home cannot steer
// the daemon's creates, mode changes or ownership changes elsewhere.
// Paths are device paths, resolved under the data root.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kUsersRoot = "/var/Users";
inline constexpr const char *kDataVolumePathForUsers = "/private/var";
inline constexpr int kKBErrorWipePending = -15;
inline constexpr int kKBErrorBlocked = -14;
inline constexpr int kKBErrorNoUserBagKeys = -1000;
inline constexpr int kKBErrorNoUserBag = -8;

struct HomeTreeEntry {
    const char *path;
    unsigned mode;
    int protectionClass;  // -1: none set
};
inline constexpr size_t kHomeTreeSize = 19;
const HomeTreeEntry *homeTree();

// True when the data volume's file system is the volume file system.
bool IsOVFSDevice();

// Data capacity in bytes from the device facts' "DiskUsage"; 0 without one.
int64_t getDiskSize();
// The number of users; each user's size, the capacity and the reserve in
// MB. A request of 0 is taken as -1 (the default count).
int32_t configureNumUsers(int32_t requestedUsers, int64_t *outEachUserMB, int64_t *outDataMB, int64_t *outReservedMB);

int keystoreResultToError(uint32_t result);

// The tree below home (all entries, or only "/tmp"), given to uid and gid;
// with createUsersRoot "/var/Users" is made first (0755).
void CreateUserSessionDefaultPaths(const std::string &home, int32_t uid, int32_t gid, bool createUsersRoot,
                                   bool firstEntryOnly);
// 1 when it made the home (0700, given to uid and gid) and its tree; 0
// when the home existed or could not be made.
int CreateFileLayout(const std::string &home, int32_t uid, int32_t gid, bool createUsersRoot);

bool setupBackgroundNetworkInteface(int32_t value);

// Per-user key bags (0 or a key bag error code). A uid that already has a
// bag file gets nothing new. secret may be null.
int createKeybagForUserSession(const platform::Value *session, int32_t uid, const uint8_t *secret,
                               size_t secretLength, int32_t gracePeriod);
// Loads the uid's bag from its file when the key store has none, and with a
// secret unlocks it through the user's lock-out model: -15 when a wipe is
// pending, -14 while blocked.
int loadKeybagForUserSession(const platform::Value *session, int32_t uid, const uint8_t *secret,
                             size_t secretLength, int updateGrace, int32_t gracePeriod);
// Binds a user's loaded bag to the user's own volume.
void setOVFSVolumeIDForKeyBag(int32_t bagHandle, int32_t uid, const platform::Value &session, bool storeCookie);

}  // namespace sys

namespace sys {

// The device fact that marks a device able to run several users (absent:
// not able, so a device stays single-user unless its facts say otherwise).
inline constexpr const char *kMultiUserCapabilityFact = "DeviceSupportsMultipleUsers";
inline constexpr const char *kLanguagePreferencesSource =
    "/private/var/mobile/Library/Preferences/.GlobalPreferences.plist";

// Runs argv[0] with the arguments and an empty environment: with wait its
// exit status (-1 when a signal ended it or it could not be started),
// without 0 once started.
int spawn_it_and_wait(const std::vector<std::string> &argv, bool wait);

// The source language preferences copied below the home, 0600, owned by
// uid and gid: only a regular source, nothing followed on either side.
bool CopyLanguageFileToLoginUI(const std::string &home, int32_t uid, int32_t gid);

// The login-window session (uid 502) with its home, bag and the user count;
// added to the table and saved. None when the device cannot run several
// users, has a passcode, or the bag cannot be made.
std::shared_ptr<platform::Value> configureLoginwindowSession(int32_t requestedUsers);

}  // namespace sys

namespace sys {

// What the sandbox is told of a user's home and tmp folder ("<home>/tmp");
// primary 1 for the foreground user, 0 for a sync bubble.
bool Sandbox_updatekext(int32_t uid, int32_t primary, const std::string &home, const std::string &tmp, bool remove);
bool Sandbox_set_homedir(int32_t uid, const std::string &home, int32_t primary);
void Sandbox_remove_homedir(int32_t uid);

}  // namespace sys

namespace sys {

// User volumes of the volume file system, each mounted on its user's home
// while in use. The tools run from under the data root.
inline constexpr const char *kNewfsOVFSTool = "/sbin/newfs_ovfs";
inline constexpr const char *kFsckOVFSTool = "/sbin/fsck_ovfs";
inline constexpr const char *kMountOVFSTool = "/sbin/mount_ovfs";
inline constexpr const char *kOVFSContainerDevice = "/dev/disk0s1";
inline constexpr int kMntForce = 0x80000;

// Makes the volume named volumeName in the container; the session gets its
// device node and UUID and needs a mount.
bool createOVFSUserVolume(platform::Value &session, int64_t sizeInBytes, const std::string &volumeName);
// Finds the container's volume named volumeName and notes it in the session.
bool find_ovfs_devnode(platform::Value &session, const std::string &volumeName);
bool deleteOVFSUserVolume(const platform::Value &session);
// 1 mounted, 0 not (or no device node), 255 the mount table unreadable.
int isUserVolumeMounted(const platform::Value &session);
// 1 when it mounted the volume on the home, 0 otherwise (mounted already
// included); either way once the checks ran the home's tmp is made afresh.
int mountOVFSUserVolume(platform::Value &session);
int unMountOVFSUserVolume(platform::Value &session, int flags);
int unmount_by_fsid(const std::string &path, int flags);
void unmountAllOVFSBackgroundUsersession();
void setupOVFSUserVolumeTMP(const platform::Value &session);
// Removes a file or a folder with everything below it, by descriptor;
// links are removed, never followed. 0 or the first errno; EINVAL for a
// path with a "." or ".." part.
int removeTree(const std::string &devicePath);

}  // namespace sys
