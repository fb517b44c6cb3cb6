#include "system/wipe/restoreenv/stavel_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/paths/paths.h"
#include "platform/volume/snapshots.h"
#include "platform/volume/storage.h"
#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"
#include "system/wipe/restoreenv/stavel_device.h"
#include "system/wipe/restoreenv/stavel_exec.h"
#include "system/wipe/restoreenv/stavel_log.h"

namespace sys {

namespace {

namespace vol = platform::volume;
using platform::Value;
using IOReturn = platform::devreg::IOReturn;

constexpr int64_t kLayoutError = static_cast<int64_t>(0xE0000001);
constexpr int64_t kUnsupportedScheme = static_cast<int64_t>(0xE00002C7);
constexpr const char *kMachDomain = "NSMachErrorDomain";
constexpr const char *kCVFSFsck = "/System/Library/Filesystems/cvfs.fs/fsck_cvfs";
constexpr const char *kCVFSMount = "/System/Library/Filesystems/cvfs.fs/mount_cvfs";

enum Slot { kMedium, kContainer, kSystem, kData, kUpdate, kBaseband, kLog, kXart, kHardware, kScratch, kSlots };

struct Record {
    std::mutex lock;
    std::string slots[kSlots];
    bool vpartm = false, cvfs = false;
};
Record &record() {
    static auto *r = new Record;
    return *r;
}

struct Names {
    const char *system, *data, *update, *baseband, *log, *hardware, *scratch;
};
constexpr Names kGUIDNames{"System", "Data", "Update", "Baseband Data", "Logs", "Hardware", "Scratch"};
constexpr Names kMBRNames{"Untitled 1", "Untitled 2", "Untitled 3", nullptr, nullptr, nullptr, nullptr};

bool copySlot(Slot s, char *buffer, size_t size) {
    std::lock_guard lock(record().lock);
    const std::string &v = record().slots[s];
    if (v.empty() || !buffer || size == 0) return false;
    const size_t n = std::min(v.size(), size - 1);
    std::memcpy(buffer, v.data(), n);
    buffer[n] = '\0';
    return true;
}

std::string node(const std::string &bsd) {
    std::string n = "/dev/" + bsd;
    if (n.size() > kStavelNodeSize - 1) n.resize(kStavelNodeSize - 1);
    return n;
}

// The entries below one, depth first, in the service plane.
void walk(dr::io_registry_entry_t entry, std::vector<dr::io_registry_entry_t> *out) {
    dr::io_iterator_t children = 0;
    if (dr::IORegistryEntryGetChildIterator(entry, dr::kIOServicePlane, &children) != dr::kIOReturnSuccess) return;
    while (dr::io_registry_entry_t c = dr::IOIteratorNext(children)) {
        out->push_back(c);
        walk(c, out);
    }
    dr::IOObjectRelease(children);
}

int runFsck(const char *device, bool cvfsFlags, bool quick) {
    if (cvfsFlags) return stavel_execute_command({kCVFSFsck, quick ? "-dy" : "-fdn", device});
    return stavel_execute_command({"/sbin/fsck_hfs", "-fdy", device});
}

int mountCommon(const char *fn, const char *device, const char *mountPoint, bool readOnly, bool check,
                platform::Error *error) {
    if (!device || !mountPoint) return -1;
    platform::paths::makeDirectories(platform::paths::resolve(mountPoint));
    ::chmod(platform::paths::resolve(mountPoint).c_str(), 0700);
    const bool cvfs = stavel_device_is_formatted_for_cvfs();
    if (check && runFsck(device, cvfs, false) != 0) {
        stavel_log_msg("fsck failed on %s\n", std::string(device));
        stavel_create_error_internal(error, kCFErrorDomainStavel, 7, nullptr, "%s: fsck failed on %s", fn,
                                     std::string(device));
        return -1;
    }
    StavelArgv argv{cvfs ? kCVFSMount : "/sbin/mount_hfs"};
    if (readOnly) argv.insert(argv.end(), {"-o", "rdonly"});
    argv.insert(argv.end(), {device, mountPoint});
    if (stavel_execute_command(argv) != 0) {
        stavel_log_msg("mounting %s on %s failed\n", std::string(device), std::string(mountPoint));
        stavel_create_error_internal(error, kCFErrorDomainStavel, 7, nullptr, "%s: mounting %s on %s failed", fn,
                                     std::string(device), std::string(mountPoint));
        return -1;
    }
    stavel_log_msg("%s mounted on %s\n", std::string(device), std::string(mountPoint));
    return 0;
}

}  // namespace

bool stavel_wait_for_internal_media() {
    stavel_log_msg("Searching for NAND service\n");
    Value matching(Value::Dictionary{{dr::kIOPropertyMatchKey, Value(Value::Dictionary{})}});
    dr::io_service_t nand = 0;
    for (;;) {
        dr::io_iterator_t it = 0;
        if (dr::IOServiceGetMatchingServices(dr::kIOMasterPortDefault, dr::IOServiceMatching("IOService"), &it) !=
            dr::kIOReturnSuccess) {
            stavel_log_msg("Failed to create registry iterator\n");
            return false;
        }
        while (dr::io_service_t s = dr::IOIteratorNext(it)) {
            if (!nand && !dr::IORegistryEntryCreateCFProperty(s, "OvrinNANDStatus").isNull()) nand = s;
            else dr::IOObjectRelease(s);
        }
        dr::IOObjectRelease(it);
        if (nand) break;
        stavel_log_msg("Waiting for NAND service to publish\n");
        stavel_sleep(3);
    }
    dr::io_name_t name{};
    dr::IORegistryEntryGetName(nand, name);
    stavel_log_msg("Found NAND service: %s\n", std::string(name));
    std::string status;
    for (;;) {
        Value v = dr::IORegistryEntryCreateCFProperty(nand, "OvrinNANDStatus");
        if (v.isNull()) stavel_log_msg("NAND status property missing\n");
        status = v.stringValue();
        if (status == "Ready" || status == "Error") break;
        stavel_log_msg("NAND Status: %s. Waiting...\n", status);
        stavel_sleep(3);
    }
    if (status == "Error") {
        Value why = dr::IORegistryEntryCreateCFProperty(nand, "OvrinNANDFailureData");
        stavel_log_msg("NAND failed to initialize: %s\n", why.isString() ? *why.asString() : std::string("No additional error message."));
        dr::IOObjectRelease(nand);
        return false;
    }
    dr::IOObjectRelease(nand);
    stavel_log_msg("NAND initialized. Waiting for devnode.\n");
    while (vol::diskFile("/dev/disk0").empty() ||
           ::access(vol::diskFile("/dev/disk0").c_str(), F_OK) != 0) {
        if (errno != ENOENT) {
            stavel_log_msg("stat error while waiting for device: %s\n", std::string(std::strerror(errno)));
            break;
        }
        stavel_sleep(3);
    }
    const bool ok = stavel_probe_media(nullptr);
    if (!ok) stavel_log_msg("stavel_probe_media failed!\n");
    return ok;
}

bool stavel_probe_media(platform::Error *error) {
    const char *fn = "stavel_probe_media";
    stavel_log_msg("entering %s\n", fn);
    Record &r = record();
    std::lock_guard lock(r.lock);
    for (auto &s : r.slots) s.clear();
    r.vpartm = r.cvfs = false;
    dr::io_service_t disk = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, stavel_bsd_name_matching("disk0"));
    if (!disk) {
        stavel_log_msg("unable to find service for %s\n", std::string("disk0"));
        return false;
    }
    r.slots[kMedium] = "/dev/disk0";
    std::vector<dr::io_registry_entry_t> entries;
    walk(disk, &entries);
    dr::IOObjectRelease(disk);
    struct Release {
        std::vector<dr::io_registry_entry_t> &e;
        ~Release() {
            for (auto x : e) dr::IOObjectRelease(x);
        }
    } release{entries};

