/*
 * Answers questions about mounted volumes from one property list that maps mount paths to entries,
 * looked up by mount path, by device name or by the folder that holds a path. A change takes
 * RecordLock, loads the whole dictionary, edits it in memory and writes it back whole, so the lock
 * has to span both load and write or two writers would lose each other's edits. Queries hold the
 * lock only while loading and then work on their own copy. Directory statistics stand apart: they
 * live in an extended attribute on the folder itself and need no lock.
 */
#include "platform/volume/volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/record.h"
#include "platform/volume/user_volumes.h"

namespace platform::volume {
namespace detail {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.volume", "record");
    return h;
}

// Each call draws a new UUID, so the volume has a lasting identity only once the result is
// written. No file system type is set; attributesOf reads that as kFileSystemOVFS.
Value::Dictionary defaultRecord() {
    Value::Dictionary volume{{kDevice, Value(kDataVolumeDevice)},
                             {kUUID, Value(Value::Uuid::random().string())},
                             {kDataProtection, Value(true)}};
    return {{kDataVolume, Value(std::move(volume))}};
}

// Waits until no other holder is left. The lock sits on a sibling ".lock" file because the record
// itself can be renamed away, and flock follows the open file, not its name. Every RecordLock
// opens the file anew, so taking a second one while the first is held, even in the same thread,
// blocks for good.
RecordLock::RecordLock() {
    const std::string path = paths::resolve(kVolumeRecordFile);
    paths::makeDirectories(fs::path(path).parent_path().string());
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold
    // the lock past the destructor.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}
RecordLock::~RecordLock() {
    // Closing the descriptor drops the flock. The lock file stays, since removing it would let two
    // holders lock two different files under one name.
    if (fd_ >= 0) ::close(fd_);
}

// Replaces the whole file, so the caller must hold RecordLock and pass the complete dictionary.
// The cause of a failure goes to the log only; the calls that change the record turn false into
// EIO.
bool writeRecord(const Value::Dictionary &record) {
    Error error;
    if (!plist::writeFileAtomically(paths::resolve(kVolumeRecordFile), Value(record), plist::Format::Xml, &error)) {
        logger().error("cannot write the volume record: %@", error);
        return false;
    }
    return true;
}

// The record, written first when there is none (call under the lock).
Value::Dictionary loadRecordLocked() {
    const std::string path = paths::resolve(kVolumeRecordFile);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        Error error;
        auto v = plist::readFile(path, &error);
        // A property list that parses but has another root, such as an array, is moved aside like
        // one that does not parse.
        if (v && v->isDictionary()) return *v->asDictionary();
        logger().error("the volume record %s does not parse (%@); moving it aside", path, error);
        // The rename replaces an earlier ".bad" file, so only the latest bad record is kept.
        fs::rename(path, path + ".bad", ec);
    }
    Value::Dictionary record = defaultRecord();
    writeRecord(record);
    return record;
}

// Even a plain read needs the lock, as loading may move the file aside and write a new one. Code
// that already holds a RecordLock must call loadRecordLocked instead, or it waits on itself.
Value::Dictionary loadRecord() {
    RecordLock lock;
    return loadRecordLocked();
}

// Device name and UUID are required: without both as strings, or with a UUID that does not parse,
// the entry yields nothing. The other two fall back, data protection to false and the type to
// kFileSystemOVFS.
std::optional<VolumeAttributes> attributesOf(const std::string &mount, const Value &entry) {
    const Value *device = entry.get(kDevice);
    const Value *uuid = entry.get(kUUID);
    if (!device || !device->isString() || !uuid || !uuid->isString()) return std::nullopt;
    auto parsed = Value::Uuid::fromString(*uuid->asString());
    if (!parsed) return std::nullopt;
    VolumeAttributes a;
    a.mountPath = mount;
    a.deviceName = *device->asString();
    a.uuid = *parsed;
    a.dataProtection = entry.get(kDataProtection) && entry.get(kDataProtection)->boolValue();
    const Value *type = entry.get(kFSType);
    a.fileSystemType = type && type->isString() ? *type->asString() : std::string(kFileSystemOVFS);
    return a;
}

}  // namespace detail

