#include "system/wipe/primitives.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/devreg/io_types.h"
#include "platform/keystore/client.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "system/wipe/restoreenv/stavel_device.h"
#include "system/wipe/restoreenv/stavel_exec.h"

namespace sys {

namespace dr = platform::devreg;
namespace vol = platform::volume;
using platform::Value;

namespace {

std::mutex &hookLock() {
    static std::mutex m;
    return m;
}
std::function<int(const std::vector<std::string> &)> &hook() {
    static std::function<int(const std::vector<std::string> &)> h;
    return h;
}

std::string baseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

dr::io_service_t serviceOfClass(const char *className) {
    return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(className));
}

// Unmaps the whole device; false when it cannot be opened or sized, or the unmap fails.
bool unmapDevice(const char *fn, const char *device) {
    int fd = vol::openDevice(device, O_WRONLY);
    if (fd < 0) {
        oblit_log(fn, "Unable to open '%s': err='%s': ", std::string(device), std::string(std::strerror(errno)));
        return false;
    }
    oblit_log(fn, "Opened Device '%s': ", std::string(device));
    const uint64_t size = FS_partsize(fd, device);
    bool ok = size > 0;
    if (ok) {
        vol::DiskExtent extent{0, size};
        if (vol::diskControl(fd, vol::DiskControl::kUnmap, &extent) != 0) {
            oblit_log(fn, "ioctl: %d DKIOCUNMAP failed: %s\n", -1, std::string(std::strerror(errno)));
            ok = false;
        }
    }
    oblit_log(fn, "Completed DKIOCUNMAP on '%s': ", std::string(device));
    ::close(fd);
    return ok;
}

}  // namespace

void spawn_it_set_hook(std::function<int(const std::vector<std::string> &)> h) {
    std::lock_guard lock(hookLock());
    hook() = std::move(h);
}