    Names names = kGUIDNames;
    bool sawFirstVolume = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const dr::io_registry_entry_t e = entries[i];
        if (dr::IOObjectConformsTo(e, "IOPartitionScheme")) {
            const std::string cls = dr::IOObjectCopyClass(e);
            if (cls == "IOGUIDPartitionScheme") {
                stavel_log_msg("device partitioning scheme is GPT\n");
                names = kGUIDNames;
            } else if (cls == "IOFDiskPartitionScheme") {
                stavel_log_msg("device partitioning scheme is MBR\n");
                names = kMBRNames;
            } else if (cls == "OvrinCVFSContainer") {
                stavel_log_msg("device is CVFS formatted\n");
                names = kGUIDNames;
            } else {
                stavel_create_error_internal(error, kMachDomain, kUnsupportedScheme, nullptr,
                                             "%s: unrecognized partitioning scheme", fn);
                return false;
            }
            continue;
        }
        if (!dr::IOObjectConformsTo(e, "IOMedia")) continue;
        Value props;
        if (dr::IORegistryEntryCreateCFProperties(e, &props) != dr::kIOReturnSuccess) {
            stavel_create_error_internal(error, kMachDomain, kLayoutError, nullptr,
                                         "%s: unable to get properties for media registry entry", fn);
            return false;
        }
        dr::io_name_t rawName{};
        dr::IORegistryEntryGetName(e, rawName);
        const std::string name = rawName;
        const std::string bsd = props.get("BSD Name") ? props.get("BSD Name")->stringValue() : std::string();
        if (bsd == "disk0") continue;  // the whole medium
        if (bsd == "disk0s1s1") sawFirstVolume = true;
        const std::string hint = props.get("Content Hint") ? props.get("Content Hint")->stringValue() : std::string();
        if (hint == "VirtualPartitionManager_Media") {
            if (bsd.empty()) {
                stavel_create_error_internal(error, kMachDomain, kLayoutError, nullptr, "%s: Vpartm media object with no bsd name", fn);
                return false;
            }
            r.slots[kMedium] = node(bsd);
            r.vpartm = true;
            continue;
        }
        if (hint == kCVFSContainerContentHint) {
            if (bsd.empty()) {
                stavel_log_msg("CVFS Container object with no bsd name");
                return false;
            }
            r.slots[kContainer] = node(bsd);
            stavel_log_msg("CVFS Container %s\n", r.slots[kContainer]);
            r.cvfs = true;
            continue;
        }
        int slot = -1;
        auto is = [&](const char *n) { return n && name == n; };
        if (is(names.system) || name.find("OS") != std::string::npos) {
            slot = kSystem;
            if (!sawFirstVolume) stavel_log_msg("found system volume not at disk0s1s1: %s\n", name);
        } else if (is(names.data)) slot = kData;
        else if (is(names.update)) slot = kUpdate;
        else if (is(names.baseband)) slot = kBaseband;
        else if (is(names.log)) slot = kLog;
        else if (is(names.hardware)) slot = kHardware;
        else if (is(names.scratch)) slot = kScratch;
        else if (sawFirstVolume && r.slots[kSystem].empty()) {
            stavel_log_msg("looking for a system volume, and found unknown volume '%s'. using it as the system volume.\n", name);
            slot = kSystem;
        } else {
            stavel_log_msg("unexpected partition '%s' - skipping\n", name);
            continue;
        }
        if (!r.slots[slot].empty()) {
            stavel_create_error_internal(error, kMachDomain, kLayoutError, nullptr,
                                         "%s: encountered second '%s' partition; original was '%s'", fn, name,
                                         r.slots[slot]);
            return false;
        }
        // Down to the leaf media of this one.
        size_t j = i;
        for (;; ++j) {
            if (j >= entries.size()) {
                stavel_create_error_internal(error, kMachDomain, kLayoutError, nullptr,
                                             "%s: ran out of registry entries without finding a leaf media object", fn);
                return false;
            }
            if (dr::IOObjectConformsTo(entries[j], "IOMedia") &&
                dr::IORegistryEntryCreateCFProperty(entries[j], "Leaf").boolValue())
                break;
        }
        const Value leafBsd = dr::IORegistryEntryCreateCFProperty(entries[j], "BSD Name");
        if (!leafBsd.isString()) {
            stavel_create_error_internal(error, kMachDomain, kLayoutError, nullptr, "%s: leaf media object with no bsd name", fn);
            return false;
        }
        r.slots[slot] = node(*leafBsd.asString());
        i = j;
    }
    return true;
}

