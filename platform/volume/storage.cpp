/*
 * Models the device's disks, container volumes, mount table and snapshots in one property list,
 * with a plain file under the resolved /dev folder for each disk. Changes follow one pattern: take
 * StorageLock, load the record, alter it in memory and write it back whole before the lock goes.
 * Readers work on a copy from copyStorageRecord, which takes the lock itself, so code already
 * holding it must use loadStorageLocked. What is mounted lives in the separate volume record, and
 * the two are joined by BSD name. Erasing the data volume empties a host folder and does not touch
 * the disk files.
 */
#include "platform/volume/storage.h"
#include "platform/volume/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/record.h"
#include "platform/volume/user_volumes.h"

namespace platform::volume {
namespace {

namespace fs = std::filesystem;

constexpr const char *kScheme = "Scheme";
constexpr const char *kBlockSizeKey = "BlockSize";
// Maps a BSD name to a size in blocks, not bytes.
constexpr const char *kDisks = "Disks";
constexpr const char *kContainer = "Container";
// Maps a BSD name to a dictionary with the volume's name and, once they are used, its revocation
// count and snapshots.
constexpr const char *kVolumes = "Volumes";
constexpr const char *kName = "Name";
constexpr const char *kRevocations = "Revocations";
constexpr const char *kFirmware = "Firmware";
constexpr const char *kFSTab = "FSTab";

// Held while the storage record is read and changed.
class StorageLock {
  public:
    StorageLock() {
        const std::string path = paths::resolve(kStorageRecordFile);
        paths::makeDirectories(fs::path(path).parent_path().string());
        // The lock is on a sibling file because the record itself may be renamed aside while the
        // lock is held.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The lock belongs to this one opening of the file, so a second StorageLock in the same
        // process waits for the first, and on the same thread it would wait forever.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StorageLock() {
        // Closing the descriptor also releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    StorageLock(const StorageLock &) = delete;
    StorageLock &operator=(const StorageLock &) = delete;

  private:
    int fd_ = -1;
};

// Gives both spellings one form for comparing and for record keys: "/dev/disk0s1" and "disk0s1"
// both give "disk0s1".
std::string bsdOf(const std::string &device) {
    return device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
}

uint64_t blockSizeOf(const Value::Dictionary &record) {
    auto it = record.find(kBlockSizeKey);
    uint64_t size = it != record.end() ? it->second.uintValue() : 0;
    // A missing size, or one outside 512 to 1048576 bytes, gives the default, so callers can
    // divide by the result.
    return size >= 512 && size <= (1u << 20) ? size : kDefaultBlockSize;
}

// Makes each disk's file as large as its blocks; a new firmware store gets
// a recognisable first block, so erasing it shows.
void makeDiskFiles(const Value::Dictionary &record) {
    auto disks = record.find(kDisks);
    if (disks == record.end() || !disks->second.asDictionary()) return;
    const uint64_t blockSize = blockSizeOf(record);
    paths::makeDirectories(paths::resolve("/dev"));
    for (const auto &[name, count] : *disks->second.asDictionary()) {
        // The name becomes part of a host path, so one that is not a single plain component is
        // passed over.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        const std::string file = paths::resolve("/dev/" + name);
        struct stat st {};
        // Whatever already stands at the path is left alone, so contents survive each load, and a
        // changed block count does not resize an existing file.
        if (::lstat(file.c_str(), &st) == 0) continue;
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // With 4096-byte blocks, a count of 2048 makes a file of 8388608 bytes.
        const uint64_t size = count.uintValue() * blockSize;
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) detail::logger().error("cannot size the disk %s", name);
        // disk0 and its slices stay all zeros as ftruncate leaves them; other disks, such as
        // disk1, get the filled block, provided they are at least one block long.
        if (name != "disk0" && name.rfind("disk0s", 0) != 0 && size >= blockSize) {
            std::string block(blockSize, static_cast<char>(0xA5));
            (void)!::pwrite(fd, block.data(), block.size(), 0);
        }
        ::close(fd);
    }
}

// Call with StorageLock held. The whole record is replaced, so pass the full dictionary and not
// just the changed keys.
bool writeStorageLocked(const Value::Dictionary &record) {
    Error error;
    if (!plist::writeFileAtomically(paths::resolve(kStorageRecordFile), Value(record), plist::Format::Xml, &error)) {
        detail::logger().error("cannot write the storage record: %@", error);
        return false;
    }
    return true;
}

// Call with StorageLock held. Loading can also write: it creates absent disk files, and with no
// usable record it stores the default one. The defaults are returned even if storing them fails.
Value::Dictionary loadStorageLocked() {
    const std::string path = paths::resolve(kStorageRecordFile);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        Error error;
        auto v = plist::readFile(path, &error);
        if (v && v->isDictionary()) {
            makeDiskFiles(*v->asDictionary());
            return *v->asDictionary();
        }
        detail::logger().error("the storage record %s does not parse (%@); moving it aside", path, error);
        // Moves the unreadable file out of the way so that writing the defaults does not overwrite
        // it; an earlier ".bad" file is replaced.
        fs::rename(path, path + ".bad", ec);
    }
    Value::Dictionary record = defaultStorageRecord();
    writeStorageLocked(record);
    makeDiskFiles(record);
    return record;
}

// Puts in an empty dictionary when the entry is missing or of another type, so the result can be
// used without a null check. The pointer leads into the caller's record, and the insertion reaches
// the disk only if that record is written.
Value::Dictionary *volumesOf(Value::Dictionary &record) {
    auto it = record.find(kVolumes);
    if (it == record.end() || !it->second.isDictionary()) record[kVolumes] = Value(Value::Dictionary{});
    return record[kVolumes].asDictionary();
}

std::string hostDataFolder() { return paths::resolveUnredirected(kDataVolume); }

// Removes everything below the directory (host path here) but the kept
// paths, never following a link: links are removed as links.
int removeBelow(int dirfd, const std::string &here, const std::vector<std::string> &kept) {
    // closedir closes the descriptor it was given, and the caller's is still needed for the calls
    // below, so the stream gets a duplicate.
    int copy = ::dup(dirfd);
    if (copy < 0) return errno;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        int e = errno;
        ::close(copy);
        return e;
    }
    // The names are gathered before anything is removed, so the listing does not run over a
    // directory that is changing.
    std::vector<std::string> names;
    while (struct dirent *d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    int result = 0;
    for (const auto &name : names) {
        const std::string child = here + "/" + name;
        // A kept path is skipped with all that is below it.
        if (std::find(kept.begin(), kept.end(), child) != kept.end()) continue;
        // With "/h/a/b" kept, "/h/a" is entered but not removed. The added slash stops "/h/a/b"
        // from protecting a neighbour such as "/h/a/bc".
        const bool holdsKept = std::any_of(kept.begin(), kept.end(),
                                           [&](const std::string &k) { return k.rfind(child + "/", 0) == 0; });
        struct stat st {};
        // An entry that cannot be examined, such as one that has vanished since the listing, is
        // passed over without an error.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers the entry being swapped for a link after the check above.
            int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = result ? result : errno;
                continue;
            }
            int r = removeBelow(sub, child, holdsKept ? kept : std::vector<std::string>{});
            ::close(sub);
            // Recorded before the directory's own removal, so the cause inside is reported and not
            // the "not empty" error that follows from it.
            if (r && !result) result = r;
            if (!holdsKept && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && !result) result = errno;
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && !result) {
            result = errno;
        }
    }
    return result;
}

}  // namespace

