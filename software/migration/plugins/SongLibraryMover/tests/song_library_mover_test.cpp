// SongLibraryMover against a stand-in library (the music app's switch by the
// library's cloud revision, the estimate by database version) and against
// the media service in process on a fresh root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/medialib/media_library.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/SongLibraryMover/song_library_mover.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
using software::MLMMediaLibraryMigrator;
namespace fs = std::filesystem;
namespace prefs = platform::prefs;

// Stands in for the media service, with answers each test sets beforehand. Left alone, it is a
// valid library with no cloud revision and version 0.
class FakeLibrary : public software::SongLibrary {
  public:
    bool valid = true;
    int64_t revision = 0;
    // Version 0 and no version differ: 0 is a library that has none and is estimated at 1 second,
    // nullopt is a library that cannot be asked and gives 0.
    std::optional<uint64_t> version = 0;
    int cleared = 0;
    bool validateDatabase() override { return valid; }
    int64_t cloudDatabaseRevision() override { return revision; }
    std::optional<uint64_t> databaseVersion() override { return version; }
    // The count converts to true from the first call on, so one member serves both as the success
    // answer and as the number of calls.
    bool clearSharingCaches() override { return ++cleared; }
};

class SongLibraryMoverTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

// The switch goes only when the library has a cloud revision and the stored ID is not yet a number
// of at least 1. With revision 7, a stored 2 keeps both values; a missing ID, 0 or the text "2"
// ends as ID 1 with the switch removed.
TEST_F(SongLibraryMoverTest, TheMusicAppSwitchIsResetOnlyForACloudLibraryNotYetAtRevisionOne) {
    struct Case {
        const char *name;
        int64_t revision;
        Value storedID;  // null: none stored
        Value wantID;
        // Whether the show-cloud-media switch is still stored after the run.
        bool switchKept;
    } cases[] = {
        {"no cloud revision", 0, Value(), Value(), true},
        {"revision ID 2 stored", 7, Value(int64_t(2)), Value(int64_t(2)), true},
        {"no revision ID", 7, Value(), Value(int64_t(1)), false},
        {"revision ID 0", 7, Value(int64_t(0)), Value(int64_t(1)), false},
        {"revision ID not a number", 7, Value("2"), Value(int64_t(1)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before every case, so that a missing switch afterwards is the migrator's doing.
        ASSERT_TRUE(prefs::setValue(software::kMusicAppDomain, software::kShowCloudMediaKey, Value(true)));
        // The cases share one root, so an ID left by the case before has to be removed: "no
        // revision ID" runs right after a case that stored 2.
        if (c.storedID.isNull())
            prefs::removeValue(software::kMusicAppDomain, software::kShowCloudMediaRevisionKey);
        else
            ASSERT_TRUE(prefs::setValue(software::kMusicAppDomain, software::kShowCloudMediaRevisionKey, c.storedID));
        auto library = std::make_shared<FakeLibrary>();
        library->revision = c.revision;
        MLMMediaLibraryMigrator migrator(library);
        EXPECT_EQ(migrator.dataClassName(), "MediaLibrary");
        EXPECT_EQ(migrator.migrationProgress(), 0.0f);
        EXPECT_TRUE(migrator.performMigration());
        EXPECT_EQ(migrator.migrationProgress(), 1.0f);
        // The caches are cleared once in every case, including the one whose library has no cloud
        // revision.
        EXPECT_EQ(library->cleared, 1);
        EXPECT_EQ(prefs::copyValue(software::kMusicAppDomain, software::kShowCloudMediaRevisionKey), c.wantID);
        // A reset removes the key instead of storing false, hence the test for null.
        EXPECT_EQ(!prefs::copyValue(software::kMusicAppDomain, software::kShowCloudMediaKey).isNull(), c.switchKept);
    }
}

// A failed validation becomes the result of the run. A migrator given a null library also fails,
// and estimates 0 seconds instead of calling through the pointer.
TEST_F(SongLibraryMoverTest, AnswersTheValidationAndFailsWithoutALibrary) {
    auto library = std::make_shared<FakeLibrary>();
    library->valid = false;
    EXPECT_FALSE(MLMMediaLibraryMigrator(library).performMigration());
    MLMMediaLibraryMigrator none(nullptr);
    EXPECT_FALSE(none.performMigration());
    EXPECT_EQ(none.estimatedDuration(), 0.0f);
}

// 2000 versions behind gives 2000 / 200 = 10 seconds. Version 0 does not go through the division,
// which would give current / 200; it is a flat 1.
TEST_F(SongLibraryMoverTest, EstimatesTwoHundredVersionsASecond) {
    const uint64_t current = platform::medialib::kLibraryDatabaseVersion;
    const struct {
        std::optional<uint64_t> version;
        float seconds;
    } cases[] = {{current - 200, 1.0f}, {current, 0.0f}, {current - 2000, 10.0f}, {0, 1.0f}, {std::nullopt, 0.0f}};
    for (const auto &c : cases) {
        auto library = std::make_shared<FakeLibrary>();
        library->version = c.version;
        EXPECT_FLOAT_EQ(MLMMediaLibraryMigrator(library).estimatedDuration(), c.seconds)
            << (c.version ? std::to_string(*c.version) : "none");
    }
}

TEST_F(SongLibraryMoverTest, TheMediaServiceUpgradesAnOlderLibraryAndTheSharingCachesAreEmptied) {
    platform::medialib::testing::InProcessMediaService service(root_);
    ASSERT_TRUE(service.running());
    auto store = platform::medialib::Store::open();
    ASSERT_TRUE(store);
    // 400 versions behind, which the estimate below turns into 400 / 200 = 2 seconds.
    ASSERT_TRUE(store->setDatabaseVersion(platform::medialib::kLibraryDatabaseVersion - 400));
    // Any cloud revision other than 0 with no stored revision ID leads to the reset, seen below as
    // ID 1.
    ASSERT_TRUE(store->setDatabaseProperty(platform::medialib::kCloudDatabaseRevisionProperty, 3));
    const fs::path caches = platform::paths::resolve(platform::medialib::kSharingAccountCachesFolder);
    const fs::path outside = root_.path() + "/kept";
    fs::create_directories(caches / "artwork");
    std::ofstream(caches / "artwork" / "a.jpg") << "x";
    std::ofstream(outside) << "x";
    // A link out of the folder: clearing has to remove the link itself and leave its target, which
    // the last check looks for.
    fs::create_symlink(outside, caches / "link");

    MLMMediaLibraryMigrator migrator;
    EXPECT_FLOAT_EQ(migrator.estimatedDuration(), 2.0f);
    EXPECT_TRUE(migrator.performMigration());
    EXPECT_EQ(store->databaseVersion(), platform::medialib::kLibraryDatabaseVersion);
    // The same migrator asks the library again, so the estimate falls to 0 once the database is
    // current.
    EXPECT_EQ(migrator.estimatedDuration(), 0.0f);
    EXPECT_EQ(prefs::copyValue(software::kMusicAppDomain, software::kShowCloudMediaRevisionKey), Value(int64_t(1)));
    // Only the contents go; the caches folder itself has to remain.
    EXPECT_TRUE(fs::is_directory(caches));
    EXPECT_TRUE(fs::is_empty(caches));
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
