#pragma once
// SongLibraryMover (principal class MLMMediaLibraryMigrator): after an
// upgrade, has the media service validate (and so upgrade) the music
// library's database, turns the music app's show-cloud-media switch back to
// its default when the library was in line with a cloud library, and clears
// the media-sharing account store's caches.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/migration/data_class_migrator.h"

namespace software {

// The plug-in's view of the media library, so that another can stand in.
class SongLibrary {
  public:
    virtual ~SongLibrary() = default;
    virtual bool validateDatabase() = 0;
    virtual int64_t cloudDatabaseRevision() = 0;
    // Nothing when the library cannot be asked.
    virtual std::optional<uint64_t> databaseVersion() = 0;
    virtual bool clearSharingCaches() = 0;
};

// The platform's library through the media service; none when the service
// cannot be reached.
std::shared_ptr<SongLibrary> makePlatformSongLibrary();

// The music app's preference domain and the keys the plug-in resets.
inline constexpr const char *kMusicAppDomain = "com.ovrin.mobilevemmo";
inline constexpr const char *kShowCloudMediaRevisionKey = "MusicShowCloudMediaEnabledSettingRevisionID";
inline constexpr const char *kShowCloudMediaKey = "MusicShowCloudMediaEnabledSetting";

class MLMMediaLibraryMigrator : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(MLMMediaLibraryMigrator, platform::migration::DataClassMigrator)

    MLMMediaLibraryMigrator();
    explicit MLMMediaLibraryMigrator(std::shared_ptr<SongLibrary> library) : library_(std::move(library)) {}

    std::string dataClassName() const override { return "MediaLibrary"; }
    bool performMigration() override;
    // (kLibraryDatabaseVersion − the library's version) / 200 seconds; 1
    // for a library of no version, 0 when it cannot be asked or is current.
    float estimatedDuration() const override;
    float migrationProgress() const override { return completed_ ? 1.0f : 0.0f; }

  private:
    std::shared_ptr<SongLibrary> library_;
    bool completed_ = false;
};

}  // namespace software