bool stavel_get_storage_media_device_node(char *b, size_t n) { return copySlot(kMedium, b, n); }
bool stavel_get_cvfs_container_device_node(char *b, size_t n) { return copySlot(kContainer, b, n); }
bool stavel_get_system_partition_device_node(char *b, size_t n) { return copySlot(kSystem, b, n); }
bool stavel_get_data_partition_device_node(char *b, size_t n) { return copySlot(kData, b, n); }
bool stavel_get_update_partition_device_node(char *b, size_t n) { return copySlot(kUpdate, b, n); }
bool stavel_get_baseband_data_partition_device_node(char *b, size_t n) { return copySlot(kBaseband, b, n); }
bool stavel_get_log_partition_device_node(char *b, size_t n) { return copySlot(kLog, b, n); }
bool stavel_get_xart_partition_device_node(char *b, size_t n) { return copySlot(kXart, b, n); }
bool stavel_get_hardware_partition_device_node(char *b, size_t n) { return copySlot(kHardware, b, n); }
bool stavel_get_scratch_partition_device_node(char *b, size_t n) { return copySlot(kScratch, b, n); }

bool stavel_device_is_formatted_for_Vpartm() {
    std::lock_guard lock(record().lock);
    return record().vpartm;
}
bool stavel_device_is_formatted_for_cvfs() {
    std::lock_guard lock(record().lock);
    return record().cvfs;
}
bool stavel_should_have_hardware_partition() {
    return platform::devicefacts::boolAnswer("SupportsBurninMitigation").value_or(false);
}
bool stavel_should_have_scratch_partition() { return false; }