using namespace detail;
namespace {

std::string canonical(const std::string &path) {
    std::error_code ec;
    // The weak form resolves links in the part of the path that exists and keeps the rest, so a
    // file not yet created can still be placed on a volume.
    fs::path p = fs::weakly_canonical(path, ec);
    std::string s = ec ? path : p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A mount path in the record's form: absolute, no "." or ".." parts, no
// trailing slash; empty when it cannot be.
std::string recordMountPath(const std::string &devicePath) {
    if (devicePath.empty() || devicePath.front() != '/') return {};
    std::string normal = fs::path(devicePath).lexically_normal().string();
    // The path as given is searched, since normalizing has already folded the dots: "/a/../b"
    // would become "/b" and pass.
    for (const auto &part : fs::path(devicePath))
        if (part == "..") return {};
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    normal = paths::withoutPrivatePrefix(normal);  // the record keeps "/private/var/…"
    // Both spellings end as one key: "/var/mobile/" loses its slash and becomes
    // "/private/var/mobile". Asking for "/var/" with its slash leaves a name like "/variant"
    // alone.
    return normal == "/var" || normal.rfind("/var/", 0) == 0 ? "/private" + normal : normal;
}

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // More than three characters left, counting the backslash, means three digits can be read
        // without passing the end.
        if (field[i] == '\\' && field.size() - i > 3) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within a byte (octal 377 is 255).
            // Anything else leaves the backslash as an ordinary character.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the last line would be parsed
        // forever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        std::vector<std::string_view> fields;
        for (size_t i = 0; i < line.size();) {
            const size_t next = line.find(' ', i);
            const size_t stop = next == std::string_view::npos ? line.size() : next;
            if (stop > i) fields.push_back(line.substr(i, stop - i));
            i = stop + 1;
        }
        // id parent major:minor root mount-point options [optional…] - type source super-options
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        // The search for "-" starts after the six fixed fields, so a mount point named "-" is not
        // taken for the separator. In "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" it is field 6,
        // the type field 7 and the source field 8; a line that ends before its source is skipped.
        if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
        MountEntry e;
        // Decoding comes after the split, so an escaped space inside a name does not cut the field
        // in two.
        e.mountPoint = unescapeMountField(fields[4]);
        e.fileSystemType = unescapeMountField(fields[dash + 1]);
        e.mountedFrom = unescapeMountField(fields[dash + 2]);
        entries.push_back(std::move(e));
    }
    return entries;
}

int copyMountTable(std::vector<MountEntry> *table) {
    std::ifstream in("/proc/self/mountinfo");
    // A stream that fails to open need not set errno, and 0 would read as success.
    if (!in) return errno ? errno : EIO;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return EIO;
    std::vector<MountEntry> entries = parseMountInfo(text.str());
    for (const VolumeAttributes &a : copyMountedVolumes())
        entries.push_back(MountEntry{a.deviceName, a.mountPath, a.fileSystemType, true});
    // The caller's table is replaced only on success, and may be null to learn just the result.
    if (table) *table = std::move(entries);
    return 0;
}

int mountVolume(const std::string &deviceName, const std::string &mountPath, const std::string &fileSystemType,
                bool dataProtection) {
    const std::string mount = recordMountPath(mountPath);
    // Arguments are checked before the lock, so a bad call neither waits nor creates the record.
    // The size test refuses a bare "/dev/".
    if (mount.empty() || deviceName.size() <= 5 || deviceName.compare(0, 5, "/dev/") != 0) return EINVAL;
    RecordLock lock;
    Value::Dictionary record = loadRecordLocked();
    if (record.count(mount)) return EBUSY;
    // A device may stand in one entry only, because the payload calls look volumes up by device
    // name and stop at the first match.
    for (const auto &[path, entry] : record) {
        const Value *device = entry.get(kDevice);
        if (device && device->stringValue() == deviceName) return EBUSY;
    }
    record.emplace(mount, Value(Value::Dictionary{{kDevice, Value(deviceName)},
                                                  {kUUID, Value(Value::Uuid::random().string())},
                                                  {kDataProtection, Value(dataProtection)},
                                                  {kFSType, Value(fileSystemType)}}));
    return writeRecord(record) ? 0 : EIO;
}