int spawn_it(const std::vector<std::string> &argv) {
    if (argv.empty()) return -1;
    {
        std::lock_guard lock(hookLock());
        if (hook()) return hook()(argv);
    }
    const std::string path = stavel_program_path(argv[0]);
    std::vector<std::string> args = argv;
    args[0] = path;
    std::vector<char *> cargv;
    for (auto &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char *envp[] = {nullptr};
    pid_t pid = -1;
    if (path.empty() || ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, cargv.data(), envp) != 0) {
        oblit_log("spawn_it", "Unable to spawn %s", argv[0]);
        return -1;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        oblit_log("spawn_it", "Cannot wait for pid: %s", std::string(std::strerror(errno)));
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DWORevocableStorageRef DWORevocableStorageCreateFromMountPoint(const char *, const DataVolume *volume) {
    const char *fn = "DWORevocableStorageCreateFromMountPoint";
    if (!volume) {
        oblit_log(fn, "No statfs passed in, returning..");
        return nullptr;
    }
    const std::string bsd = baseName(volume->mountedFrom);
    if (bsd.empty()) {
        oblit_log(fn, "Could not get basename() for device node %s", volume->mountedFrom);
        return nullptr;
    }
    dr::mach_port_t master = 0;
    if (dr::IOMasterPort(dr::MACH_PORT_NULL, &master) != dr::kIOReturnSuccess) {
        oblit_log(fn, "Couldn't open master port");
        return nullptr;
    }
    dr::io_service_t service = dr::IOServiceGetMatchingService(master, stavel_bsd_name_matching(bsd));
    if (!service) {
        oblit_log(fn, "Could not find data partition service");
        return nullptr;
    }
    dr::io_registry_entry_t levels[3] = {0, 0, 0};
    const char *missing[3] = {"Could not find parent.", "Could not find grandparent.", "Could not find great grandparent."};
    dr::io_registry_entry_t at = service;
    for (int i = 0; i < 3; ++i) {
        if (dr::IORegistryEntryGetParentEntry(at, dr::kIOServicePlane, &levels[i]) != dr::kIOReturnSuccess ||
            !levels[i]) {
            oblit_log(fn, "%s", std::string(missing[i]));
            for (auto l : levels)
                if (l) dr::IOObjectRelease(l);
            dr::IOObjectRelease(service);
            return nullptr;
        }
        at = levels[i];
    }
    DWORevocableStorageRef storage = nullptr;
    const std::string top = dr::IOObjectCopyClass(levels[2]);
    const std::string parent = dr::IOObjectCopyClass(levels[0]);
    if (top == "VirtualPartitionManager") {
        oblit_log(fn, "Found %s.", top);
        storage = new DWORevocableStorage{3, levels[2]};
        levels[2] = 0;
    } else if (parent == "OvrinCVFSContainer") {
        oblit_log(fn, "Found %s.", parent);
        storage = new DWORevocableStorage{4, levels[0]};
        levels[0] = 0;
    }
    for (auto l : levels)
        if (l) dr::IOObjectRelease(l);
    dr::IOObjectRelease(service);
    return storage;
}

int DWORevocableStorageRevoke(DWORevocableStorageRef storage) {
    if (!storage || (storage->type != 3 && storage->type != 4)) {
        oblit_log("DWORevocableStorageRevoke", "Unknown revokabeType of %d.", storage ? storage->type : 0);
        return -1;
    }
    const char *fn = "_DWORevokeViaIOService";
    oblit_log(fn, "Wiping EBS key.");
    dr::io_connect_t connect = 0;
    if (dr::IOReturn r = dr::IOServiceOpen(storage->service, 0, &connect); r != dr::kIOReturnSuccess) {
        oblit_log(fn, "Couldn't open encryption service: %d", r);
        return -1;
    }
    const uint32_t selector = storage->type == 3 ? 1 : 3;
    const dr::IOReturn r = dr::IOConnectCallScalarMethod(connect, selector, nullptr, 0, nullptr, nullptr);
    if (r != dr::kIOReturnSuccess) oblit_log(fn, "IOConnectCallScalarMethod failed( revokeOp = %d): %d", static_cast<int>(selector), r);
    dr::IOServiceClose(connect);
    return r == dr::kIOReturnSuccess ? 0 : -1;
}

void DWORevocableStorageRelease(DWORevocableStorageRef storage) {
    if (!storage) return;
    if (storage->service) dr::IOObjectRelease(storage->service);
    delete storage;
}

int DWORevocableStorageGetType(DWORevocableStorageRef storage) { return storage ? storage->type : 0; }

int obliterate_data_partition(DWORevocableStorageRef storage) {
    const char *fn = "obliterate_data_partition";
    oblit_log(fn, "Revoking D Key");
    if (int r = platform::keystore::MKBDeviceObliterateClassDKey(); r != 0) {
        oblit_log(fn, "Unable to obliterate class-d key: %d", r);
        return r;
    }
    oblit_log(fn, "Revoking D Key: Successful");
    if (!storage) return 0;
    struct timeval start {}, end {};
    ::gettimeofday(&start, nullptr);
    oblit_log(fn, "DWORevocableStorageRevoke");
    const int r = DWORevocableStorageRevoke(storage);
    oblit_log(fn, "DWORevocableStorageRevoke - completed");
    ::gettimeofday(&end, nullptr);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6;
    oblit_log(fn, "Key revocation done, took %f seconds.", seconds);
    return r;
}

std::vector<std::string> reformat_command(const DataVolume &volume) {
    if (volume.typeName == "hfs") {
        std::vector<std::string> cmd{"/sbin/newfs_hfs", "-s", "-v", "Data"};
        if (volume.flags & vol::kMountJournaled) cmd.push_back("-J");
        if (volume.flags & vol::kMountContentProtected) cmd.push_back("-P");
        if (volume.blockSize > 4096) {
            const std::string b = std::to_string(volume.blockSize);
            cmd.insert(cmd.end(), {"-b", b, "-n", "a=" + b + ",c=" + b + ",e=" + b});
        }
        cmd.push_back(volume.mountedFrom);
        return cmd;
    }
    if (volume.typeName == "cvfs") {
        std::string container = volume.mountedFrom.substr(0, std::min<size_t>(volume.mountedFrom.size(), 31));
        if (container.size() < 2 + 2) return {};
        container.resize(container.size() - 2);
        return {"/sbin/newfs_cvfs", "-A", "-o", "fsindex=1", "-P", "-v", "Data", container};
    }
    return {};
}

int reformat_data_partition(const DataVolume &volume, int deleteFirst) {
    const char *fn = "reformat_data_partition";
    if (volume.typeName == "cvfs") {
        if (deleteFirst == 1) {
            oblit_log(fn, "Calling CVFSVolumeDelete");
            if (int r = vol::CVFSVolumeDelete(volume.mountedFrom.c_str()); r != 0) {
                oblit_log(fn, "Could not delete the Data partition: %d", r);
                return -1;
            }
        } else {
            oblit_log(fn, "NoDelete requested, skipping deletion, just create+format");
        }
        if (volume.mountedFrom.size() < 4) {
            oblit_log(fn, "Data partition path looks odd: %s, can't reformat\n", volume.mountedFrom);
            return -1;
        }
        oblit_log(fn, "Calling newfs_cvfs");
    } else if (volume.typeName != "hfs") {
        oblit_log(fn, "Unrecognized file system type: %s, can't reformat\n", volume.typeName);
        return -1;
    }
    const auto cmd = reformat_command(volume);
    if (cmd.empty()) {
        oblit_log(fn, "Data partition path looks odd: %s, can't reformat\n", volume.mountedFrom);
        return -1;
    }
    const int status = spawn_it(cmd);
    if (status != 0) {
        oblit_log(fn, "Could not newfs the Data partition: %d", status);
        return -1;
    }
    oblit_log(fn, "newfs_cvfs completed");
    return 0;
}

int remount_data_partition(const DataVolume &volume) {
    const char *fn = "remount_data_partition";
    std::string tool;
    if (volume.typeName == "hfs") tool = "/sbin/mount_hfs";
    else if (volume.typeName == "cvfs") tool = "/sbin/mount_cvfs";
    else {
        oblit_log(fn, "Unrecognized file system type: %s, can't remount\n", volume.typeName);
        return -1;
    }
    const int status = spawn_it({tool, volume.mountedFrom, kDataVolumeMountPoint});
    if (status != 0) {
        oblit_log(fn, "Could not mount the Data partition: %d", status);
        return -1;
    }
    return 0;
}

uint64_t overprovisioning_size(uint64_t deviceSize) { return std::min<uint64_t>(deviceSize / 100, uint64_t{1} << 30); }

int create_overprovisioning_file() {
    const char *fn = "create_overprovisioning_file";
    int device = vol::openDevice("/dev/rdisk0s1", O_RDONLY);
    if (device < 0) {
        const int e = errno;
        oblit_log(fn, "unable to open device: %d\n", e);
        return e;
    }
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    if (vol::diskControl(device, vol::DiskControl::kGetBlockSize, &blockSize) != 0) {
        const int e = errno;
        oblit_log(fn, "unable to get DKIOCGETBLOCKSIZE: %d\n", e);
        ::close(device);
        return e;
    }
    if (vol::diskControl(device, vol::DiskControl::kGetBlockCount, &blocks) != 0) {
        const int e = errno;
        oblit_log(fn, "unable to get DKIOCGETBLOCKCOUNT: %d\n", e);
        ::close(device);
        return e;
    }
    const uint64_t deviceSize = uint64_t{blockSize} * blocks;
    oblit_log(fn, "device_size = %llu (%lld GB)\n", static_cast<unsigned long long>(deviceSize),
              static_cast<long long>(deviceSize >> 30));
    const uint64_t fileSize = overprovisioning_size(deviceSize);
    oblit_log(fn, "file_size = %llu (%lld GB)\n", static_cast<unsigned long long>(fileSize),
              static_cast<long long>(fileSize >> 30));
    const std::string path = platform::paths::resolve(kOverprovisioningFile);
    int fd = platform::keystore::openProtected(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, 6);
    if (fd < 0) {
        const int e = errno;
        oblit_log(fn, "Could not open %s with error %d\n", std::string(kOverprovisioningFile), e);
        ::close(device);
        return e;
    }
    int result = 0;
    if (vol::preallocateFile(fd, fileSize, true) != 0 && (errno != ENOSPC || vol::preallocateFile(fd, fileSize, false) != 0)) {
        result = errno;
        oblit_log(fn, "preallocation of %llu bytes failed: %d \n", static_cast<unsigned long long>(fileSize), result);
    }
    if (!result && ::ftruncate(fd, static_cast<off_t>(fileSize)) != 0) {
        result = errno;
        oblit_log(fn, "failed to write to %s file to establish the size (%d).\n", std::string(kOverprovisioningFile), result);
    }
    if (!result && ::fsync(fd) != 0) {
        result = errno;
        oblit_log(fn, "failed to fullsync %s file with %d.\n", std::string(kOverprovisioningFile), result);
    }
    if (!result && vol::trimFile(fd, 0, fileSize) != 0) {
        result = errno;
        oblit_log(fn, "F_TRIM_ACTIVE_FILE failed with: %d \n", result);
    }
    ::close(fd);
    ::close(device);
    return result;
}

int disable_watchdog_only() {
    const char *fn = "disable_watchdog_only";
    dr::io_service_t watchdog = serviceOfClass("IOZidizDogTimer");
    if (!watchdog) {
        oblit_log(fn, "Could not lookup the watchdog service");
        return -1;
    }
    const dr::IOReturn r = dr::IORegistryEntrySetCFProperties(watchdog, Value(Value::Dictionary{{"IOWatchdogTimeout", Value(0)}}));
    dr::IOObjectRelease(watchdog);
    if (r != dr::kIOReturnSuccess) {
        oblit_log(fn, "Could not set the watchdog property: 0x%x", static_cast<uint32_t>(r));
        return -1;
    }
    return 0;
}

bool deleteFirmware() {
    const char *fn = "deleteFirmware";
    bool erased = false;
    if (dr::io_service_t nor = serviceOfClass("OvrinImage3NORAccess")) {
        oblit_log(fn, "Found device with OvrinImage3NORAccess; Erasing Firmware");
        const char *inner = "delete_Image3_Firmware";
        dr::io_connect_t connect = 0;
        if (dr::IOServiceOpen(nor, 0, &connect) != dr::kIOReturnSuccess) {
            oblit_log(inner, "Could not open the service");
        } else {
            oblit_log(inner, "Erasing all Image3 firmware images");
            const dr::IOReturn r = dr::IOConnectCallStructMethod(connect, 2, nullptr, 0, nullptr, nullptr);
            if (r != dr::kIOReturnSuccess) oblit_log(inner, "IOConnectCallStructMethod(%d) failed: 0x%x\n", 2, static_cast<uint32_t>(r));
            erased = r == dr::kIOReturnSuccess;
            dr::IOServiceClose(connect);
        }
        dr::IOObjectRelease(nor);
    } else {
        oblit_log(fn, "Could not get the OvrinImage3NORAccess service; Trying QSPStorage");
        if (dr::io_service_t qsp = serviceOfClass("QSPStorage")) {
            dr::IOObjectRelease(qsp);
            oblit_log(fn, "Found device with QSPStorage; Erasing Firmware");
            // Both stores are tried only when the first one opens.
            erased = unmapDevice("delete_QSP_Firmware", "/dev/disk1");
            if (erased) erased = unmapDevice("delete_QSP_Firmware", "/dev/disk2");
        } else {
            oblit_log(fn, "Could not get the QSPStorage service ; Trying NVMe");
            if (dr::io_service_t nvme = serviceOfClass("OvrinEmbeddedNVMeController")) {
                dr::IOObjectRelease(nvme);
                erased = unmapDevice("delete_NVMe_Firmware", "/dev/disk1");
            } else {
                oblit_log(fn, "Could not get the NVMe service as well; giving up...");
                return false;
            }
        }
    }
    // Only an erase that happened says so.
    oblit_log(fn, erased ? "Firmware is gone?!" : "Firmware could not be erased");
    return erased;
}

uint64_t FS_partsize(int fd, const char *name) {
    const char *fn = "FS_partsize";
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &blockSize) != 0) {
        const int e = errno;
        oblit_log(fn, "FS_partsize: IOCTL DKIOCGETBLOCKSIZE for device %s failed: %s\n", std::string(name),
                  std::string(std::strerror(e)));
        if (e == ENOTTY)
            oblit_log(fn, "FS_partsize: The specified device may be a file and not a valid block device. \n");
        return 0;
    }
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockCount, &blocks) != 0) {
        oblit_log(fn, "FS_partsize: IOCTL DKIOCGETBLOCKCOUNT for device %s failed: %s\n", std::string(name),
                  std::string(std::strerror(errno)));
        return 0;
    }
    const uint64_t size = uint64_t{blockSize} * blocks;
    oblit_log(fn, "FS_partsize: for device %s returned %lu\n", std::string(name), static_cast<unsigned long>(size));
    return size;
}

}  // namespace sys