int stavel_mount_filesystem_opt_err(const char *device, const char *mountPoint, bool readOnly, platform::Error *error) {
    return mountCommon("stavel_mount_filesystem_opt_err", device, mountPoint, readOnly, true, error);
}
int stavel_mount_filesystem_opt(const char *device, const char *mountPoint, bool readOnly) {
    return stavel_mount_filesystem_opt_err(device, mountPoint, readOnly, nullptr);
}
int stavel_mount_filesystem(const char *device, const char *mountPoint) {
    return stavel_mount_filesystem_opt(device, mountPoint, false);
}
int stavel_mount_filesystem_no_fsck_opt_err(const char *device, const char *mountPoint, bool readOnly,
                                            platform::Error *error) {
    return mountCommon("stavel_mount_filesystem_no_fsck_opt_err", device, mountPoint, readOnly, false, error);
}

int stavel_fsck_filesystem_err(const char *device, platform::Error *error) {
    if (!device) return -1;
    if (runFsck(device, stavel_device_is_formatted_for_cvfs(), true) != 0) {
        stavel_log_msg("fsck failed on %s\n", std::string(device));
        stavel_create_error_internal(error, kCFErrorDomainStavel, 7, nullptr, "%s: fsck failed on %s",
                                     "stavel_fsck_filesystem_err", std::string(device));
        return -1;
    }
    stavel_log_msg("fsck succeeded on %s\n", std::string(device));
    if (error) *error = platform::Error();
    return 0;
}

