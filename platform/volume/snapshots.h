#pragma once
// Snapshots of the container's volumes and the HFS resize control, the
// controls the update deliverables use on mounted volumes (storage.h).
//
// Snapshots are named by the path the volume is mounted at and kept in the
// storage record as the volume's "Snapshots" (names, oldest first); a revert
// is recorded as its "RevertedTo", nothing else changes. Resizes are
// recorded in the record's "Resizes" ({"MountPoint", "Size"}, in order).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::volume {

// 0; ENOENT when no container volume is mounted there or (delete, revert)
// there is no snapshot of the name; EEXIST for a name taken; EIO.
int listVolumeSnapshots(const std::string &mountPath, std::vector<std::string> *names);
int createVolumeSnapshot(const std::string &mountPath, const std::string &name);
int deleteVolumeSnapshot(const std::string &mountPath, const std::string &name);
int revertVolumeToSnapshot(const std::string &mountPath, const std::string &name);
// A mounted volume's new size in bytes: 0; ENOENT when nothing is mounted
// there; EINVAL for 0 bytes; EIO.
int resizeFileSystem(const std::string &mountPath, uint64_t bytes);
std::vector<std::pair<std::string, uint64_t>> copyFileSystemResizes();

}  // namespace platform::volume
