#pragma once
// The photo library's figures: its size by kind and its count of photos
// and videos. The library's store is the property list at the device path
// kPhotoLibraryFile (under the data root):
//
//   {"Sizes": {"1": bytes, "2": bytes, "4": bytes, "8": bytes},
//    "Photos": count, "Videos": count}
//
// A missing file, kind or count has no figure. Tests and a person write it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace platform::medialib {

inline constexpr const char *kPhotoLibraryFile = "/var/mobile/Media/PhotoData/PhotoLibrary.plist";

// Kinds of the size query (a mask).
enum : uint64_t {
    kPhotoKindCameraRoll = 1,
    kPhotoKindPhotoStream = 2,
    kPhotoKindSharedStream = 4,
    kPhotoKindPhotoLibrary = 8,
};
// The size a kind without a usable figure reports (0 does too).
inline constexpr uint64_t kPhotoSizeUnknown = ~uint64_t{0};

// Calls back on the queue once for each kind of the mask, lowest first, with
// its size in bytes (kPhotoSizeUnknown when the library has none).
void requestLibrarySizes(const std::shared_ptr<dispatch::Queue> &queue, uint64_t kinds,
                         std::function<void(uint64_t kind, uint64_t size)> callback);
// Calls back once, on a queue of its own, with the photos and videos
// counted, or nothing when the library holds no count.
void requestPhotoAndVideoCount(std::function<void(std::optional<uint64_t> count)> callback);

}  // namespace platform::medialib