int stavel_change_filesystem_permissions_opt_err(const char *device, const char *mountPoint, bool readOnly,
                                                 platform::Error *error) {
    if (!device || !mountPoint) return -1;
    const std::string mode = readOnly ? "readonly" : "readwrite";
    const int status = stavel_execute_command({"/sbin/mount", "-u", readOnly ? "-r" : "-w", device, mountPoint});
    if (status == 0) {
        stavel_log_msg("Changed permissions on %s mounted at %s to %s\n", std::string(device), std::string(mountPoint), mode);
    } else {
        stavel_log_msg("Failed to change permissions on %s mounted at %s to %s. Error: %d.\n", std::string(device),
                       std::string(mountPoint), mode, status);
        stavel_create_error_internal(error, kCFErrorDomainStavel, 7, nullptr,
                                     "%s: Failed to change permissions on %s mounted at %s to %s. Error: %d.\n",
                                     "stavel_change_filesystem_permissions_opt_err", std::string(device),
                                     std::string(mountPoint), mode, status);
    }
    return status;
}

int stavel_unmount_filesystem(const char *mountPoint) {
    if (!mountPoint) return EINVAL;
    const bool data = platform::paths::withoutPrivatePrefix(mountPoint) == "/var";
    const int r = data ? vol::unmountDataVolume() : vol::unmountVolume(mountPoint, 0);
    if (r == ENOENT || r == EINVAL) return EINVAL;  // nothing mounted there
    if (r != 0) stavel_log_msg("error unmounting '%s': %s\n", std::string(mountPoint), std::string(std::strerror(r)));
    return r;
}

int stavel_get_mount_path(const char *device, char *buffer, size_t size) {
    if (!device || !buffer || size == 0) return 1;
    std::vector<vol::MountEntry> table;
    if (vol::copyMountTable(&table) != 0) {
        stavel_log_msg("Failed to get list of all mounted file systems\n");
        return 1;
    }
    // Every mount is looked at, however many there are.
    for (const auto &m : table)
        if (m.mountedFrom == device) {
            const size_t n = std::min(m.mountPoint.size(), size - 1);
            std::memcpy(buffer, m.mountPoint.data(), n);
            buffer[n] = '\0';
            return 0;
        }
    return 1;
}

int stavel_unmount_filesystem_for_dev_node(const char *device) {
    if (!device) return -1;
    char path[1024];
    if (stavel_get_mount_path(device, path, sizeof path) != 0) {
        stavel_log_msg("%s is not mounted\n", std::string(device));
        return 0;
    }
    stavel_log_msg("%s is mounted at %s.\n", std::string(device), std::string(path));
    return stavel_unmount_filesystem(path);
}

int stavel_unmount_all_filesystems() {
    int result = 0;
    if (::chdir("/") != 0) {
        stavel_log_msg("Failed to chdir to %s when unmounting file systems, errno:%d", std::string("/"), errno);
        result = errno;
    }
    stavel_probe_media(nullptr);
    for (Slot s : {kLog, kBaseband, kUpdate, kData, kSystem}) {
        char node[kStavelNodeSize];
        if (!copySlot(s, node, sizeof node)) continue;
        const int r = stavel_unmount_filesystem_for_dev_node(node);
        if (!result) result = r;
    }
    return result;
}

std::vector<std::string> stavel_convert_command(const char *device, int sliceSize, const char *mountPoint, bool commit,
                                                bool writeLogs) {
    std::vector<std::string> argv{"/System/Library/Filesystems/cvfs.fs/hfs_convert", "-v", "-e", device ? device : ""};
    if (sliceSize >= 1 && sliceSize <= 998) argv.insert(argv.end(), {"-F", std::to_string(sliceSize)});
    else if (sliceSize >= 999) stavel_log_msg("warning: specified fixed sized volume slice was too large\n");
    if (mountPoint) argv.insert(argv.end(), {"-M", mountPoint});
    if (!commit) argv.push_back("-n");
    if (writeLogs) argv.insert(argv.end(), {"-S", "/mnt5/conversion_logs"});
    return argv;
}

