// PhotoLibraryMover over a camera roll of the old layout under a test root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/devicefacts/device_facts.h"
#include "platform/medialib/photo_files.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/PhotoLibraryMover/photo_library_mover.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

namespace fs = std::filesystem;
namespace photos = platform::medialib;
using platform::Value;

// Missing parent folders are made first, because opening an ofstream does not create them.
// Existing content is replaced, and passing "" leaves an empty file, which the token test relies
// on.
void writeText(const std::string &path, const std::string &text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The folder helpers ask the code under test and the photo library for their paths at call time,
// so the tests hold no fixed locations. A fresh fixture, and with it a fresh root, is built per
// test.
class PhotoLibraryMoverTest : public ::testing::Test {
  protected:
    // The cached token state belongs to free functions, not to a mover, so it would outlive a test
    // and answer for a token file in an earlier root.
    void SetUp() override { PLInvalidateCachedMigrationPostProcessingTokenState(); }
    std::string dcim() { return PhotoLibraryMoverUpgradeshiftd::cameraFolder(); }
    std::string photoData() { return photos::photoDataDirectory(); }
    std::string media() { return photos::mediaDirectory(); }
    // The new place for a camera folder's thumbnails and previews: "100OVRIN" gives
    // Metadata/DCIM/100OVRIN below the photo data folder.
    std::string metadataOf(const std::string &folder) { return photoData() + "/Metadata/DCIM/" + folder; }

    corvel::testing::TempRoot root_;
};

TEST_F(PhotoLibraryMoverTest, CameraFolderNamesAreThreeDigitsFromOneHundredThenTheMakersWord) {
    // The refused names each miss the rule in their own way: 099 has three digits but lies below
    // 100, 1000 has a digit too many, OVRINX a letter too many, and the hyphen breaks the join
    // between number and word.
    const std::pair<const char *, bool> cases[] = {
        {"100OVRIN", true},   {"999IMPRT", true}, {"099OVRIN", false}, {"1000OVRIN", false},
        {"100OVRINX", false}, {"100ovrin", false}, {"OVRIN", false},   {"100", false},
        {"100-OVRIN", false},
    };
    // None of these folders is created here, so the answer has to come from the last part of the
    // path and not from the disk.
    for (const auto &[name, passes] : cases)
        EXPECT_EQ(PhotoLibraryMoverUpgradeshiftd::_isDCIMAssetsDirectory(photoData() + "/" + name), passes) << name;
}

TEST_F(PhotoLibraryMoverTest, FileGroupsAreSortedByWhatTheyStillHave) {
    // The device facts and the photo files below must be on disk before the mover is made, since
    // its constructor classifies the groups.
    fs::create_directories(fs::path(root_.resolve(platform::devicefacts::kFactsFile)).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(platform::devicefacts::kFactsFile),
                                                     Value(Value::Dictionary{{"slatrel", Value(true)}}),
                                                     platform::plist::Format::Xml));
    const std::string folder = dcim() + "/100OVRIN";
    writeText(folder + "/IMG_0001.JPG");
    // The distinct text lets the check after the run tell a moved thumbnail from a newly made one.
    writeText(folder + "/IMG_0001.THM", "thumb 1");  // a photo with its thumbnail where the old layout kept it
    writeText(folder + "/IMG_0002.THM");             // a stray: nothing but a thumbnail
    writeText(folder + "/IMG_0003.MOV");             // a video without preview: left alone
    writeText(folder + "/IMG_0004.BTH");             // obsolete files and no main file
    writeText(folder + "/IMG_0005.MOV");             // a video with its preview
    // The preview lies in the metadata folder and not beside the movie. It is what sets IMG_0005
    // apart from IMG_0003, which lands in neither list.
    writeText(metadataOf("100OVRIN") + "/IMG_0005.JPG");

    PhotoLibraryMoverUpgradeshiftd mover;
    // Groups and options are parallel vectors: the option bits at index i belong to the group at
    // index i, so the two must keep the same length and order.
    std::vector<std::pair<std::string, uint32_t>> migrate;
    for (size_t i = 0; i < mover._fileGroupsToMigrate().size(); ++i)
        migrate.emplace_back(mover._fileGroupsToMigrate()[i].stem(), mover._fileGroupProcessingOptions()[i]);
    // IMG_0001 counts as lacking its thumbnail although a THM file lies beside the photo, because
    // that is the old place. IMG_0004 adds 0x10 and 0x20 to the three missing-thumbnail bits,
    // giving 0x37; IMG_0005 comes to 0x0D.
    EXPECT_EQ(migrate, (std::vector<std::pair<std::string, uint32_t>>{
                           {"IMG_0001", 0x01 | 0x02 | 0x04},
                           {"IMG_0004", 0x01 | 0x02 | 0x04 | 0x10 | 0x20},
                           {"IMG_0005", 0x01 | 0x04 | 0x08},
                       }));
    ASSERT_EQ(mover._strayFileGroups().size(), 1u);
    EXPECT_EQ(mover._strayFileGroups()[0].stem(), "IMG_0002");
    // Built by hand because the mover lists this video neither for migration nor as a stray, so
    // there is no group of its own to ask.
    photos::PhotoFileGroup video(folder, "IMG_0003", metadataOf("100OVRIN"));
    EXPECT_TRUE(video.isWritePending());

    EXPECT_TRUE(mover._migrateCameraRollFiles());
    EXPECT_EQ(corvel::testing::readFile(metadataOf("100OVRIN") + "/IMG_0001.THM"), "thumb 1");
    EXPECT_FALSE(fs::exists(folder + "/IMG_0001.THM"));
    EXPECT_TRUE(fs::exists(folder + "/IMG_0001.JPG"));
    // Handling a group clears its pending mark, for migrated groups and strays alike; the skipped
    // video below is the contrast.
    EXPECT_FALSE(mover._fileGroupsToMigrate()[0].isWritePending());
    EXPECT_FALSE(fs::exists(folder + "/IMG_0002.THM")) << "the stray's files go";
    EXPECT_FALSE(mover._strayFileGroups()[0].isWritePending());
    EXPECT_FALSE(fs::exists(folder + "/IMG_0004.BTH"));
    EXPECT_TRUE(fs::exists(folder + "/IMG_0003.MOV"));
    EXPECT_TRUE(video.isWritePending()) << "an unclassified video keeps its mark";
}

