#pragma once
// User volumes of the volume file system, namespace platform::volume: each
// one a folder under the data root at its device path ("/dev/disk0s1s3/",
// holding "volume.plist": { "Name", "UUID", "Size", "QuickCheckFails"?,
// "RepairFails"? }), a child of the container "/dev/disk0s1". Mounting one
// onto a folder records it in the volume record (volume.h) beside the data
// volume; nothing is mounted on the host, so the files stay in the folder
// itself, and the record is the mount table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"
#include "platform/volume/volume.h"

namespace platform::volume {

inline constexpr const char *kUserVolumeContainer = "/dev/disk0s1";
inline constexpr int kForcedUnmount = 0x80000;

struct UserVolume {
    std::string name;     // the name it was created with
    std::string bsdName;  // "disk0s1s3"
    Value::Uuid uuid;
    int64_t sizeBytes = 0;
};

// A new volume in the container: 0, ENOENT for another container, EEXIST
// when the name is taken, EINVAL for an empty name or a size below 1, or
// an errno value.
int createUserVolume(const std::string &container, const std::string &name, int64_t sizeBytes,
                     UserVolume *created = nullptr);
// The container's children, in order of their device names.
std::vector<UserVolume> copyUserVolumes(const std::string &container = kUserVolumeContainer);
// By "disk0s1s3" or "/dev/disk0s1s3".
std::optional<UserVolume> userVolumeWithDevice(const std::string &device);

// The file system check: 0 clean; 1 when a quick check finds it needs
// repair; 8 when a repair fails; ENOENT for no such volume.
int checkUserVolume(const std::string &device, bool repair);
// Marks a volume as needing repair (a test's fault); repairable or not.
int markUserVolumeDamaged(const std::string &device, bool repairable);

// Mounts a user volume on a device path: 0, ENOENT (no such volume),
// EBUSY (it, or something else, is mounted there already), EINVAL (a mount
// path that is not absolute or not plain: ".." in it).
int mountUserVolume(const std::string &device, const std::string &mountPath);
// Every mounted volume, the data volume first.
std::vector<VolumeAttributes> copyMountedVolumes();
// Unmounts whatever is mounted on the device path (the data volume is never
// unmounted: EBUSY): 0 or ENOENT.
int unmountVolume(const std::string &mountPath, int flags);
// Removes a volume and its contents: 0, ENOENT, EBUSY while mounted.
int deleteUserVolume(const std::string &device);

// What the file system says of the volume a path is on: a user volume's
// figures come from its size and the files in its mount.
struct VolumeStatistics {
    uint64_t blockSize = 0;
    uint64_t totalBlocks = 0;
    uint64_t freeBlocks = 0;
};
int statfsPath(const std::string &devicePath, VolumeStatistics *statistics);

// The file system's statistics of a folder (host path; links not
// followed): 0, ENOTDIR or an errno value.
struct DirectoryStatistics {
    uint64_t entries = 0;       // files and folders below it
    uint64_t physicalSize = 0;  // bytes its files take
    uint64_t generation = 0;    // its last change, in seconds
};
int copyDirectoryStatistics(const std::string &path, DirectoryStatistics *statistics);

// Redirects the data volume's user directory ("/private/var/mobile") to a
// home on it (a device path): 0; EINVAL for another volume than
// "/private/var" or a home that is not on it; EIO when the record cannot be
// written. paths::resolve follows it (paths.h).
int setFilesystemRedirect(const std::string &volumePath, const std::string &home);

}  // namespace platform::volume
