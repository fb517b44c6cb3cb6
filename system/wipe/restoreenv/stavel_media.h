#pragma once
// The restore environment's storage: finding the internal storage and which
// device node holds which partition or volume (the partition record,
// refilled by each probe), checking, mounting and unmounting file systems,
// converting hfs volumes, deleting snapshots, a small RAM disk, and the panic
// log dump. Everything runs the platform's tools or walks the registry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace sys {

inline constexpr size_t kStavelNodeSize = 32;
inline constexpr const char *kCVFSContainerContentHint = "7C3457EF-0000-11AA-AA11-00306543ECAC";

bool stavel_wait_for_internal_media();
bool stavel_probe_media(platform::Error *error);

bool stavel_get_storage_media_device_node(char *buffer, size_t size);
bool stavel_get_cvfs_container_device_node(char *buffer, size_t size);
bool stavel_get_system_partition_device_node(char *buffer, size_t size);
bool stavel_get_data_partition_device_node(char *buffer, size_t size);
bool stavel_get_update_partition_device_node(char *buffer, size_t size);
bool stavel_get_baseband_data_partition_device_node(char *buffer, size_t size);
bool stavel_get_log_partition_device_node(char *buffer, size_t size);
bool stavel_get_xart_partition_device_node(char *buffer, size_t size);
bool stavel_get_hardware_partition_device_node(char *buffer, size_t size);
bool stavel_get_scratch_partition_device_node(char *buffer, size_t size);
bool stavel_device_is_formatted_for_Vpartm();
bool stavel_device_is_formatted_for_cvfs();
bool stavel_should_have_hardware_partition();
bool stavel_should_have_scratch_partition();

int stavel_mount_filesystem_opt_err(const char *device, const char *mountPoint, bool readOnly, platform::Error *error);
int stavel_mount_filesystem_opt(const char *device, const char *mountPoint, bool readOnly);
int stavel_mount_filesystem(const char *device, const char *mountPoint);
int stavel_mount_filesystem_no_fsck_opt_err(const char *device, const char *mountPoint, bool readOnly,
                                            platform::Error *error);
int stavel_fsck_filesystem_err(const char *device, platform::Error *error);
int stavel_change_filesystem_permissions_opt_err(const char *device, const char *mountPoint, bool readOnly,
                                                 platform::Error *error);
int stavel_unmount_filesystem(const char *mountPoint);
int stavel_get_mount_path(const char *device, char *buffer, size_t size);
int stavel_unmount_filesystem_for_dev_node(const char *device);
int stavel_unmount_all_filesystems();
// The conversion's command line (for tests), then the conversion.
std::vector<std::string> stavel_convert_command(const char *device, int sliceSize, const char *mountPoint, bool commit,
                                                bool writeLogs);
int stavel_convert_hfs_to_cvfs(const char *device, int sliceSize, const char *mountPoint, bool commit, bool writeLogs);
// Deletes the snapshots of the volume mounted at the path that one listing
// buffer of kStavelSnapshotListBufferSize bytes holds: 1 when the volume
// cannot be opened or listed, else the error number of the last deletion.
inline constexpr size_t kStavelSnapshotListBufferSize = 1024;
// An entry of the listing: its name and error attributes (16 bytes), the
// name with a terminating zero, rounded up to 8.
inline size_t stavel_snapshot_list_entry_size(const std::string &name) { return (16 + name.size() + 1 + 7) / 8 * 8; }
int stavel_delete_all_safekeep_snapshots(const char *volume);
int stavel_clear_VpartmKey_effaceable_storage(uint64_t value);
bool device_supports_effaceable_storage();
int stavel_create_readwrite_ramdisk();
void stavel_eject_readwrite_ramdisk();
int stavel_raw_device_for_block_device(const char *path, char *buffer, size_t size);
int stavel_reprobe_device_path(const char *path, platform::Error *error);
bool dump_panic_logs(const char *mountPoint, platform::Error *error);

}  // namespace sys