int stavel_convert_hfs_to_cvfs(const char *device, int sliceSize, const char *mountPoint, bool commit, bool writeLogs) {
    if (!device) return -1;
    struct Check {
        Slot slot;
        const char *label;
    } checks[] = {{kSystem, "System"}, {kData, "Data"}, {kBaseband, "BaseBand Data"}};
    for (const auto &c : checks) {
        char node[kStavelNodeSize];
        if (!copySlot(c.slot, node, sizeof node)) continue;
        const int status = stavel_execute_command({"/sbin/fsck_hfs", "-fdy", node});
        if (status != 0) {
            stavel_log_msg("fsck failed on %s (%s)\n", std::string(c.label), std::string(node));
            return status;
        }
        stavel_log_msg("fsck succeeded on %s (%s)\n", std::string(c.label), std::string(node));
    }
    const int status = stavel_execute_command(stavel_convert_command(device, sliceSize, mountPoint, commit, writeLogs));
    if (status == 0) stavel_log_msg("%s has been successfully converted to CVFS\n", std::string(device));
    else stavel_log_msg("Conversion failed for %s\n", std::string(device));
    if (mountPoint) stavel_unmount_filesystem(mountPoint);
    return status == 0 ? 0 : -1;
}

int stavel_delete_all_safekeep_snapshots(const char *volume) {
    const char *fn = "stavel_delete_all_safekeep_snapshots";
    const std::string path = platform::paths::resolve(volume ? volume : "");
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        stavel_log_msg("%s : Unable to open %s: %d", std::string(fn), std::string(volume ? volume : ""), errno);
        return 1;
    }
    ::close(fd);
    std::vector<std::string> all;
    if (const int r = platform::volume::listVolumeSnapshots(volume, &all)) {
        stavel_log_msg("%s : fs_snapshot_list failed with error %d\n", std::string(fn), r);
        return 1;
    }
    // One listing buffer's worth, as one call of the lister gives.
    std::vector<std::string> names;
    size_t used = 0;
    for (std::string &name : all) {
        const size_t size = stavel_snapshot_list_entry_size(name);
        if (size > kStavelSnapshotListBufferSize - used) break;
        used += size;
        names.push_back(std::move(name));
    }
    if (names.empty()) {
        stavel_log_msg("%s : No snapshots to delete on %s\n", std::string(fn), std::string(volume));
        return 0;
    }
    int result = 0;
    for (const std::string &name : names) {
        result = platform::volume::deleteVolumeSnapshot(volume, name);
        if (result == 0) stavel_log_msg("%s : Successfully deleted snapshot %s\n", std::string(fn), name);
        else stavel_log_msg("%s : Unable to delete snapshot %s: %d\n", std::string(fn), name, result);
    }
    return result;
}

int stavel_clear_VpartmKey_effaceable_storage(uint64_t value) {
    dr::io_service_t s = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching("OvrinEffaceableStorage"));
    if (!s) return 6;
    dr::io_connect_t c = 0;
    IOReturn r = dr::IOServiceOpen(s, 0, &c);
    dr::IOObjectRelease(s);
    if (r != dr::kIOReturnSuccess) return 6;
    r = dr::IOConnectCallScalarMethod(c, 7, &value, 1, nullptr, nullptr);
    dr::IOServiceClose(c);
    if (r == static_cast<IOReturn>(0xE00002F0)) return 2;
    return r;
}

bool device_supports_effaceable_storage() {
    return copy_property_from_registry_defaults("no-effaceable-storage").isNull();
}

namespace {
std::string ramDiskNode() {
    dr::io_service_t store = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching("KDIRAMBackingStore"));
    if (!store) {
        stavel_log_msg("No matching service found for KDIRAMBackingStore\n");
        return {};
    }
    std::vector<dr::io_registry_entry_t> below;
    walk(store, &below);
    dr::IOObjectRelease(store);
    std::string found;
    for (auto e : below) {
        Value bsd = dr::IORegistryEntryCreateCFProperty(e, "BSD Name");
        if (found.empty() && dr::IOObjectConformsTo(e, "IOMedia") && bsd.isString()) found = node(*bsd.asString());
        dr::IOObjectRelease(e);
    }
    return found;
}
}  // namespace