TEST_F(PhotoLibraryMoverTest, ARunMovesTheMetadataAndASecondRunAnswersAtOnce) {
    // The camera's metadata folder and one DCF folder's.
    writeText(dcim() + "/.MISC/Info.plist");
    // The writeText call before this one is there for the folder it creates; its placeholder
    // content is replaced by a real property list here.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        dcim() + "/.MISC/Info.plist", Value(Value::Dictionary{{"Items", Value(Value::Array{Value("IMG_0001.JPG")})}}),
        platform::plist::Format::Xml));
    writeText(dcim() + "/.MISC/Incoming/a");
    writeText(dcim() + "/.MISC/Locations.db", "locations");
    writeText(dcim() + "/100OVRIN/.MISC/side.dat");
    // The file is written and removed again just to leave an empty metadata folder behind.
    writeText(dcim() + "/101OVRIN/.MISC/.keep");
    fs::remove(dcim() + "/101OVRIN/.MISC/.keep");
    // Old per-video metadata, two sharing the videos folder as parent.
    writeText(media() + "/Photos/Videos/A.MISC/meta", "a");
    writeText(media() + "/Photos/Videos/B.MISC/meta", "b");
    writeText(media() + "/Photos/Videos/sub/C.MISC/meta", "c");
    ASSERT_TRUE(platform::prefs::setValue("photovaultd", "DCFLastDirectoryNumber", Value(int64_t(104))));

    PhotoLibraryMoverUpgradeshiftd mover;
    EXPECT_TRUE(mover.performMigration());
    EXPECT_EQ(corvel::testing::readFile(photoData() + "/MISC/Locations.db"), "locations");
    // Incoming is left out of the move: it stays in the camera's folder, which is why that folder
    // still exists after the run.
    EXPECT_FALSE(fs::exists(photoData() + "/MISC/Incoming"));
    EXPECT_TRUE(fs::exists(dcim() + "/.MISC/Incoming/a"));
    EXPECT_FALSE(fs::exists(photoData() + "/MISC/Info.plist"));
    // The conversion carries the old "Items" array over as "Assets" and adds version 2. The old
    // Info.plist is gone from the new folder afterwards.
    EXPECT_EQ(platform::plist::readFile(photoData() + "/MISC/" + photos::kCameraRollListName),
              Value(Value::Dictionary{{"Version", Value(int64_t(2))},
                                      {"Assets", Value(Value::Array{Value("IMG_0001.JPG")})}}));
    EXPECT_FALSE(fs::exists(dcim() + "/100OVRIN/.MISC"));
    EXPECT_FALSE(fs::exists(dcim() + "/101OVRIN/.MISC")) << "an empty one is removed";
    // The path below the videos folder is kept, so sub/C.MISC arrives as Videos/sub/C.MISC in the
    // photo data folder.
    for (const char *moved : {"A.MISC", "B.MISC", "sub/C.MISC"})
        EXPECT_TRUE(fs::exists(photoData() + "/Videos/" + moved + "/meta")) << moved;
    EXPECT_TRUE(platform::prefs::copyValue("photovaultd", "DCFLastDirectoryNumber").isNull());
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.photovaultd", "DCFLastDirectoryNumber"), Value(int64_t(104)));
    // The order matters as well as the set: the library cleans up its model, repairs it, and is
    // then told that the migration is about to finish.
    EXPECT_EQ(photos::recordedMigrationCalls(), (std::vector<std::string>{"cleanupModel", "repairModel", "willFinish"}));

    // Once the camera's own metadata folder is gone the library counts as
    // migrated: a new DCF metadata folder is left to the library.
    EXPECT_TRUE(fs::exists(dcim() + "/.MISC")) << "the old folder itself stays";
    fs::remove_all(dcim() + "/.MISC");
    // The same kind of folder was moved out of 100OVRIN in the first run. Here it must stay,
    // because the camera's own .MISC, whose presence lets the metadata step go ahead, is gone.
    writeText(dcim() + "/102OVRIN/.MISC/late.dat");
    PhotoLibraryMoverUpgradeshiftd again;
    EXPECT_TRUE(again.performMigration());
    EXPECT_TRUE(fs::exists(dcim() + "/102OVRIN/.MISC/late.dat"));
}