std::optional<VolumeAttributes> volumeOfPath(const std::string &path) {
    const std::string target = canonical(path);
    std::optional<VolumeAttributes> best;
    size_t bestLength = 0;
    for (const auto &[mount, entry] : loadRecord()) {
        const std::string folder = canonical(paths::resolve(mount));
        // A shared prefix is not enough: with the folder "/r/var", "/r/var/x" is inside but
        // "/r/var2" is not, as the next character is no slash. The folder "/" already ends in one,
        // so it is let through.
        const bool inside = target == folder || (target.size() > folder.size() &&
                                                 target.compare(0, folder.size(), folder) == 0 &&
                                                 (folder == "/" || target[folder.size()] == '/'));
        if (!inside || folder.size() < bestLength) continue;
        // The length counts only once the attributes are read, so an entry without usable ones
        // does not hide a shorter mount that has them.
        if (auto a = attributesOf(mount, entry)) {
            best = std::move(a);
            bestLength = folder.size();
        }
    }
    return best;
}

// Only trailing slashes are folded here. The path must otherwise be spelled as in the record,
// "/private/var" and not "/var".
std::optional<VolumeAttributes> volumeAtMountPath(const std::string &devicePath) {
    std::string mount = devicePath;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    const Value::Dictionary record = loadRecord();
    auto it = record.find(mount);
    if (it == record.end()) return std::nullopt;
    return attributesOf(mount, it->second);
}

int copyVolumePayload(const std::string &deviceName, Bytes *payload) {
    for (const auto &[mount, entry] : loadRecord()) {
        const Value *device = entry.get(kDevice);
        if (!device || device->stringValue() != deviceName) continue;
        const Value *p = entry.get(kPayload);
        if (!p || !p->isData()) return kVolumeNoPayload;
        // A null payload asks only whether there is one.
        if (payload) *payload = *p->asData();
        return 0;
    }
    return kVolumeNotFound;
}

int setVolumePayload(const std::string &deviceName, crypto::ByteView payload) {
    if (payload.size() > kMaxPayloadSize) return EINVAL;
    RecordLock lock;
    Value::Dictionary record = loadRecordLocked();
    for (auto &[mount, entry] : record) {
        const Value *device = entry.get(kDevice);
        if (!device || device->stringValue() != deviceName || !entry.isDictionary()) continue;
        // Changes the entry inside the loaded dictionary through the reference, so the write below
        // saves it with all the others. An empty payload is stored as empty data, not removed.
        entry.set(kPayload, Value(Bytes(payload.begin(), payload.end())));
        return writeRecord(record) ? 0 : EIO;
    }
    return kVolumeNotFound;
}

// Expects the mount path as the record spells it, apart from trailing slashes, and stores the type
// unchecked.
int setFileSystemType(const std::string &devicePath, const std::string &type) {
    std::string mount = devicePath;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    RecordLock lock;
    Value::Dictionary record = loadRecordLocked();
    auto it = record.find(mount);
    if (it == record.end() || !it->second.isDictionary()) return kVolumeNotFound;
    it->second.set(kFSType, Value(type));
    return writeRecord(record) ? 0 : EIO;
}

int setMaintainDirectoryStatistics(const std::string &path, bool maintain) {
    // The attribute is set through this descriptor, so the folder that passed the directory and
    // link checks is the one changed, even if the path is renamed meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    const char value = maintain ? '1' : '0';
    // errno is read before close, which could overwrite it.
    const int r = ::fsetxattr(fd, kDirectoryStatisticsAttribute, &value, 1, 0) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

// The buffer holds one byte, so a longer value fails with ERANGE and reads as false, as do a
// missing attribute and a stored '0'.
bool maintainsDirectoryStatistics(const std::string &path) {
    char value = 0;
    return ::lgetxattr(path.c_str(), kDirectoryStatisticsAttribute, &value, 1) == 1 && value == '1';
}

}  // namespace platform::volume
