#include "platform/volume/volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/record.h"

namespace platform::volume {
namespace detail {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.volume", "record");
    return h;
}

Value::Dictionary defaultRecord() {
    Value::Dictionary volume{{kDevice, Value(kDataVolumeDevice)},
                             {kUUID, Value(Value::Uuid::random().string())},
                             {kDataProtection, Value(true)}};
    return {{kDataVolume, Value(std::move(volume))}};
}

RecordLock::RecordLock() {
    const std::string path = paths::resolve(kVolumeRecordFile);
    paths::makeDirectories(fs::path(path).parent_path().string());
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}
RecordLock::~RecordLock() {
    if (fd_ >= 0) ::close(fd_);
}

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
        if (v && v->isDictionary()) return *v->asDictionary();
        logger().error("the volume record %s does not parse (%@); moving it aside", path, error);
        fs::rename(path, path + ".bad", ec);
    }
    Value::Dictionary record = defaultRecord();
    writeRecord(record);
    return record;
}

Value::Dictionary loadRecord() {
    RecordLock lock;
    return loadRecordLocked();
}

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
    fs::path p = fs::weakly_canonical(path, ec);
    std::string s = ec ? path : p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::optional<VolumeAttributes> volumeOfPath(const std::string &path) {
    const std::string target = canonical(path);
    std::optional<VolumeAttributes> best;
    size_t bestLength = 0;
    for (const auto &[mount, entry] : loadRecord()) {
        const std::string folder = canonical(paths::resolve(mount));
        const bool inside = target == folder || (target.size() > folder.size() &&
                                                 target.compare(0, folder.size(), folder) == 0 &&
                                                 (folder == "/" || target[folder.size()] == '/'));
        if (!inside || folder.size() < bestLength) continue;
        if (auto a = attributesOf(mount, entry)) {
            best = std::move(a);
            bestLength = folder.size();
        }
    }
    return best;
}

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
        entry.set(kPayload, Value(Bytes(payload.begin(), payload.end())));
        return writeRecord(record) ? 0 : EIO;
    }
    return kVolumeNotFound;
}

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
    const char value = maintain ? '1' : '0';
    const int r = ::fsetxattr(fd, kDirectoryStatisticsAttribute, &value, 1, 0) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

bool maintainsDirectoryStatistics(const std::string &path) {
    char value = 0;
    return ::lgetxattr(path.c_str(), kDirectoryStatisticsAttribute, &value, 1) == 1 && value == '1';
}

}  // namespace platform::volume
