#pragma once
// The photo library's files on disk, as its migration works on them: the
// media and photo data folders and the database path; the camera folder
// ("DCIM") with its DCF folders ("100OVRIN": three digits from 100, then
// five letters or digits) and their file groups; file utilities; the
// camera-roll list and its conversion; the over-the-air restart report; the
// migration estimate; and the library's clean-up calls, which are recorded.
//
// A file group is one photo or video of a DCF folder, its files named by
// one stem ("IMG_0001"):
//   DCF folder/stem.MOV          the video file (a video group)
//   DCF folder/stem.JPG          the full-size image (of a photo)
//   DCF folder/stem.THM          the thumbnail where the old layout kept it
//   DCF folder/stem.BTH, .PVW    obsolete side files of the old layout
//   metadata folder/stem.THM     the thumbnail file where it belongs now
//   metadata folder/stem.PBT     the prebaked thumbnail
//   metadata folder/stem.TBT     the prebaked tablet thumbnails file
//   metadata folder/stem.JPG     a video's preview
// where the metadata folder is photo data + "Metadata/DCIM/" + the DCF
// folder's name. A group's write-pending mark is the extended attribute
// kWritePendingAttributePrefix + stem on its DCF folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::medialib {

inline constexpr const char *kMediaFolder = "/var/mobile/Media";
inline constexpr const char *kWritePendingAttributePrefix = "user.com.ovrin.photos.write-pending.";
// Present while the device restarts after an over-the-air update.
inline constexpr const char *kOverTheAirRestoreMarker = "/var/mobile/Media/PhotoData/OTARestore.marker";
// ["cleanupModel" | "repairModel" | "willFinish", ...]: the library's
// data-migration calls in order.
inline constexpr const char *kMigrationCallsFile = "/var/mobile/Media/PhotoData/MigrationCalls.plist";
inline constexpr const char *kCameraRollListName = "CameraRoll.plist";
// Bytes of database the store's migration goes through per second.
inline constexpr uint64_t kMigrationBytesPerSecond = 4 << 20;

// File-system paths under the data root, no trailing "/".
std::string mediaDirectory();
std::string photoDataDirectory();
std::string photoDatabasePath();

class PhotoFileGroup {
  public:
    PhotoFileGroup(std::string folder, std::string stem, std::string metadataFolder);

    bool hasVideoFile() const;
    std::string pathForVideoFile() const;
    std::string pathForFullsizeImageFile() const;
    std::string pathForThumbnailFile() const;
    std::string pathForPrebakedThumbnail() const;
    std::string pathForPrebakedTabletThumbnailsFile() const;
    std::string pathForVideoPreviewFile() const;
    bool hasObsoleteFiles() const;
    std::string containingFolderPath() const { return folder_; }
    std::string thumbnailFileName() const { return stem_ + ".THM"; }
    const std::string &stem() const { return stem_; }

    bool createMetadataFolderIfNecessary() const;
    void deleteObsoleteFiles() const;
    // Every file of the group, in both folders.
    void deleteFiles() const;
    bool setWritePending(bool pending) const;
    bool isWritePending() const;

  private:
    std::string folder_, stem_, metadataFolder_;
};

class PhotoDCFFolder {
  public:
    explicit PhotoDCFFolder(std::string path);
    const std::string &path() const { return path_; }
    // Groups whose main file is gone are listed too from now on.
    void considerInvalidFileGroups() { considerInvalid_ = true; }
    // By stem, in name order.
    std::vector<PhotoFileGroup> fileGroups() const;

  private:
    std::string path_;
    bool considerInvalid_ = false;
};

class PhotoCameraFolder {
  public:
    explicit PhotoCameraFolder(std::string path) : path_(std::move(path)) {}
    // The DCF folders in name order.
    std::vector<PhotoDCFFolder> dcfFolders() const;

  private:
    std::string path_;
};

// "100OVRIN" and the like: a number from 100 to 999, then five letters or
// digits to the end.
bool isDCFFolderName(const std::string &name);

// File utilities.
bool createDirectory(const std::string &path, Error *error = nullptr);
bool changeFileOwnerToMobile(const std::string &path, Error *error = nullptr);

// The camera-roll list: the old list {"Items": [names]} as the current one
// {"Version": 2, "Assets": [names]}; none when the old one holds no array.
std::optional<Value> convertedCameraRollList(const Value &old);

bool isRestartingAfterOverTheAirMigration();
// The store's migration estimate in seconds, from the database's size.
uint32_t secondsToMigrateStoreAtPath(const std::string &databasePath);
void cleanupModelForDataMigration();
void repairPotentialModelCorruption();
void dataMigrationWillFinish();
std::vector<std::string> recordedMigrationCalls();

}  // namespace platform::medialib
