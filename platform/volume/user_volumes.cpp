/*
 * Keeps each user volume as a numbered folder with a property list in it, and each mount as an
 * entry in the volume record shared with the data volume. Functions that take a device first
 * reduce it to a bare name with bsdNameOf, and build a folder path only from a name that passed.
 * Creating, marking, checking, mounting, unmounting and deleting hold RecordLock from their first
 * read to their last write, so the state they tested is the state they change. A volume goes from
 * created to mounted to unmounted to deleted, and deletion is refused while the record still names
 * its device. Statistics are worked out on request by walking the files below the mount.
 */
#include "platform/volume/user_volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/record.h"
#include "platform/volume/storage.h"

namespace platform::volume {
namespace {

using namespace detail;
namespace fs = std::filesystem;

constexpr const char *kVolumeFile = "volume.plist";
constexpr const char *kName = "Name";
constexpr const char *kQuickCheckFails = "QuickCheckFails";
// Consulted only when QuickCheckFails is true; alone it does not make a volume damaged.
constexpr const char *kRepairFails = "RepairFails";
constexpr uint64_t kBlockSize = 4096;

// The size test keeps "/" from becoming empty; an empty path stays empty.
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Mount points are kept as the record keeps the data volume's: "/private/var/…".
std::string mountKey(const std::string &path) {
    // The prefix is taken off before it is put back, so both spellings give one key:
    // "/var/Users/u1/" and "/private/var/Users/u1" become "/private/var/Users/u1", while
    // "/Developer/" becomes "/Developer". Looking for "/var/" with its slash leaves "/variant"
    // alone.
    const std::string plain = paths::withoutPrivatePrefix(trimmed(path));
    if (plain == "/var" || plain.rfind("/var/", 0) == 0) return "/private" + plain;
    return plain;
}

// "disk0s1s3" from "disk0s1s3" or "/dev/disk0s1s3"; empty for anything
// that is not one plain child name of the container.
std::string bsdNameOf(const std::string &device) {
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    // Dropping "/dev/" from the container and adding "s" gives "disk0s1s". A name no longer than
    // that has no number and is refused.
    const std::string prefix = std::string(kUserVolumeContainer).substr(5) + "s";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
    // Only digits may follow the prefix. This keeps slashes and ".." out of the paths that
    // folderOf builds, among them the one deleteUserVolume removes with all its contents.
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    return name;
}

std::string folderOf(const std::string &bsdName) { return paths::resolve("/dev/" + bsdName); }

// A missing file, one that does not parse and one that holds no dictionary all come back as
// nullopt, which the callers treat as no such volume.
std::optional<Value> readVolumeFile(const std::string &bsdName) {
    auto v = plist::readFile(folderOf(bsdName) + "/" + kVolumeFile);
    if (!v || !v->isDictionary()) return std::nullopt;
    return v;
}

bool writeVolumeFile(const std::string &bsdName, const Value &v) {
    return plist::writeFileAtomically(folderOf(bsdName) + "/" + kVolumeFile, v, plist::Format::Xml);
}

// Name, UUID and Size must be present and the UUID must parse, or the entry is no volume. A Size
// that is not an integer does not reject it but counts as 0.
std::optional<UserVolume> volumeOf(const std::string &bsdName, const Value &v) {
    const Value *name = v.get(kName), *uuid = v.get(kUUID), *size = v.get(kSize);
    if (!name || !name->isString() || !uuid || !uuid->isString() || !size) return std::nullopt;
    auto parsed = Value::Uuid::fromString(*uuid->asString());
    if (!parsed) return std::nullopt;
    UserVolume u;
    u.name = *name->asString();
    u.bsdName = bsdName;
    u.uuid = *parsed;
    u.sizeBytes = size->asInt().value_or(0);
    return u;
}

// The volume's number in the container; one of more digits than an int
// holds is held at the int's end.
int sequenceOf(const std::string &bsdName) {
    // Reads the digits after the last "s": "disk0s1s12" gives 1, then 12. Holding n at INT_MAX in
    // every round keeps n * 10 + 9 far within 64 bits, however many digits follow.
    int64_t n = 0;
    for (size_t i = bsdName.rfind('s') + 1; i < bsdName.size() && bsdName[i] >= '0' && bsdName[i] <= '9'; ++i)
        n = std::min<int64_t>(n * 10 + (bsdName[i] - '0'), INT_MAX);
    return static_cast<int>(n);
}

// The caller holds RecordLock. If "/dev" does not exist under the root, the iterator starts at its
// end and the list is empty. Links, and folders without a usable volume file, are passed over.
std::vector<UserVolume> listLocked() {
    std::vector<UserVolume> volumes;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(paths::resolve("/dev"), ec)) {
        const std::string name = bsdNameOf(entry.path().filename().string());
        if (name.empty() || entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
        if (auto v = readVolumeFile(name))
            if (auto u = volumeOf(name, *v)) volumes.push_back(std::move(*u));
    }
    // Sorted by number because text order would put "disk0s1s10" before "disk0s1s9".
    std::sort(volumes.begin(), volumes.end(),
              [](const UserVolume &a, const UserVolume &b) { return sequenceOf(a.bsdName) < sequenceOf(b.bsdName); });
    return volumes;
}

// The record is keyed by mount path, so finding a device means looking through the entries.
bool isMountedLocked(const Value::Dictionary &record, const std::string &bsdName) {
    const std::string device = "/dev/" + bsdName;
    for (const auto &[mount, entry] : record) {
        const Value *d = entry.get(kDevice);
        if (d && d->isString() && *d->asString() == device) return true;
    }
    return false;
}

// Bytes held by the files below a folder, links not followed.
uint64_t bytesBelow(const std::string &folder, uint64_t *entries = nullptr) {
    // Every entry that lstat can read is counted, but only regular files add bytes, by their
    // length and not by the blocks they occupy. A link counts as one entry of no bytes. An error
    // while advancing ends the walk, and the totals reached so far are returned.
    uint64_t total = 0, count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        ++count;
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    if (entries) *entries = count;
    return total;
}

// The devices the storage record gives the container's own volumes. The
// record is replaced whole, so it reads whole without its lock.
std::set<std::string> storageVolumeDevices() {
    std::set<std::string> devices;
    const auto record = plist::readFile(paths::resolve(kStorageRecordFile));
    const Value *volumes = record ? record->get("Volumes") : nullptr;
    if (volumes && volumes->asDictionary())
        for (const auto &[bsd, entry] : *volumes->asDictionary()) devices.insert(bsd);
    return devices;
}

}  // namespace

int createUserVolume(const std::string &container, const std::string &name, int64_t sizeBytes, UserVolume *created) {
    if (trimmed(container) != kUserVolumeContainer) return ENOENT;
    if (name.empty() || sizeBytes < 1) return EINVAL;
    const std::set<std::string> taken = storageVolumeDevices();
    RecordLock lock;
    const std::vector<UserVolume> existing = listLocked();
    // Starting at 2 makes s3 the first number handed out.
    int next = 2;  // s1 and s2 are the system and data volumes
    for (const UserVolume &v : existing) {
        if (v.name == name) return EEXIST;
        // Takes the highest number, not the first gap: with s3 deleted and s4 alive, the next
        // volume is s5.
        next = std::max(next, sequenceOf(v.bsdName));
    }
    UserVolume u;
    u.name = name;
    const std::string prefix = std::string(kUserVolumeContainer).substr(5) + "s";
    // Steps past devices that the storage record holds: with no user volumes and s3 formatted
    // there, the loop tries s3, then settles on s4. The limit is tested before the increment, so
    // next cannot overflow.
    do {
        if (next == INT_MAX) return ENOSPC;  // no number is left after the last
        u.bsdName = prefix + std::to_string(++next);
    } while (taken.count(u.bsdName));
    u.uuid = Value::Uuid::random();
    u.sizeBytes = sizeBytes;
    // mkdir makes a single level, so "/dev" has to exist first. It also fails on a folder that is
    // already there, so a new volume never takes over existing contents.
    if (!paths::makeDirectories(paths::resolve("/dev"))) return EIO;
    if (::mkdir(folderOf(u.bsdName).c_str(), 0700) != 0) return errno;
    Value v(Value::Dictionary{{kName, Value(name)}, {kUUID, Value(u.uuid.string())}, {kSize, Value(sizeBytes)}});
    if (!writeVolumeFile(u.bsdName, v)) {
        // Without this the folder would stay behind without a volume file. listLocked would not
        // see it, and the next creation would pick the same number and fail in mkdir.
        std::error_code ec;
        fs::remove_all(folderOf(u.bsdName), ec);
        return EIO;
    }
    logger().info("created user volume %s (%s) of %lld bytes", u.bsdName, name, static_cast<long long>(sizeBytes));
    if (created) *created = u;
    return 0;
}

std::vector<UserVolume> copyUserVolumes(const std::string &container) {
    if (trimmed(container) != kUserVolumeContainer) return {};
    RecordLock lock;
    return listLocked();
}

std::optional<UserVolume> userVolumeWithDevice(const std::string &device) {
    const std::string name = bsdNameOf(device);
    if (name.empty()) return std::nullopt;
    auto v = readVolumeFile(name);
    return v ? volumeOf(name, *v) : std::nullopt;
}

int checkUserVolume(const std::string &device, bool repair) {
    const std::string name = bsdNameOf(device);
    RecordLock lock;
    auto v = name.empty() ? std::nullopt : readVolumeFile(name);
    if (!v) return ENOENT;
    const bool damaged = v->get(kQuickCheckFails) && v->get(kQuickCheckFails)->boolValue();
    // An undamaged volume gives 0 even when a repair is asked for. A failed repair leaves the mark
    // in place, so a later quick check still gives 1.
    if (!damaged) return 0;
    if (!repair) return 1;
    if (v->get(kRepairFails) && v->get(kRepairFails)->boolValue()) return 8;
    v->remove(kQuickCheckFails);
    // If the file cannot be written, the damage mark is still on disk, so the repair counts as
    // failed.
    return writeVolumeFile(name, *v) ? 0 : 8;
}

int markUserVolumeDamaged(const std::string &device, bool repairable) {
    const std::string name = bsdNameOf(device);
    RecordLock lock;
    auto v = name.empty() ? std::nullopt : readVolumeFile(name);
    if (!v) return ENOENT;
    // Both keys are written each time, so a later mark replaces what an earlier one said about
    // repair.
    v->set(kQuickCheckFails, Value(true));
    v->set(kRepairFails, Value(!repairable));
    return writeVolumeFile(name, *v) ? 0 : EIO;
}

int mountUserVolume(const std::string &device, const std::string &mountPath) {
    // A mount path names a folder under the root, so it is absolute and plain.
    if (mountPath.empty() || mountPath.front() != '/') return EINVAL;
    // Compares whole components, so "/a..b" passes and "/var/.." does not. mountKey works on the
    // text alone and would leave ".." in the key.
    for (const auto &part : fs::path(mountPath))
        if (part == "..") return EINVAL;
    const std::string name = bsdNameOf(device);
    const std::string mount = mountKey(mountPath);
    RecordLock lock;
    auto v = name.empty() ? std::nullopt : readVolumeFile(name);
    auto u = v ? volumeOf(name, *v) : std::nullopt;
    if (!u) return ENOENT;
    Value::Dictionary record = loadRecordLocked();
    // Two separate conflicts give EBUSY: something is already mounted at this place, or this
    // volume is mounted elsewhere.
    if (record.count(mount) || isMountedLocked(record, name)) return EBUSY;
    record[mount] = Value(Value::Dictionary{{kDevice, Value("/dev/" + name)},
                                            {kUUID, Value(u->uuid.string())},
                                            {kDataProtection, Value(true)},
                                            {kFSType, Value(kFileSystemOVFS)},
                                            {kSize, Value(u->sizeBytes)}});
    if (!writeRecord(record)) return EIO;
    logger().info("mounted %s on %s", name, mount);
    return 0;
}

std::vector<VolumeAttributes> copyMountedVolumes() {
    std::vector<VolumeAttributes> mounts;
    const Value::Dictionary record = loadRecord();
    // The data volume is looked up first and skipped in the loop below, so it leads the list
    // whatever the record's order and appears once.
    if (auto it = record.find(kDataVolume); it != record.end())
        if (auto a = attributesOf(it->first, it->second)) mounts.push_back(std::move(*a));
    for (const auto &[mount, entry] : record)
        if (mount != kDataVolume)
            if (auto a = attributesOf(mount, entry)) mounts.push_back(std::move(*a));
    return mounts;
}

int unmountVolume(const std::string &mountPath, int flags) {
    (void)flags;  // nothing holds files open on a recorded mount
    const std::string mount = mountKey(mountPath);
    // Tested on the normalised key, so "/var" and "/private/var/" are refused alike.
    if (mount == kDataVolume) return EBUSY;
    RecordLock lock;
    Value::Dictionary record = loadRecordLocked();
    auto it = record.find(mount);
    if (it == record.end()) return ENOENT;
    record.erase(it);
    if (!writeRecord(record)) return EIO;
    logger().info("unmounted %s", mount);
    return 0;
}

int deleteUserVolume(const std::string &device) {
    const std::string name = bsdNameOf(device);
    RecordLock lock;
    if (name.empty() || !readVolumeFile(name)) return ENOENT;
    // Checked under the same lock that mountUserVolume takes, so the volume cannot be mounted
    // between this test and the removal.
    if (isMountedLocked(loadRecordLocked(), name)) return EBUSY;
    std::error_code ec;
    fs::remove_all(folderOf(name), ec);
    if (ec) return ec.value();
    logger().info("deleted user volume %s", name);
    return 0;
}

int statfsPath(const std::string &devicePath, VolumeStatistics *statistics) {
    auto volume = volumeOfPath(paths::resolve(devicePath));
    if (!volume) return ENOENT;
    VolumeStatistics s;
    // A device without a readable volume file is no user volume, and its figures come from the
    // host instead.
    if (auto u = userVolumeWithDevice(volume->deviceName)) {
        s.blockSize = kBlockSize;
        s.totalBlocks = static_cast<uint64_t>(u->sizeBytes) / kBlockSize;
        // Rounds the sum up to whole blocks, not each file: 10000 bytes make (10000 + 4095) / 4096
        // = 3 blocks. A volume of 1 << 20 bytes has 256, which leaves 253 free.
        const uint64_t used = (bytesBelow(paths::resolve(volume->mountPath)) + kBlockSize - 1) / kBlockSize;
        // The files may add up to more than the volume's size; the test keeps the unsigned
        // subtraction from wrapping round.
        s.freeBlocks = used < s.totalBlocks ? s.totalBlocks - used : 0;
    } else {
        struct statvfs st {};
        if (::statvfs(paths::resolve(devicePath).c_str(), &st) != 0) return errno;
        // statvfs counts f_blocks and f_bfree in units of f_frsize, so that is the block size to
        // report with them.
        s.blockSize = st.f_frsize;
        s.totalBlocks = st.f_blocks;
        s.freeBlocks = st.f_bfree;
    }
    if (statistics) *statistics = s;
    return 0;
}

int setFilesystemRedirect(const std::string &volumePath, const std::string &home) {
    if (mountKey(volumePath) != kDataVolume) return EINVAL;
    const std::string plain = paths::withoutPrivatePrefix(trimmed(home));
    // The home must lie below "/var/" and may not be "/var/mobile" or anything in it, since that
    // is the directory being redirected. "/var/mobile2" is allowed, because the prefix compared
    // ends in a slash.
    if (plain.rfind("/var/", 0) != 0 || plain == "/var/mobile" || plain.rfind("/var/mobile/", 0) == 0 ||
        plain.find("/..") != std::string::npos)
        return EINVAL;
    const std::string file = paths::resolve(paths::kUserDirectoryRedirectFile);
    paths::makeDirectories(fs::path(file).parent_path().string());
    if (!paths::writeFileWhole(file, "/private" + plain + "\n")) return EIO;
    logger().info("the user directory is redirected to %s", plain);
    return 0;
}

int copyDirectoryStatistics(const std::string &path, DirectoryStatistics *statistics) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    // lstat does not follow links, so a link to a folder gives ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    DirectoryStatistics d;
    d.physicalSize = bytesBelow(path, &d.entries);
    // A folder's modification time moves when an entry directly in it is added, removed or
    // renamed. A write to a file deeper down does not change it, and two changes within one second
    // look the same.
    d.generation = static_cast<uint64_t>(st.st_mtime);
    if (statistics) *statistics = d;
    return 0;
}

}  // namespace platform::volume