// The parts must agree with each other: the volume nodes are the container's name plus "s" and a
// number, and the mount table names those same nodes. The data volume is recognised by its name,
// which deletion, formatting and key revocation look for.
Value::Dictionary defaultStorageRecord() {
    Value::Dictionary volumes{{"disk0s1s1", Value(Value::Dictionary{{kName, Value("System")}})},
                              {"disk0s1s2", Value(Value::Dictionary{{kName, Value(kDataVolumeName)}})}};
    // Each disk gets a file of its own, so disk0s1 is not a window into disk0 and a write to one
    // does not show in the other.
    Value::Dictionary disks{{"disk0", Value(uint64_t{262144})},
                            {"disk0s1", Value(uint64_t{261888})},
                            {"disk1", Value(uint64_t{2048})},
                            {"disk2", Value(uint64_t{2048})}};
    auto row = [](const char *device, const char *mount, const char *type) {
        return Value(Value::Dictionary{{"Device", Value(device)}, {"MountPoint", Value(mount)}, {"Type", Value(type)}});
    };
    return {{kScheme, Value("GUID")},
            {kBlockSizeKey, Value(kDefaultBlockSize)},
            {kDisks, Value(std::move(disks))},
            {kContainer, Value("disk0s1")},
            {kVolumes, Value(std::move(volumes))},
            {kFirmware, Value("QSPStorage")},
            {kFSTab, Value(Value::Array{row("/dev/disk0s1s1", "/", "cvfs"),
                                        row("/dev/disk0s1s2", "/private/var", "cvfs")})}};
}

