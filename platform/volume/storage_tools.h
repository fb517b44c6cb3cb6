#pragma once
// The storage tools the system runs by path ("/sbin/newfs_cvfs", …): one
// program (corvel-ovfs) answering by the name it is run as, installed under
// the data root as links at these device paths. Every run is appended to
// kStorageToolsLog as one line: the tool's name and its arguments, blank
// separated. No tool of the host is ever run in their place.

#include <string>
#include <vector>

namespace platform::volume {

inline constexpr const char *kStorageToolsLog = "/etc/corvel/storage-tools.log";

inline constexpr const char *kStorageToolPaths[] = {
    "/sbin/newfs_ovfs",
    "/sbin/fsck_ovfs",
    "/sbin/mount_ovfs",
    "/sbin/newfs_cvfs",
    "/sbin/mount_cvfs",
    "/sbin/newfs_hfs",
    "/sbin/mount_hfs",
    "/sbin/fsck_hfs",
    "/sbin/mount",
    "/sbin/reboot",
    "/sbin/halt",
    "/bin/jobwardenctl",
    "/usr/sbin/hdik",
    "/System/Library/Filesystems/cvfs.fs/fsck_cvfs",
    "/System/Library/Filesystems/cvfs.fs/mount_cvfs",
    "/System/Library/Filesystems/cvfs.fs/hfs_convert",
    "/System/Library/CoreServices/DumpPanic",
};

// Links every tool path under the data root to program: "" or what failed.
std::string installStorageTools(const std::string &program);
// The lines of the tools' log, oldest first.
std::vector<std::string> copyStorageToolRuns();

}  // namespace platform::volume