TEST_F(PhotoLibraryMoverTest, AnInfoPlistAloneThatIsAlreadyThereIsNotMoved) {
    writeText(dcim() + "/.MISC/Info.plist", "camera's");
    writeText(photoData() + "/MISC/Info.plist", "library's");
    PhotoLibraryMoverUpgradeshiftd mover;
    // With nothing to move but an Info.plist whose place is taken, the step still reports success
    // and leaves the camera's copy alone.
    EXPECT_TRUE(mover._migrateMetadatFilesToPhotoData());
    EXPECT_EQ(corvel::testing::readFile(dcim() + "/.MISC/Info.plist"), "camera's");

    // With no camera folder at all the rest still runs.
    fs::remove_all(dcim());
    fs::create_directories(photoData() + "/100OVRIN");
    // One letter more than a camera folder name may have, so the removal of old thumbnail folders
    // must pass it by.
    fs::create_directories(photoData() + "/100OVRINX");
    ASSERT_TRUE(platform::prefs::setValue("photovaultd", "DCFLastDirectoryNumber", Value(int64_t(7))));
    PhotoLibraryMoverUpgradeshiftd bare;
    // A missing camera folder yields an empty list, not a failure.
    EXPECT_TRUE(bare._fileGroupsToMigrate().empty());
    EXPECT_TRUE(bare.performMigration());
    EXPECT_FALSE(fs::exists(photoData() + "/100OVRIN")) << "old large thumbnails go";
    EXPECT_TRUE(fs::exists(photoData() + "/100OVRINX"));
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.photovaultd", "DCFLastDirectoryNumber"), Value(int64_t(7)));
    // The first mover ran the metadata step alone, so these three calls come from the one full
    // run.
    EXPECT_EQ(photos::recordedMigrationCalls().size(), 3u);
}