int stavel_create_readwrite_ramdisk() {
    if (int s = stavel_execute_command({"/usr/sbin/hdik", "-nomount", "ram://5120"}); s != 0) return s;
    const std::string device = ramDiskNode();
    if (device.empty()) return -1;
    if (int s = stavel_execute_command({"/sbin/newfs_hfs", "-J", "-v", "readwrite_ramdisk", device}); s != 0) {
        stavel_log_msg("failed to run newfs_hfs on %s\n", device);
        return s;
    }
    if (int s = stavel_execute_command({"/sbin/fsck_hfs", "-fdy", device}); s != 0) {
        stavel_log_msg("failed to execute fsck on %s\n", device);
        return s;
    }
    if (int s = stavel_execute_command({"/sbin/mount_hfs", device, "/mnt5"}); s != 0) {
        stavel_log_msg("failed to mount devnode %s\n", device);
        return s;
    }
    return 0;
}

void stavel_eject_readwrite_ramdisk() {
    const std::string device = ramDiskNode();
    if (!device.empty() && stavel_execute_command({"/usr/sbin/hdik", "-e", device}) == 0)
        stavel_log_msg("successfully ejected device %s\n", device);
    else
        stavel_log_msg("failed to eject device %s\n", device);
}

int stavel_raw_device_for_block_device(const char *path, char *buffer, size_t size) {
    if (!path || !buffer || size == 0) return -1;
    struct stat st {};
    const std::string file = vol::diskFile(path);
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        const int e = file.empty() ? ENOENT : errno;
        stavel_log_msg("unable to stat block device %s: %s\n", std::string(path), std::string(std::strerror(e)));
        return e;
    }
    // A disk here is its file: the raw node is the same disk under its "r" name.
    const std::string p = path;
    const std::string raw = "/dev/r" + p.substr(5);
    const size_t n = std::min(raw.size(), size - 1);
    std::memcpy(buffer, raw.data(), n);
    buffer[n] = '\0';
    return 0;
}

int stavel_reprobe_device_path(const char *path, platform::Error *error) {
    const char *fn = "stavel_reprobe_device_path";
    stavel_log_msg("entering %s\n", fn);
    char raw[64];
    const int r = stavel_raw_device_for_block_device(path, raw, sizeof raw);
    if (r == ENOENT) {
        stavel_log_msg("%s does not exist, skipping\n", std::string(path ? path : ""));
        return 0;
    }
    if (r != 0) {
        stavel_create_error_internal(error, kCFErrorDomainStavel, r, nullptr, "%s: raw_device_for_block_device failed: %d", fn, r);
        stavel_log_msg("unable to determine character device for %s\n", std::string(path ? path : ""));
        return r;
    }
    int fd = vol::openDevice(raw, O_RDWR | O_EXCL);
    if (fd < 0) {
        const int e = errno;
        stavel_create_error_internal(error, kCFErrorDomainStavel, e, nullptr, "%s: unable to open %s: %s\n", fn,
                                     std::string(raw), std::string(std::strerror(e)));
        stavel_log_msg("unable to open %s: %s\n", std::string(raw), std::string(std::strerror(e)));
        return e;
    }
    ::close(fd);
    return 0;
}

bool dump_panic_logs(const char *mountPoint, platform::Error *error) {
    stavel_log_msg("entering %s\n", std::string("dump_panic_logs"));
    std::string argument = "-r" + std::string(mountPoint ? mountPoint : "") + "/mobile/Library/Logs/CrashReporter";
    if (argument.size() > 1024) argument.resize(1024);
    const int status = stavel_execute_command({"/System/Library/CoreServices/DumpPanic", argument});
    if (status != 0) {
        stavel_log_msg("DumpPanic failure: %d\n", status);
        stavel_create_error_internal(error, kCFErrorDomainStavel, 7, nullptr, "%s: DumpPanic failed: %d", "dump_panic_logs", status);
        return false;
    }
    return true;
}

}  // namespace sys