// A snapshot of the record: changes to it go nowhere unless stored, and the record may move on
// once the lock is released.
Value::Dictionary copyStorageRecord() {
    StorageLock lock;
    return loadStorageLocked();
}

// Replaces the whole record, so keys missing from the argument are lost. Disk files are made once
// the record is stored, and those that exist keep their size and contents.
bool setStorageRecord(const Value::Dictionary &record) {
    StorageLock lock;
    if (!writeStorageLocked(record)) return false;
    makeDiskFiles(record);
    return true;
}

std::vector<FSTabEntry> copyFSTab() {
    std::vector<FSTabEntry> table;
    const Value::Dictionary record = copyStorageRecord();
    auto it = record.find(kFSTab);
    if (it == record.end() || !it->second.asArray()) return table;
    for (const auto &row : *it->second.asArray()) {
        FSTabEntry e;
        e.device = row.get("Device") ? row.get("Device")->stringValue() : std::string();
        e.mountPoint = row.get("MountPoint") ? row.get("MountPoint")->stringValue() : std::string();
        e.type = row.get("Type") ? row.get("Type")->stringValue() : std::string();
        // A row needs both a device and a mount point to count; a missing type is let through as
        // empty text.
        if (!e.device.empty() && !e.mountPoint.empty()) table.push_back(std::move(e));
    }
    return table;
}

// Both sides are compared without the "/private" prefix, so "/var" finds the default row for
// "/private/var". The first match wins.
std::optional<FSTabEntry> fstabEntryForMountPoint(const std::string &mountPoint) {
    const std::string want = paths::withoutPrivatePrefix(mountPoint);
    for (auto &e : copyFSTab())
        if (paths::withoutPrivatePrefix(e.mountPoint) == want) return e;
    return std::nullopt;
}

std::string containerBSDName() {
    const Value::Dictionary record = copyStorageRecord();
    auto it = record.find(kContainer);
    return it != record.end() ? it->second.stringValue() : std::string();
}

std::vector<StorageVolume> copyContainerVolumes() {
    std::vector<StorageVolume> out;
    // Not const because volumesOf may insert an empty dictionary, which stays in this local copy.
    Value::Dictionary record = copyStorageRecord();
    for (const auto &[bsd, entry] : *volumesOf(record)) {
        StorageVolume v;
        v.bsdName = bsd;
        v.name = entry.get(kName) ? entry.get(kName)->stringValue() : std::string();
        v.revocations = entry.get(kRevocations) ? entry.get(kRevocations)->uintValue() : 0;
        out.push_back(std::move(v));
    }
    // User volumes are kept outside the storage record and follow the container's own, with a
    // revocation count of 0.
    for (const auto &u : copyUserVolumes(kUserVolumeContainer))
        out.push_back(StorageVolume{u.bsdName, u.name, 0});
    return out;
}

// Takes the device with or without "/dev/", and finds user volumes as well as the container's.
std::optional<StorageVolume> containerVolume(const std::string &device) {
    const std::string bsd = bsdOf(device);
    for (auto &v : copyContainerVolumes())
        if (v.bsdName == bsd) return v;
    return std::nullopt;
}

std::string firmwareKind() {
    const Value::Dictionary record = copyStorageRecord();
    auto it = record.find(kFirmware);
    return it != record.end() ? it->second.stringValue() : std::string("None");
}

std::string partitionScheme() {
    const Value::Dictionary record = copyStorageRecord();
    auto it = record.find(kScheme);
    return it != record.end() ? it->second.stringValue() : std::string("GUID");
}