TEST_F(PhotoLibraryMoverTest, AnOldCameraRollListWhoseConversionCannotBeWrittenIsKept) {
    writeText(dcim() + "/.MISC/Info.plist");
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        dcim() + "/.MISC/Info.plist", Value(Value::Dictionary{{"Items", Value(Value::Array{Value("IMG_0001.JPG")})}}),
        platform::plist::Format::Xml));
    const std::string oldList = photoData() + "/MISC/Info.plist";
    const std::string newList = photoData() + "/MISC/" + photos::kCameraRollListName;
    {
        // A full disk: the converted list cannot be written.
        corvel::testing::FileSizeLimit full(16);
        // Sixteen bytes are too few for a property list with this content, so the conversion
        // fails, while moving the old list into the photo data folder still works. The limit ends
        // with this block.
        PhotoLibraryMoverUpgradeshiftd mover;
        // The result is not looked at; what counts is which of the two lists is on disk
        // afterwards.
        mover._migrateMetadatFilesToPhotoData();
    }
    EXPECT_FALSE(fs::exists(newList));
    ASSERT_TRUE(fs::exists(oldList)) << "the only copy of the camera roll list is gone";

    // The camera's metadata folder stays, so the next run converts it.
    PhotoLibraryMoverUpgradeshiftd again;
    // The old list now waits in the photo data folder, so this run has to pick it up there. It may
    // be deleted once the new list has been written.
    EXPECT_TRUE(again._migrateMetadatFilesToPhotoData());
    EXPECT_FALSE(fs::exists(oldList));
    EXPECT_EQ(platform::plist::readFile(newList),
              Value(Value::Dictionary{{"Version", Value(int64_t(2))},
                                      {"Assets", Value(Value::Array{Value("IMG_0001.JPG")})}}));
}

TEST_F(PhotoLibraryMoverTest, AFolderNumberTheNewDomainCannotTakeStaysInTheOldOne) {
    ASSERT_TRUE(platform::prefs::setValue("photovaultd", "DCFLastDirectoryNumber", Value(int64_t(104))));
    // Something that is no preferences file holds the new domain's place.
    const std::string blocked = platform::prefs::pathForDomain("com.ovrin.photovaultd");
    // A directory with something in it cannot be replaced by a file, so saving the new domain
    // fails.
    fs::create_directories(blocked + "/held");
    PhotoLibraryMoverUpgradeshiftd mover;
    // The value must reach the new domain before it is removed from the old one; the other order
    // would lose the number here.
    mover._migratePhotovaultdPrefs();
    EXPECT_EQ(platform::prefs::copyValue("photovaultd", "DCFLastDirectoryNumber"), Value(int64_t(104)))
        << "the folder number is in neither domain";

    fs::remove_all(blocked);
    // The same object can try again, since a failed move leaves the old value as its source. The
    // method returns nothing, so both domains are read to see the outcome.
    mover._migratePhotovaultdPrefs();
    EXPECT_TRUE(platform::prefs::copyValue("photovaultd", "DCFLastDirectoryNumber").isNull());
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.photovaultd", "DCFLastDirectoryNumber"), Value(int64_t(104)));
}

