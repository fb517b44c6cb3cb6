/*
 * Migrates a device's media library: it has the database validated, resets a cloud display setting
 * where the library has a cloud revision, and clears the media-sharing caches. The migrator
 * reaches the library only through the SongLibrary interface, which an adapter here implements
 * over the platform's store. The library is opened once, at construction, and may be missing; both
 * the migration and the estimate check for that before using it.
 */
#include "software/migration/plugins/SongLibraryMover/song_library_mover.h"

#include "platform/log/log.h"
#include "platform/medialib/media_library.h"
#include "platform/prefs/prefs.h"

namespace software {

namespace {

// Allocated once and not freed, so logging still works while other static objects are being
// destroyed.
const platform::log::Handle &migrationLog() {
    static auto *h = new platform::log::Handle("com.ovrin.medialibrary", "Migration");
    return *h;
}

template <class... A>
void note(std::string_view fmt, const A &...args) {
    migrationLog().log(platform::log::Level::Default, fmt, args...);
}

class PlatformSongLibrary : public SongLibrary {
  public:
    // The store must not be null, as the methods use it unchecked; makePlatformSongLibrary tests
    // it first.
    explicit PlatformSongLibrary(std::unique_ptr<platform::medialib::Store> store) : store_(std::move(store)) {}
    bool validateDatabase() override { return store_->validateDatabase(); }
    int64_t cloudDatabaseRevision() override {
        return store_->databaseProperty(platform::medialib::kCloudDatabaseRevisionProperty);
    }
    std::optional<uint64_t> databaseVersion() override { return store_->databaseVersion(); }
    bool clearSharingCaches() override { return platform::medialib::clearSharingAccountStoreCaches(); }

  private:
    std::unique_ptr<platform::medialib::Store> store_;
};

}  // namespace

std::shared_ptr<SongLibrary> makePlatformSongLibrary() {
    auto store = platform::medialib::Store::open();
    if (!store) return nullptr;
    return std::make_shared<PlatformSongLibrary>(std::move(store));
}

MLMMediaLibraryMigrator::MLMMediaLibraryMigrator() : library_(makePlatformSongLibrary()) {
    if (!library_) migrationLog().error("[Migrator] !!! Exception while trying to open library. %s", "no media service");
}

bool MLMMediaLibraryMigrator::performMigration() {
    note("[Migrator] Validating media library %p", static_cast<const void *>(library_.get()));
    if (!library_) return false;
    // Kept for the return value: a failed validation does not stop the later steps, and a failed
    // cache clearing is only logged.
    const bool valid = library_->validateDatabase();
    if (library_->cloudDatabaseRevision() != 0) {
        note("[Migrator] The library comes from an older release with a cloud library: turning the show offline "
             "music switch off");
        const platform::Value stored = platform::prefs::copyValue(kMusicAppDomain, kShowCloudMediaRevisionKey);
        // A stored number of 1 or more means this was done before, so a switch set since then
        // stays. A missing value, another type or 0 leads to the reset.
        if (!(stored.isNumber() && stored.realValue() >= 1)) {
            platform::prefs::setValue(kMusicAppDomain, kShowCloudMediaRevisionKey, platform::Value(int64_t(1)));
            platform::prefs::removeValue(kMusicAppDomain, kShowCloudMediaKey);
            platform::prefs::synchronize(kMusicAppDomain);
        }
    }
    note("[Migrator] Clearing the media-sharing caches");
    if (!library_->clearSharingCaches()) migrationLog().error("[Migrator] Cannot clear every media-sharing cache");
    note("[Migrator] Migration successful");
    completed_ = true;
    return valid;
}

float MLMMediaLibraryMigrator::estimatedDuration() const {
    const auto version = library_ ? library_->databaseVersion() : std::nullopt;
    if (!version) {
        migrationLog().error("[Migrator] !!! Exception while trying to calculate duration. %s", "no answer");
        return 0;
    }
    if (*version == 0) return 1;
    // Also keeps the unsigned subtraction from wrapping for a database newer than this version.
    if (*version >= platform::medialib::kLibraryDatabaseVersion) return 0;
    // One unit per 200 versions behind: 500 versions give 2.5.
    return static_cast<float>(platform::medialib::kLibraryDatabaseVersion - *version) / 200.0f;
}

PLATFORM_RUNTIME_REGISTER(MLMMediaLibraryMigrator) {}

}  // namespace software
