#pragma once
// Mounted volumes, namespace platform::volume: what the file system says of
// a volume (its device name, its UUID, whether it is mounted with data
// protection) and the one opaque payload a volume keeps for the key store,
// its cookie.
//
// The host has one file system under the data root, so the volumes are a
// record: the property list at paths::resolve(kVolumeRecordFile), a
// dictionary from mount paths (device paths, "/private/var") to
//
//   { "Device": "/dev/disk0s1s2", "UUID": String, "DataProtection": Bool,
//     "Payload": Data (absent: no payload),
//     "FSType": "ovfs" | "olfs" (absent: "ovfs") }
//
// When the file is missing it is written with the data volume kDataVolume
// (a fresh UUID, data protection on, no payload). A file that does not parse
// is moved aside as "<name>.bad" and written afresh.
//
// The mount table is the host's file systems, as the kernel lists them for
// this process, followed by the record's volumes, the device's own mounts:
// mountVolume, mountUserVolume and unmountVolume (user_volumes.h) add and
// remove those; the host's are only read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/value/value.h"

namespace platform::volume {

inline constexpr const char *kVolumeRecordFile = "/etc/corvel/volumes.plist";
inline constexpr const char *kDataVolume = "/private/var";
inline constexpr const char *kDataVolumeDevice = "/dev/disk0s1s2";

// Answers of the payload calls: 0, or one of these (or an errno value).
inline constexpr int kVolumeNoPayload = 49154;
inline constexpr int kVolumeNotFound = 49153;  // no volume of that device name

struct VolumeAttributes {
    std::string mountPath;   // the device path it is mounted at
    std::string deviceName;  // "/dev/…"
    Value::Uuid uuid;
    bool dataProtection = false;
    std::string fileSystemType;  // kFileSystemOVFS, kFileSystemOLFS or as recorded
};

inline constexpr const char *kFileSystemOVFS = "ovfs";
inline constexpr const char *kFileSystemOLFS = "olfs";

// Records the type of the file system mounted at a device path: 0,
// kVolumeNotFound or EIO.
int setFileSystemType(const std::string &devicePath, const std::string &type);

// Asks the file system to keep directory statistics on a folder (kept as
// the extended attribute kDirectoryStatisticsAttribute): 0 or an errno
// value (ENOTDIR for anything but a folder; links are not followed).
inline constexpr const char *kDirectoryStatisticsAttribute = "user.corvel.dir-stats";
int setMaintainDirectoryStatistics(const std::string &path, bool maintain);
bool maintainsDirectoryStatistics(const std::string &path);

// The volume a path on this machine lies on: the mount whose folder (under
// the data root) holds it, the longest such. Empty when none does.
std::optional<VolumeAttributes> volumeOfPath(const std::string &path);
// The volume mounted at a device path ("/private/var"); empty when none is.
std::optional<VolumeAttributes> volumeAtMountPath(const std::string &devicePath);

// The payload's size and bytes; kVolumeNoPayload when the volume has none.
int copyVolumePayload(const std::string &deviceName, Bytes *payload);
// Replaces the payload (at most kMaxPayloadSize bytes, else EINVAL).
int setVolumePayload(const std::string &deviceName, crypto::ByteView payload);
inline constexpr size_t kMaxPayloadSize = 4096;

struct MountEntry {
    std::string mountedFrom;     // "/dev/disk0s1s2"; for a host mount, its source
    std::string mountPoint;      // a device path; for a host mount, the host's path
    std::string fileSystemType;  // "ovfs", "olfs", …; the host's type name for a host mount
    bool simulated = false;      // one of the record's volumes
};

// 0 and the table (host mounts first), or the errno value of reading the
// host's table.
int copyMountTable(std::vector<MountEntry> *table);
// The host's table text ("/proc/self/mountinfo"); lines that do not parse are
// skipped, escaped characters in names are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Mounts a device that is no user volume (a disk image) at a device path:
// 0; EINVAL when the device name is not "/dev/…" or the mount path not
// absolute or not plain (".." in it); EBUSY when something is mounted there
// or the device is already mounted; EIO when the record cannot be written.
int mountVolume(const std::string &deviceName, const std::string &mountPath,
                const std::string &fileSystemType = kFileSystemOVFS, bool dataProtection = false);

}  // namespace platform::volume
