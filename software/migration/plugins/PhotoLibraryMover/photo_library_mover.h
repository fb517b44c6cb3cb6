#pragma once
// PhotoLibraryMover: after an upgrade, brings the camera roll into the
// layout the photo library expects now. Every file group of the camera
// folder is classified when the plug-in is made; the run moves each
// group's thumbnail to its new place and deletes what is obsolete or
// orphaned, moves the camera's metadata folders into the photo data
// folder, converts the old camera-roll list, moves old per-video metadata,
// removes old large-thumbnail folders, moves one camera preference and lets
// the library clean up its database. After an over-the-air restart it sets
// the post-migration processing token.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/medialib/photo_files.h"
#include "platform/migration/data_class_migrator.h"

namespace software {

// Option bits of a file group.
enum : uint32_t {
    kPLGroupThumbnailMissing = 0x01,
    kPLGroupPrebakedThumbnailMissing = 0x02,
    kPLGroupTabletThumbnailsMissing = 0x04,
    kPLGroupHasVideoPreview = 0x08,
    kPLGroupHasObsoleteFiles = 0x10,
    kPLGroupMainFileMissing = 0x20,
};

inline constexpr uint32_t kPLSecondsNotComputed = 2147483647;
inline constexpr const char *PLPreviousMetadataSyncFilePath = "/var/mobile/Media/Photos/Sync/PhotoLibrary.plist.lastsynced";

class PhotoLibraryMoverUpgradeshiftd : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(PhotoLibraryMoverUpgradeshiftd, platform::migration::DataClassMigrator)

    PhotoLibraryMoverUpgradeshiftd();

    std::string dataClassName() const override { return "PhotoLibraryMover"; }
    float estimatedDuration() const override;
    float migrationProgress() const override { return migrationProgress_; }
    bool performMigration() override;

    void _generateMigrationFilegroupsAndOptions();
    const std::vector<platform::medialib::PhotoFileGroup> &_fileGroupsToMigrate();
    const std::vector<uint32_t> &_fileGroupProcessingOptions();
    const std::vector<platform::medialib::PhotoFileGroup> &_strayFileGroups();
    void _setOTARestoreTokenIfNeeded() const;
    void _migratePhotovaultdPrefs();
    bool _migrateCameraRollFiles();
    bool _migrateMetadatFilesToPhotoData();
    static bool _isDCIMAssetsDirectory(const std::string &url);
    void _removeOldLargeThubnails();

    // Folders of the migration (file-system paths).
    static std::string cameraFolderForClassification();
    static std::string cameraFolder();

  private:
    void computeSecondsToCleanupModel() const;

    std::optional<std::vector<platform::medialib::PhotoFileGroup>> fileGroupsToMigrate_;
    std::optional<std::vector<uint32_t>> fileGroupProcessingOptions_;
    std::optional<std::vector<platform::medialib::PhotoFileGroup>> strayFileGroups_;
    float migrationProgress_ = 0;
    mutable uint32_t secondsToCleanupModel_ = kPLSecondsNotComputed;
    mutable bool didSetOTARestoreToken_ = false;
};

// The post-migration processing token: an XML property list holding a
// counter, owned by the mobile user; valid while the counter is below 10.
std::string tokenFullPath();
void PLSetMigrationPostProcessingToken();
bool PLIsMigrationPostProcessingTokenSet();
bool PLIsMigrationPostProcessingTokenValid();
void PLIncrementMigrationPostProcessingToken();
void PLRemoveMigrationPostProcessingToken();
void PLInvalidateCachedMigrationPostProcessingTokenState();
// The counter of the token file's bytes: 0 for none, empty or unreadable.
int64_t PLMigrationPostProcessingTokenCounterFromBytes(const platform::Bytes &bytes);

}  // namespace software
