/*
 * Treats a disk image as an ordinary entry of the volume record that carries an extra mark with
 * its signature result. Attaching mounts the volume, then marks its entry under RecordLock, then
 * announces it, in that order, so whoever hears the notice finds the mark in place. The lookups
 * hold no state: each loads the record again, lets imageOf pick the marked entries and compares
 * paths in the form comparable gives. The property list rewrite builds on the same lookup to find
 * the mount its paths go below.
 */
#include "platform/volume/disk_images.h"

#include <cerrno>
#include <filesystem>

#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"
#include "platform/volume/record.h"
#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"

namespace platform::volume {
namespace {

using namespace detail;
namespace fs = std::filesystem;

// The record's mark of an image: {"SignatureVerified": Bool}.
constexpr const char *kDiskImageMark = "DiskImage";

// A device path in one form for comparing: normal, no trailing slash, the
// short names of the "/private" folders.
std::string comparable(const std::string &devicePath) {
    // Normalising keeps one trailing slash, which the loop then drops, except for "/" itself. The
    // work is on the text alone; links are not resolved.
    std::string p = fs::path(devicePath).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return paths::withoutPrivatePrefix(p);
}

// Both paths must already be in comparable form. The slash check keeps "/mnt/ab" out of "/mnt/a"
// while "/mnt/a/b" is inside it; "/" needs its own case because its slash is the prefix itself.
bool within(const std::string &path, const std::string &folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
}

// None for an entry without the mark, which is how plain volumes are told apart. A missing or
// non-boolean signature value reads as unverified.
std::optional<DiskImage> imageOf(const std::string &mount, const Value &entry) {
    const Value *mark = entry.get(kDiskImageMark);
    const Value *device = entry.get(kDevice);
    if (!mark || !mark->isDictionary() || !device || !device->isString()) return std::nullopt;
    const Value *verified = mark->get(kSignatureVerifiedKey);
    return DiskImage{device->stringValue(), mount, verified && verified->isBool() && verified->boolValue()};
}

}  // namespace

int mountDiskImage(const std::string &deviceName, const std::string &mountPath, bool signatureVerified) {
    if (int r = mountVolume(deviceName, mountPath, "hfs")) return r;
    std::string mount;
    {
        RecordLock lock;
        Value::Dictionary record = loadRecordLocked();
        // Finds the entry by device and takes the mount path from its key, so the log and the
        // notice carry the recorded spelling and not the caller's.
        for (auto &[path, entry] : record) {
            const Value *device = entry.get(kDevice);
            if (!device || device->stringValue() != deviceName || !entry.isDictionary()) continue;
            entry.set(kDiskImageMark, Value(Value::Dictionary{{kSignatureVerifiedKey, Value(signatureVerified)}}));
            mount = path;
        }
        // Without its mark the entry would pass for a plain volume, so when the write fails the
        // entry is taken out and the record written again before EIO is returned.
        if (mount.empty() || !writeRecord(record)) {
            if (!mount.empty()) record.erase(mount);
            writeRecord(record);
            return EIO;
        }
    }
    logger().info("attached the disk image %s at %s%s", deviceName, mount, signatureVerified ? "" : " (unverified)");
    // Posted after the lock is released. The image is attached by now, so a failed post is logged
    // and the result stays 0.
    Error error;
    if (!notify::DistributedCenter::defaultCenter().postWithObject(
            kDiskImageMountedNotification, std::string(kDiskImageMountedSender),
            Value(Value::Dictionary{{kDiskImageMountPathKey, Value(mount)}}), &error))
        logger().error("cannot announce the disk image at %s: %@", mount, error);
    return 0;
}

std::vector<DiskImage> copyDiskImages() {
    std::vector<DiskImage> images;
    for (const auto &[mount, entry] : loadRecord())
        if (auto image = imageOf(mount, entry)) images.push_back(std::move(*image));
    return images;
}

std::optional<DiskImage> diskImageAtMountPath(const std::string &mountPath) {
    const std::string wanted = comparable(mountPath);
    for (DiskImage &image : copyDiskImages())
        if (comparable(image.mountPath) == wanted) return std::move(image);
    return std::nullopt;
}

std::optional<DiskImage> diskImageOfPath(const std::string &devicePath) {
    // A ".." is refused before comparable can fold it away, since "/mnt/img/../x" would turn into
    // "/mnt/x" by text alone.
    if (devicePath.empty() || devicePath.front() != '/') return std::nullopt;
    for (const auto &part : fs::path(devicePath))
        if (part == "..") return std::nullopt;
    const std::string path = comparable(devicePath);
    std::optional<DiskImage> best;
    for (DiskImage &image : copyDiskImages()) {
        const std::string mount = comparable(image.mountPath);
        // The deepest mount wins: with images at "/mnt/a" and "/mnt/a/b", the path "/mnt/a/b/c"
        // lies within both, and the second is taken for its 8 characters against 6.
        if (within(path, mount) && (!best || mount.size() > comparable(best->mountPath).size()))
            best = std::move(image);
    }
    return best;
}

Value copyStorageDevices() {
    Value::Array devices;
    for (const auto &[mount, entry] : loadRecord()) {
        const Value *device = entry.get(kDevice);
        // An entry without a device string is left out of the list.
        if (!device || !device->isString()) continue;
        Value d = Value::dictionary();
        d.set(kMountPathKey, Value(mount));
        d.set(kDeviceNodeKey, *device);
        if (auto image = imageOf(mount, entry)) {
            d.set(kDeviceTypeKey, Value(kDeviceTypeDiskImage));
            d.set(kSignatureVerifiedKey, Value(image->signatureVerified));
        } else {
            d.set(kDeviceTypeKey, Value(kDeviceTypeVolume));
        }
        devices.push_back(std::move(d));
    }
    return Value(std::move(devices));
}

std::optional<Value> copyFixedPlistForImage(const std::string &devicePath, const Value &plist) {
    if (!plist.isDictionary()) return std::nullopt;
    // The path serves to find the image; the list's contents come from the caller.
    auto image = diskImageOfPath(devicePath);
    if (!image) return std::nullopt;
    const std::string mount = comparable(image->mountPath);
    // Taken as the image's own absolute path first, so no ".." leads
    // above its mount to a program of the device's.
    auto onImage = [&](const std::string &path) {
        // With the mount "/mnt/img", "/../../bin/x" first becomes "/bin/x" and then
        // "/mnt/img/bin/x". For a mount at "/" the prefix is dropped, as it would double the
        // slash.
        const std::string plain = fs::path(path).lexically_normal().string();
        return mount == "/" ? plain : mount + plain;
    };
    // Changes go into a copy, so relative paths and other keys come through as they were.
    Value fixed = plist;
    if (const Value *program = plist.get("Program"); program && program->isString() &&
                                                     program->stringValue().rfind('/', 0) == 0)
        fixed.set("Program", Value(onImage(program->stringValue())));
    if (const Value *args = plist.get("ProgramArguments"); args && args->asArray() && !args->asArray()->empty()) {
        // The first argument alone is rewritten; later ones stay as written even when they look
        // like paths.
        Value::Array list = *args->asArray();
        if (list[0].isString() && list[0].stringValue().rfind('/', 0) == 0)
            list[0] = Value(onImage(list[0].stringValue()));
        fixed.set("ProgramArguments", Value(std::move(list)));
    }
    return fixed;
}

}  // namespace platform::volume
