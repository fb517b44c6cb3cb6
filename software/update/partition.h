#pragma once
// The internal disk "disk0" as the update deliverables see it: which media
// hold the system, the data, the baseband data, the update and the scratch
// space; whether the disk is an OVFS container or a VPTM-managed disk with
// a GPT-style table on "/dev/rdisk0s1"; growing the data partition,
// deleting the update partition, listing and deleting snapshots of the
// system volume and mounting it read/write. It logs and runs programs only
// through the hooks its host installs.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace software::update {

// Hooks, process-wide.
using PartitionLoggingFunction = std::function<void(const std::string &message)>;
using PartitionExecutionOutput = std::function<void(const char *chunk, size_t length)>;
using PartitionExecutionFunction =
    std::function<int(const std::vector<std::string> &argv, const PartitionExecutionOutput &output)>;
using PartitionExecutionLoggingFunction = std::function<void(const char *text, size_t length)>;

void set_partition_logging_function(PartitionLoggingFunction function);
void set_partition_execution_function(PartitionExecutionFunction function);
void set_partition_execution_logging_function(PartitionExecutionLoggingFunction function);
void unmount_all_partitions_when_resizing(bool flag);

// Roles, in order: "System", "Data", "Baseband Data", "Update", "Scratch".
enum PartitionRole : int { kRoleSystem = 0, kRoleData = 1, kRoleBasebandData = 2, kRoleUpdate = 3, kRoleScratch = 4 };
inline constexpr int kPartitionRoleCount = 5;
const char *partition_role_name(int role);

struct ProbeResults {
    std::string update, scratch, system, basebandData, data;
    std::string wholeDisk = "/dev/disk0";
    std::string ovfsContainer;
    bool isOvfs = false;
};

// Walks the media tree below "disk0" (true also when there is none); false
// on an inconsistency.
bool _probe_media();
// The media with the BSD name ("disk0"), a handle the caller releases; 0
// when there is none.
uint32_t media_with_bsd_name(const std::string &bsdName);

// The last probe's results.
ProbeResults probe_results();
bool is_storage_ovfs();

// The table on the volume-manager disk.
inline constexpr uint32_t kVptmLabel = 0x5650544D;  // "VPTM"
inline constexpr size_t kVptmLabelOffset = 440;
inline constexpr int kVptmMaxEntries = 8;
inline constexpr size_t kGptHeaderSize = 92;
inline constexpr size_t kGptEntrySize = 128;
inline constexpr size_t kGptTableSize = kVptmMaxEntries * kGptEntrySize;

struct GptHeader {
    uint8_t signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    uint32_t revision = 0x00010000;
    uint32_t headerSize = kGptHeaderSize;
    uint32_t headerCrc = 0;
    uint64_t currentLba = 1;
    uint64_t backupLba = 0;
    uint64_t firstUsable = 0;
    uint64_t lastUsable = 0;
    uint8_t diskGuid[16] = {};
    uint64_t entriesLba = 2;
    uint32_t entryCount = 0;
    uint32_t entrySize = kGptEntrySize;
    uint32_t entriesCrc = 0;
};

struct GptEntry {
    uint8_t typeGuid[16] = {};
    uint8_t uniqueGuid[16] = {};
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
    uint64_t attributes = 0;
    uint16_t name[36] = {};
};

struct MediaGeometry {
    uint64_t mediaSize = 0;
    uint32_t blockSize = 0;
    uint32_t blockShift = 0;
    uint64_t chunkSize = 0;
    uint32_t chunkShift = 0;
    uint64_t chunkCount = 0;
    uint64_t usableSize = 0;
};

// Little-endian on-disk forms. Reading refuses a bad signature, a header
// size out of range, a header or table CRC that does not match, an entry
// size other than 128 and more than 8 entries; writing computes both CRCs.
bool gpt_decode(const uint8_t *headerBlock, size_t headerLength, const uint8_t *table, size_t tableLength,
                GptHeader *header, GptEntry entries[kVptmMaxEntries]);
void gpt_encode(GptHeader &header, const GptEntry entries[kVptmMaxEntries], uint8_t headerOut[kGptHeaderSize],
                uint8_t tableOut[kGptTableSize]);

int vpartmInitMediaGeometry(MediaGeometry *geometry, uint64_t size, uint32_t blockSize);
int vpartmAdjustPartitionWithType(const MediaGeometry *geometry, GptHeader *header, GptEntry entries[kVptmMaxEntries],
                                  int index, uint64_t size, const uint8_t *typeUuid);
int vpartmAdjustPartition(const MediaGeometry *geometry, GptHeader *header, GptEntry entries[kVptmMaxEntries], int index,
                          uint64_t size);

int get_uuid_for_bsd_device(const char *bsdName, char *out, size_t size);
int get_bsd_device_with_uuid(const char *uuid, char *out, size_t size);
int get_bsd_device_for_mountpoint(const char *mountPoint, char *out, size_t size);

int maximize_data_partition(const char *mountPoint);
int delete_update_partition(const char *mountPoint);
int adjust_partition_preflight(int role, uint64_t size, uint64_t *overflow, const char *mountPoint);

// The callback gets a directory descriptor of the volume and a snapshot's
// name; false stops the walk (89).
using SnapshotCallback = std::function<bool(int directory, const char *name)>;
int enumerate_ovfs_snapshots(const char *volumePath, const SnapshotCallback &callback);
int mount_ovfs_system_readwrite_with_revert(const char *mountPath, const char *snapshot);
// Deletes a snapshot of the volume mounted at the path: 0 or an error number.
int delete_ovfs_snapshot(const char *volumePath, const char *name);

// Mount and unmount as the library does them (the execution hook runs
// "/sbin/mount"); 0 or an error number.
int partition_mount(const std::string &device, const std::string &mountPath, bool ovfs);
int partition_unmount(const std::string &mountPath);

}  // namespace software::update
