#pragma once
// The wrist's synced photo album (the locket) as the phone's photo sync
// leaves it on disk, and the sync's state, both shared by every process:
//
//   kLocketFolder/Locket.plist   {"Revision": n, "Photos": [{"UUID", "Width", "Height"}]}
//
// written whole and atomically by the sync (the phone simulator plays it),
// each write posted as kLocketChangedNotification. kSyncStatusNotification's
// state is 1 while a sync runs and 0 otherwise; it is posted at each change.
// A reader takes at most kMaxLocketPhotos photos and skips entries without
// a UUID; a file that does not parse reads as an empty locket.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::photos {

inline constexpr const char *kLocketFolder = "/var/mobile/Media/Locket";
inline constexpr const char *kLocketFileName = "Locket.plist";
inline constexpr const char *kLocketChangedNotification = "com.ovrin.photos.locket-changed";
inline constexpr const char *kSyncStatusNotification = "com.ovrin.photos.sync-status";
inline constexpr size_t kMaxLocketPhotos = 10000;
inline constexpr uint64_t kMaxLocketFileSize = 4 << 20;
inline constexpr int64_t kMaxPhotoDimension = 1 << 16;

struct LocketPhoto {
    std::string uuid;  // canonical upper-case form
    int64_t width = 0, height = 0;
    bool operator==(const LocketPhoto &) const = default;
};

struct LocketContents {
    uint64_t revision = 0;
    std::vector<LocketPhoto> photos;
};

// The file under the data root.
std::string locketFilePath();
// What is synced now; an absent or unreadable file is an empty locket.
LocketContents readLocket();

// The sync's side (the phone simulator): each call writes the file whole
// with the next revision, then posts the change. Photos with a UUID already
// in the locket replace it; a UUID that does not parse is refused.
bool addSyncedPhotos(const std::vector<LocketPhoto> &photos, Error *error = nullptr);
bool removeSyncedPhotos(const std::vector<std::string> &uuids, Error *error = nullptr);
bool removeAllSyncedPhotos(Error *error = nullptr);
bool setSyncInProgress(bool syncing, Error *error = nullptr);
// Whether a sync runs now (false when the broker cannot be asked).
bool isSyncInProgress();

}  // namespace platform::photos