// Maps a device path to its host file, or to empty text when the path lacks "/dev/" or the name is
// not among the record's disks. Container volumes such as disk0s1s1 are not disks in the default
// record and so have no file.
std::string diskFile(const std::string &devicePath) {
    std::string bsd = bsdOf(devicePath);
    if (devicePath.rfind("/dev/", 0) != 0) return {};
    // The raw node shares the file of its disk: "rdisk1" becomes "disk1".
    if (bsd.rfind("rdisk", 0) == 0) bsd = bsd.substr(1);
    const Value::Dictionary record = copyStorageRecord();
    auto disks = record.find(kDisks);
    if (disks == record.end() || !disks->second.asDictionary() || !disks->second.asDictionary()->count(bsd)) return {};
    return paths::resolve("/dev/" + bsd);
}

int openDevice(const std::string &devicePath, int flags) {
    const std::string file = diskFile(devicePath);
    if (file.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The caller owns the descriptor. A link in the file's place makes the open fail.
    return ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// The type behind argument depends on the control: uint32_t for the block size, uint64_t for the
// block count, DiskExtent for an unmap. Failures return -1 with errno set.
int diskControl(int fd, DiskControl control, void *argument) {
    struct stat st {};
    if (!argument || ::fstat(fd, &st) != 0) {
        errno = argument ? errno : EINVAL;
        return -1;
    }
    const Value::Dictionary record = copyStorageRecord();
    auto disks = record.find(kDisks);
    bool isDisk = false;
    if (S_ISREG(st.st_mode) && disks != record.end() && disks->second.asDictionary()) {
        // A descriptor carries no name, so it is matched by inode and device number against each
        // disk's file. Other files are refused with ENOTTY.
        for (const auto &[name, count] : *disks->second.asDictionary()) {
            struct stat d {};
            if (::lstat(paths::resolve("/dev/" + name).c_str(), &d) == 0 && d.st_ino == st.st_ino &&
                d.st_dev == st.st_dev)
                isDisk = true;
        }
    }
    if (!isDisk) {
        errno = ENOTTY;
        return -1;
    }
    const uint64_t blockSize = blockSizeOf(record);
    switch (control) {
        case DiskControl::kGetBlockSize: *static_cast<uint32_t *>(argument) = static_cast<uint32_t>(blockSize); return 0;
        // Counted from the file's real size and not from the record, with a partial last block
        // dropped.
        case DiskControl::kGetBlockCount:
            *static_cast<uint64_t *>(argument) = static_cast<uint64_t>(st.st_size) / blockSize;
            return 0;
        case DiskControl::kUnmap: {
            const auto *extent = static_cast<const DiskExtent *>(argument);
            const uint64_t size = static_cast<uint64_t>(st.st_size);
            // An extent that is empty or starts past the end is a success with nothing done.
            if (extent->offset >= size || extent->length == 0) return 0;
            // Cut to the end of the disk: of 8192 bytes asked for at 4096 before the end, 4096 are
            // trimmed. Comparing with what remains avoids adding offset and length, which could
            // overflow, and stops trimFile's zero writing from growing the file.
            const uint64_t length = std::min(extent->length, size - extent->offset);
            return trimFile(fd, extent->offset, length);
        }
    }
    errno = EINVAL;
    return -1;
}

// Takes no StorageLock itself, which lets CVFSVolumeDelete call it with the lock held. The folder
// is created if missing and stays in place afterwards.
int eraseDataVolumeContents() {
    const std::string folder = hostDataFolder();
    paths::makeDirectories(folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    std::vector<std::string> kept;
    // These folders and the runtime directory outlive an erase. They are resolved to host paths
    // because removeBelow compares host paths.
    for (const char *k : kHardwareStateFolders) kept.push_back(paths::resolveUnredirected(k));
    kept.push_back(paths::runtimeDir());
    const int r = removeBelow(fd, folder, kept);
    ::close(fd);
    detail::logger().info("erased the data volume's contents (%d)", r);
    return r;
}

// Changes the volume record alone, under that record's own lock; the storage record keeps the
// volume. EINVAL means nothing is mounted there.
int unmountDataVolume() {
    detail::RecordLock lock;
    Value::Dictionary record = detail::loadRecordLocked();
    if (!record.erase(kDataVolume)) return EINVAL;
    return detail::writeRecord(record) ? 0 : EIO;
}

int mountDataVolume(const std::string &device, const std::string &mountPath) {
    auto v = containerVolume(device);
    if (!v) return ENOENT;
    // The volume is looked up by either spelling, but it is mounted under the full "/dev/" path.
    return mountVolume(device.rfind("/dev/", 0) == 0 ? device : "/dev/" + device, mountPath, kFileSystemOVFS, true);
}

// Tries the container's volumes first, then the user volumes. Returns 0 or an errno value, ENOENT
// when neither has the name.
int CVFSVolumeDelete(const char *name) {
    if (!name || !*name) return EINVAL;
    const std::string bsd = bsdOf(name);
    {
        StorageLock lock;
        Value::Dictionary record = loadStorageLocked();
        Value::Dictionary *volumes = volumesOf(record);
        auto it = volumes->find(bsd);
        if (it != volumes->end()) {
            // Read before the erase, which ends the iterator's validity.
            const bool data = it->second.get(kName) && it->second.get(kName)->stringValue() == kDataVolumeName;
            volumes->erase(it);
            if (!writeStorageLocked(record)) return EIO;
            if (data) {
                auto mounted = volumeAtMountPath(kDataVolume);
                // The mount is dropped only when it belongs to the volume being deleted; another
                // volume mounted at that path stays mounted.
                if (mounted && bsdOf(mounted->deviceName) == bsd) unmountDataVolume();
                // Contents left behind mean the volume is not deleted.
                if (const int r = eraseDataVolumeContents()) return r;
            }
            detail::logger().info("deleted volume %s", bsd);
            return 0;
        }
    }
    if (userVolumeWithDevice(bsd)) {
        // Goes through every mount of the device, since the same volume may appear at more than
        // one path.
        for (const auto &m : copyMountedVolumes())
            if (bsdOf(m.deviceName) == bsd) unmountVolume(m.mountPath, kForcedUnmount);
        return deleteUserVolume(bsd);
    }
    return ENOENT;
}

// Returns 0 or an errno value, and sets bsdName on success alone; it may be null. An existing
// volume of the name keeps its node, while a new one is entered in the record.
int formatContainerVolume(const std::string &container, const std::string &name, std::string *bsdName) {
    if (name.empty()) return EINVAL;
    std::string made;
    bool isData = name == kDataVolumeName;
    {
        StorageLock lock;
        Value::Dictionary record = loadStorageLocked();
        auto c = record.find(kContainer);
        if (c == record.end() || c->second.stringValue() != bsdOf(container)) return ENOENT;
        const std::string prefix = bsdOf(container) + "s";
        Value::Dictionary *volumes = volumesOf(record);
        for (const auto &[bsd, entry] : *volumes)
            if (entry.get(kName) && entry.get(kName)->stringValue() == name) made = bsd;
        if (!made.empty()) {
            auto mounted = volumeAtMountPath(kDataVolume);
            // A data volume that is in use must be unmounted first, as its contents are erased
            // below.
            if (isData && mounted && bsdOf(mounted->deviceName) == made) return EBUSY;
        } else {
            // The data volume keeps its usual node when it is free.
            auto taken = [&](const std::string &bsd) {
                return volumes->count(bsd) || userVolumeWithDevice(bsd).has_value();
            };
            if (isData && !taken(prefix + "2")) made = prefix + "2";
            // Takes the lowest free number. With the default volumes disk0s1s1 and disk0s1s2, a
            // new name gets disk0s1s3. After 999 taken nodes the answer is ENOSPC.
            for (int i = 1; made.empty() && i < 1000; ++i)
                if (!taken(prefix + std::to_string(i))) made = prefix + std::to_string(i);
            if (made.empty()) return ENOSPC;
            (*volumes)[made] = Value(Value::Dictionary{{kName, Value(name)}});
            if (!writeStorageLocked(record)) return EIO;
        }
    }
    // Runs after the lock's block has ended, so other users of the record need not wait for the
    // erase.
    if (isData) {
        const int r = eraseDataVolumeContents();
        if (r) return r;
    }
    if (bsdName) *bsdName = made;
    detail::logger().info("formatted volume %s (%s)", made, name);
    return 0;
}

// Revoking is modelled as raising the data volume's counter and erasing its contents. The counter
// is stored first, so an erase that fails still leaves the revocation on record, and its error is
// returned.
int revokeContainerKey(const std::string &container) {
    std::string revoked;
    {
        StorageLock lock;
        Value::Dictionary record = loadStorageLocked();
        auto c = record.find(kContainer);
        if (c == record.end() || c->second.stringValue() != bsdOf(container)) return ENOENT;
        for (auto &[bsd, entry] : *volumesOf(record)) {
            if (!entry.get(kName) || entry.get(kName)->stringValue() != kDataVolumeName) continue;
            // A volume without a counter starts from 0, so its first revocation stores 1.
            uint64_t n = entry.get(kRevocations) ? entry.get(kRevocations)->uintValue() : 0;
            entry.set(kRevocations, Value(n + 1));
            revoked = bsd;
        }
        if (revoked.empty()) return ENOENT;
        if (!writeStorageLocked(record)) return EIO;
    }
    detail::logger().info("revoked the key of %s", revoked);
    return eraseDataVolumeContents();
}

int preallocateFile(int fd, uint64_t length, bool contiguous) {
    (void)contiguous;  // the host's allocator decides the layout
    // posix_fallocate returns its error instead of setting errno, so it is turned into the -1 and
    // errno form used by the neighbouring functions. The file grows when it is shorter than length
    // and is not cut when longer.
    const int r = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (r) {
        errno = r;
        return -1;
    }
    return 0;
}

// Afterwards the range reads as zeros. Keep the range inside the file: punching a hole leaves the
// size alone, but the fallback's writes would extend it.
int trimFile(int fd, uint64_t offset, uint64_t length) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
        return 0;
    // Only a lack of support leads to the fallback; other errors go to the caller with errno as it
    // is.
    if (errno != EOPNOTSUPP) return -1;
    // A file system without holes: write zeros instead.
    std::string zeros(65536, '\0');
    // Writes pieces of at most 65536 bytes, so 100000 bytes take one of 65536 and one of 34464. A
    // short write counts as failure.
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
        if (::pwrite(fd, zeros.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) return -1;
        done += n;
    }
    return 0;
}

// Joins three sources: the mounted volume, the storage record's block size and the mount table. It
// takes StorageLock on the way, so it must not be called with that lock held.
std::optional<FileSystemStatus> statfsMount(const std::string &mountPath) {
    auto attributes = volumeAtMountPath(mountPath);
    if (!attributes) return std::nullopt;
    FileSystemStatus s;
    s.blockSize = static_cast<uint32_t>(blockSizeOf(copyStorageRecord()));
    s.flags = kMountJournaled | (attributes->dataProtection ? kMountContentProtected : 0);
    auto row = fstabEntryForMountPoint(attributes->mountPath);
    // The table's type counts only when its row names the same device as the mount. Another volume
    // mounted at that path reports its own type.
    s.typeName = row && bsdOf(row->device) == bsdOf(attributes->deviceName) ? row->type : attributes->fileSystemType;
    s.mountedFrom = attributes->deviceName;
    s.mountPoint = attributes->mountPath;
    return s;
}

namespace {

// What is mounted at the path, "/private" or not.
std::optional<VolumeAttributes> mountedAt(const std::string &mountPath) {
    const std::string wanted = paths::withoutPrivatePrefix(mountPath);
    for (auto &m : copyMountedVolumes())
        if (paths::withoutPrivatePrefix(m.mountPath) == wanted) return m;
    return std::nullopt;
}

// The record's entry of the container volume mounted at the path.
Value *mountedContainerVolume(Value::Dictionary &record, const std::string &mountPath) {
    auto mounted = mountedAt(mountPath);
    if (!mounted) return nullptr;
    Value::Dictionary *volumes = volumesOf(record);
    auto it = volumes->find(bsdOf(mounted->deviceName));
    return it == volumes->end() || !it->second.isDictionary() ? nullptr : &it->second;
}

// A missing list gives no names, and items that are not strings are skipped.
std::vector<std::string> snapshotsOf(const Value &volume) {
    std::vector<std::string> names;
    if (const Value *list = volume.get("Snapshots"); list && list->asArray())
        for (const Value &n : *list->asArray())
            if (n.isString()) names.push_back(n.stringValue());
    return names;
}

// Replaces the whole list in memory; the caller still has to write the record.
void setSnapshots(Value &volume, const std::vector<std::string> &names) {
    Value list = Value::array();
    for (const auto &n : names) list.push(Value(n));
    volume.set("Snapshots", std::move(list));
}

}  // namespace

int listVolumeSnapshots(const std::string &mountPath, std::vector<std::string> *names) {
    StorageLock lock;
    Value::Dictionary record = loadStorageLocked();
    Value *volume = mountedContainerVolume(record, mountPath);
    if (!volume) return ENOENT;
    if (names) *names = snapshotsOf(*volume);
    return 0;
}

int createVolumeSnapshot(const std::string &mountPath, const std::string &name) {
    if (name.empty()) return EINVAL;
    StorageLock lock;
    Value::Dictionary record = loadStorageLocked();
    Value *volume = mountedContainerVolume(record, mountPath);
    if (!volume) return ENOENT;
    auto names = snapshotsOf(*volume);
    // Names are unique within one volume, so another volume may use the same one.
    if (std::find(names.begin(), names.end(), name) != names.end()) return EEXIST;
    // Added at the end, which keeps the list oldest first.
    names.push_back(name);
    setSnapshots(*volume, names);
    return writeStorageLocked(record) ? 0 : EIO;
}

int deleteVolumeSnapshot(const std::string &mountPath, const std::string &name) {
    StorageLock lock;
    Value::Dictionary record = loadStorageLocked();
    Value *volume = mountedContainerVolume(record, mountPath);
    if (!volume) return ENOENT;
    auto names = snapshotsOf(*volume);
    auto it = std::find(names.begin(), names.end(), name);
    // Returns before any change, so an unknown name does not cause a write.
    if (it == names.end()) return ENOENT;
    names.erase(it);
    setSnapshots(*volume, names);
    if (!writeStorageLocked(record)) return EIO;
    detail::logger().info("deleted snapshot %s of %s", name, mountPath);
    return 0;
}

int revertVolumeToSnapshot(const std::string &mountPath, const std::string &name) {
    StorageLock lock;
    Value::Dictionary record = loadStorageLocked();
    Value *volume = mountedContainerVolume(record, mountPath);
    if (!volume) return ENOENT;
    auto names = snapshotsOf(*volume);
    if (std::find(names.begin(), names.end(), name) == names.end()) return ENOENT;
    // One value, so a later revert replaces an earlier one. The snapshot list is left as it is.
    volume->set("RevertedTo", Value(name));
    return writeStorageLocked(record) ? 0 : EIO;
}

int resizeFileSystem(const std::string &mountPath, uint64_t bytes) {
    if (bytes == 0) return EINVAL;
    // Any mounted volume will do here, not just the container's, because the request is logged
    // apart from the volume entries.
    if (!mountedAt(mountPath)) return ENOENT;
    StorageLock lock;
    Value::Dictionary record = loadStorageLocked();
    // Starts a new list when the entry is missing or is not an array.
    Value list = record.count("Resizes") && record["Resizes"].isArray() ? record["Resizes"] : Value::array();
    // Each call adds a row, repeats included, and the path is kept as the caller spelled it:
    // "/var" and "/private/var" are not merged.
    list.push(Value(Value::Dictionary{{"MountPoint", Value(mountPath)}, {"Size", Value(bytes)}}));
    record["Resizes"] = std::move(list);
    return writeStorageLocked(record) ? 0 : EIO;
}

// Gives the requests in the order they were made; rows lacking a mount point or a size are
// skipped.
std::vector<std::pair<std::string, uint64_t>> copyFileSystemResizes() {
    std::vector<std::pair<std::string, uint64_t>> out;
    const Value::Dictionary record = copyStorageRecord();
    if (auto it = record.find("Resizes"); it != record.end() && it->second.asArray())
        for (const Value &r : *it->second.asArray())
            if (r.get("MountPoint") && r.get("Size"))
                out.emplace_back(r.get("MountPoint")->stringValue(), r.get("Size")->uintValue());
    return out;
}

}  // namespace platform::volume
