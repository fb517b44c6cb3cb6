#pragma once
// Disk images the storage service has attached, namespace platform::volume.
//
// An image is a volume of the record (volume.h) marked as one, with whether
// its signature was verified when it was attached. mountDiskImage posts
// kDiskImageMountedNotification on the default distributed centre, with
// kDiskImageMountedSender as its object and {kDiskImageMountPathKey: the
// mount path} as its user info, once the image is in the record.
//
// The storage service also copies a property list found on an image with
// its paths made to name the image's files (copyFixedPlistForImage): a
// "Program" and the first of "ProgramArguments" that are absolute are taken
// below the mount path of the image the list lies on.

#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::volume {

inline constexpr const char *kDiskImageMountedNotification = "com.ovrin.mobile.disk_image_mounted";
inline constexpr const char *kDiskImageMountedSender = "VolumeAttacher";
inline constexpr const char *kDiskImageMountPathKey = "DiskImageMountPath";

// The storage service's device list: one dictionary per mounted volume,
// "DeviceType" ("DiskImage" for an image, else "Volume"), "MountPath" (a
// device path), "DeviceNode" ("/dev/…") and, for an image,
// "SignatureVerified" (Bool).
inline constexpr const char *kDeviceTypeKey = "DeviceType";
inline constexpr const char *kDeviceTypeDiskImage = "DiskImage";
inline constexpr const char *kDeviceTypeVolume = "Volume";
inline constexpr const char *kMountPathKey = "MountPath";
inline constexpr const char *kDeviceNodeKey = "DeviceNode";
inline constexpr const char *kSignatureVerifiedKey = "SignatureVerified";

struct DiskImage {
    std::string deviceName;  // "/dev/…"
    std::string mountPath;   // a device path
    bool signatureVerified = false;
};

// Attaches an image at a device path: mountVolume's answers (0, EINVAL,
// EBUSY, EIO); the notification follows a 0.
int mountDiskImage(const std::string &deviceName, const std::string &mountPath, bool signatureVerified);
std::vector<DiskImage> copyDiskImages();
// The image mounted at a device path, or the one a device path lies on.
std::optional<DiskImage> diskImageAtMountPath(const std::string &mountPath);
std::optional<DiskImage> diskImageOfPath(const std::string &devicePath);
Value copyStorageDevices();

// The list at a device path on an image, its paths rewritten; empty when
// the file is not on an image or is no dictionary.
std::optional<Value> copyFixedPlistForImage(const std::string &devicePath, const Value &plist);

}  // namespace platform::volume
