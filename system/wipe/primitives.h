#pragma once
// The storage operations of an erase: the data volume's revocable storage
// and its key, the class-D key, reformatting and remounting the volume, the
// space-reservation file, the watchdog and the firmware. Programs run from
// under the data root (spawn_it), never the host's.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "system/wipe/oblit.h"

namespace sys {

inline constexpr const char *kOverprovisioningFile = "/private/var/.overprovisioning_file";

struct DWORevocableStorage {
    int type = 0;  // 3: the volume manager, 4: the container
    platform::devreg::io_service_t service = 0;
};
using DWORevocableStorageRef = DWORevocableStorage *;

// The program's status 0..255, or -1 (not started, killed, wait failed).
int spawn_it(const std::vector<std::string> &argv);
// Tests see the command lines instead of running them when a hook is set.
void spawn_it_set_hook(std::function<int(const std::vector<std::string> &)> hook);

DWORevocableStorageRef DWORevocableStorageCreateFromMountPoint(const char *mountPoint, const DataVolume *volume);
int DWORevocableStorageRevoke(DWORevocableStorageRef storage);
void DWORevocableStorageRelease(DWORevocableStorageRef storage);
int DWORevocableStorageGetType(DWORevocableStorageRef storage);

int obliterate_data_partition(DWORevocableStorageRef storage);
// The command newfs would be run with (empty for an unknown type).
std::vector<std::string> reformat_command(const DataVolume &volume);
int reformat_data_partition(const DataVolume &volume, int deleteFirst);
int remount_data_partition(const DataVolume &volume);
// The size of the reservation file for a device size.
uint64_t overprovisioning_size(uint64_t deviceSize);
int create_overprovisioning_file();
int disable_watchdog_only();
// Erases the firmware store; false when it could not (logged).
bool deleteFirmware();
// Size in bytes of an open device; 0 when it cannot be told.
uint64_t FS_partsize(int fd, const char *name);

}  // namespace sys