TEST_F(PhotoLibraryMoverTest, TheTokenStaysValidThroughNineIncrements) {
    EXPECT_FALSE(PLIsMigrationPostProcessingTokenSet());
    // Being valid does not mean being set: a missing token counts 0, which is below 10. Code that
    // needs a token to exist must ask both questions.
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenValid()) << "no token counts 0";
    PLSetMigrationPostProcessingToken();
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenSet());
    // Setting starts the counter at 0, so these rounds reach 1 to 9, still below 10. The tenth
    // increment makes it 10 and ends the validity.
    for (int i = 0; i < 9; ++i) {
        PLIncrementMigrationPostProcessingToken();
        EXPECT_TRUE(PLIsMigrationPostProcessingTokenValid()) << i + 1;
    }
    PLIncrementMigrationPostProcessingToken();
    EXPECT_FALSE(PLIsMigrationPostProcessingTokenValid());
    EXPECT_EQ(platform::plist::readFile(tokenFullPath()), Value(int64_t(10)));
    PLRemoveMigrationPostProcessingToken();
    EXPECT_FALSE(PLIsMigrationPostProcessingTokenSet());
    // The absence is cached until a write or an invalidation.
    writeText(tokenFullPath(), "");
    EXPECT_FALSE(PLIsMigrationPostProcessingTokenSet());
    PLInvalidateCachedMigrationPostProcessingTokenState();
    // Presence depends on the file being there, not on its content, so an empty file counts as
    // set.
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenSet());
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenValid()) << "an empty token counts 0";
    EXPECT_EQ(PLMigrationPostProcessingTokenCounterFromBytes(platform::Bytes{'j', 'u', 'n', 'k'}), 0);
}

TEST_F(PhotoLibraryMoverTest, ATokenThatCannotBeWrittenAnewKeepsTheOneThere) {
    PLSetMigrationPostProcessingToken();
    PLIncrementMigrationPostProcessingToken();
    ASSERT_EQ(platform::plist::readFile(tokenFullPath()), Value(int64_t(1)));
    {
        // No descriptor can be opened while the increment writes.
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The system hands out the lowest free descriptor number, so every number below this one
        // is in use. Taking it as the limit blocks new descriptors but leaves open ones working:
        // with 0 to 2 open, lowest is 3 and no number under 3 is free.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        struct rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        PLIncrementMigrationPostProcessingToken();
        // The limit is lifted before the checks, which open files themselves.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    // Without this the next answer could come from the cache and say nothing about the file.
    PLInvalidateCachedMigrationPostProcessingTokenState();
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenSet());
    EXPECT_EQ(platform::plist::readFile(tokenFullPath()), Value(int64_t(1)));
    // Nothing of the attempt is left beside it.
    for (const auto &entry : fs::directory_iterator(fs::path(tokenFullPath()).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".PostMigration"), std::string::npos) << entry.path();
    // Counting goes on from the surviving 1, so the failed attempt was neither counted nor did it
    // reset the token.
    PLIncrementMigrationPostProcessingToken();
    EXPECT_EQ(platform::plist::readFile(tokenFullPath()), Value(int64_t(2)));
}

TEST_F(PhotoLibraryMoverTest, TheEstimateSetsTheTokenAfterAnOverTheAirRestartAndComesFromTheDatabase) {
    writeText(photos::photoDatabasePath(), std::string(photos::kMigrationBytesPerSecond * 2, 'd'));
    PhotoLibraryMoverUpgradeshiftd mover;
    EXPECT_EQ(mover.dataClassName(), "PhotoLibraryMover");
    EXPECT_EQ(mover.migrationProgress(), 0.0f);
    // The database holds two seconds' worth of bytes, and the estimate is one second above that
    // quotient.
    EXPECT_EQ(mover.estimatedDuration(), 3.0f);
    EXPECT_FALSE(PLIsMigrationPostProcessingTokenSet());
    // The earlier estimate found no marker and set no token. It must not use up the object's one
    // chance, so the same mover is asked again.
    writeText(platform::paths::resolve(photos::kOverTheAirRestoreMarker));
    (void)mover.estimatedDuration();
    EXPECT_TRUE(PLIsMigrationPostProcessingTokenSet());
    // Raising the counter to 1 makes a repeated set visible, as that would put it back to 0.
    PLIncrementMigrationPostProcessingToken();
    (void)mover.estimatedDuration();
    EXPECT_EQ(platform::plist::readFile(tokenFullPath()), Value(int64_t(1))) << "set once per object";
}

}  // namespace
}  // namespace software
