#pragma once
// The device's storage, namespace platform::volume: the internal disk with
// its partition scheme and the container of volumes on it, the firmware
// stores, the file-system table, and what the storage tools do to them.
// One stand-in for every subsystem that formats, mounts, erases or probes
// storage.
//
// The record is the property list at paths::resolve(kStorageRecordFile),
// written with the default when missing (under a lock, as the volume record):
//
//   { "Scheme":     "GUID" | "MBR",
//     "BlockSize":  UInt (4096),
//     "Disks":      { "disk0": BlockCount, "disk0s1": …, "disk1": …, "disk2": … },
//     "Container":  "disk0s1",               the container of volumes
//     "Volumes":    { "disk0s1s1": {"Name": "System"},
//                     "disk0s1s2": {"Name": "Data", "Revocations": UInt} },
//     "Partitions": { "disk0s2": "Baseband Data", … }  (optional, other media)
//     "Firmware":   "QSPStorage" | "NVMe" | "NOR" | "None",
//     "FSTab":      [ {"Device", "MountPoint", "Type"} ] }
//
// Disks are file-backed: each is a sparse file under the data root at its
// device path ("/dev/disk1"), as large as its blocks; the raw node
// "/dev/rdiskN…" is the same file. diskControl answers the block size and
// count of such a file and unmaps a range by punching a hole in it; any
// other descriptor gets ENOTTY, as a plain file does from the disk controls.
//
// Volumes of the container are folders. The data volume ("Data", mounted at
// "/private/var" in the table) is the data root's "/var" folder, less the
// folders that stand in for hardware that an erase never reaches (the
// firmware variables, the key store's own storage, the real-time clock's
// records: kHardwareStateFolders) and the runtime folder when it lies
// inside. Erasing it removes everything else below it without following a
// symbolic link, so nothing outside the data volume is ever touched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::volume {

inline constexpr const char *kStorageRecordFile = "/etc/corvel/storage.plist";
inline constexpr const char *kContainerContentHint = "7C3457EF-0000-11AA-AA11-00306543ECAC";
inline constexpr const char *kDataVolumeName = "Data";
inline constexpr uint64_t kDefaultBlockSize = 4096;

// Device paths below the data volume that are not part of it.
inline constexpr const char *kHardwareStateFolders[] = {"/var/db/devreg", "/var/db/corvel-keystored",
                                                        "/var/db/clock"};

struct FSTabEntry {
    std::string device;      // "/dev/disk0s1s2"
    std::string mountPoint;  // "/private/var"
    std::string type;        // "cvfs"
};

struct StorageVolume {
    std::string bsdName;  // "disk0s1s2"
    std::string name;     // "Data"
    uint64_t revocations = 0;
};

// The record, made (with the disk files) when missing.
Value::Dictionary copyStorageRecord();
// Replaces the record (tests and the control); false when it cannot be written.
bool setStorageRecord(const Value::Dictionary &record);
Value::Dictionary defaultStorageRecord();

std::vector<FSTabEntry> copyFSTab();
std::optional<FSTabEntry> fstabEntryForMountPoint(const std::string &mountPoint);

std::string containerBSDName();
std::vector<StorageVolume> copyContainerVolumes();
std::optional<StorageVolume> containerVolume(const std::string &device);  // "disk0s1s2" or "/dev/…"
std::string firmwareKind();
std::string partitionScheme();

// The host file of a disk's device path ("/dev/rdisk0s1" → <root>/dev/disk0s1);
// empty for a device the record does not have.
std::string diskFile(const std::string &devicePath);
// Opens a disk's file (links not followed): a descriptor, or -1 with errno.
int openDevice(const std::string &devicePath, int flags);

enum class DiskControl { kGetBlockSize, kGetBlockCount, kUnmap };
struct DiskExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
};
// kGetBlockSize fills a uint32_t, kGetBlockCount a uint64_t, kUnmap reads a
// DiskExtent. 0, or -1 with errno (ENOTTY for a descriptor that is no disk).
int diskControl(int fd, DiskControl control, void *argument);

// Deletes a volume of the container: its contents go and it leaves the
// container (unmounted first). 0, ENOENT (no such volume) or an errno value.
int CVFSVolumeDelete(const char *bsdName);
// The container's volume of the name, made when it is not there and
// emptied when it is: 0 and its device name, or an errno value.
int formatContainerVolume(const std::string &container, const std::string &name, std::string *bsdName = nullptr);
// Revokes the key of the container's data volume: its contents become
// unreadable (they are removed) and the revocation is counted. 0 or ENOENT.
int revokeContainerKey(const std::string &container);
// Removes the data volume's contents (see above): 0 or an errno value.
int eraseDataVolumeContents();

// Preallocation and trim of a file on a volume (what the file controls do
// here): fallocate, and a hole punched over the range.
int preallocateFile(int fd, uint64_t length, bool contiguous);
int trimFile(int fd, uint64_t offset, uint64_t length);

// What statfs says of a mount path: empty when nothing is mounted there.
struct FileSystemStatus {
    uint32_t blockSize = 0;
    uint32_t flags = 0;          // kMountJournaled | kMountContentProtected
    std::string typeName;        // "cvfs"
    std::string mountedFrom;     // "/dev/disk0s1s2"
    std::string mountPoint;
};
inline constexpr uint32_t kMountJournaled = 0x800000;
inline constexpr uint32_t kMountContentProtected = 0x80;
std::optional<FileSystemStatus> statfsMount(const std::string &mountPath);

// The data volume unmounted (forced) and mounted again from its device.
int unmountDataVolume();
int mountDataVolume(const std::string &device, const std::string &mountPath);

}  // namespace platform::volume
