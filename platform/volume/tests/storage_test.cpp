// The storage stand-in: file-backed disks and their controls, the data
// volume's erase (never past its own folder), and the container's volumes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/paths.h"
#include "platform/volume/snapshots.h"
#include "platform/volume/storage.h"
#include "platform/volume/volume.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace vol = platform::volume;

// Creates the parent folders as needed and replaces any earlier contents. The stream is a
// temporary, so the text is flushed and the file closed before put returns.
void put(const std::string &p, const std::string &text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
}

class StorageTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so no test sees the record, mounts or
    // files under another one's root.
    corvel::testing::TempRoot root_;
};

// Goes through the raw node "/dev/rdisk1", which is the same file as "/dev/disk1". It is opened
// for writing because a hole cannot be punched through a read-only descriptor.
TEST_F(StorageTest, DisksAreFilesWithBlocksAndUnmapPunchesThemOut) {
    vol::copyStorageRecord();
    int fd = vol::openDevice("/dev/rdisk1", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t blockSize = 0;
    uint64_t blocks = 0;
    ASSERT_EQ(vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &blockSize), 0);
    ASSERT_EQ(vol::diskControl(fd, vol::DiskControl::kGetBlockCount, &blocks), 0);
    EXPECT_EQ(blockSize, 4096u);
    EXPECT_EQ(blocks, 2048u);
    char first = 0;
    ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
    // The cast matters where char is signed: the byte 0xA5 would otherwise compare as -91 instead
    // of 165.
    EXPECT_EQ(static_cast<unsigned char>(first), 0xA5);
    // The whole disk: 4096 * 2048 = 8388608 bytes.
    vol::DiskExtent all{0, uint64_t{blockSize} * blocks};
    ASSERT_EQ(vol::diskControl(fd, vol::DiskControl::kUnmap, &all), 0);
    // Still reads one byte, so the file kept its size; the punched range now reads as zeros.
    ASSERT_EQ(::pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, 0);
    ::close(fd);
    // A plain file answers as a file does, and unknown devices do not open.
    put(root_.path() + "/plain", "x");
    fd = ::open((root_.path() + "/plain").c_str(), O_RDONLY);
    // Cleared so that the ENOTTY checked below can come only from this call.
    errno = 0;
    EXPECT_EQ(vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &blockSize), -1);
    EXPECT_EQ(errno, ENOTTY);
    ::close(fd);
    // Neither a disk the record lacks nor a path that is no disk at all may be opened.
    EXPECT_EQ(vol::openDevice("/dev/disk9", O_RDONLY), -1);
    EXPECT_EQ(vol::openDevice("/etc/passwd", O_RDONLY), -1);
}

TEST_F(StorageTest, ErasingTheDataVolumeKeepsHardwareStateAndNeverFollowsALink) {
    // A sibling of the data root rather than a folder in it, so damage here would show that the
    // erase went through a link. It needs its own removal at the end.
    const std::string outside = root_.path() + "-outside";
    put(outside + "/precious", "mine");
    put(root_.resolve("/var/mobile/Library/notes"), "user data");
    // Lies in a kHardwareStateFolders entry, while "/var/db/other" beside it does not. The erase
    // therefore has to go into "/var/db" and choose, not keep or remove the folder whole.
    put(root_.resolve("/var/db/devreg/nvram.plist"), "firmware variables");
    put(root_.resolve("/var/db/other"), "gone");
    put(root_.resolve("/etc/corvel/kept"), "system volume");
    fs::create_symlink(outside, root_.resolve("/var/mobile/escape"));
    fs::create_symlink(outside + "/precious", root_.resolve("/var/link-to-file"));

    ASSERT_EQ(vol::eraseDataVolumeContents(), 0);
    // symlink_status looks at the entry itself; plain exists would follow a link and report a
    // leftover dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.resolve("/var/mobile"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.resolve("/var/link-to-file"))));
    EXPECT_FALSE(fs::exists(root_.resolve("/var/db/other")));
    EXPECT_TRUE(fs::exists(root_.resolve("/var/db/devreg/nvram.plist")));
    EXPECT_TRUE(fs::exists(root_.resolve("/etc/corvel/kept")));
    std::ifstream in(outside + "/precious");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
    fs::remove_all(outside);
}

// The steps build on each other: the volume has to be deleted before it can be formatted, and made
// again before it can be mounted and its key revoked.
TEST_F(StorageTest, TheDataVolumeIsDeletedFormattedRevokedAndMountedAgain) {
    put(root_.resolve("/var/mobile/notes"), "user data");
    auto status = vol::statfsMount("/private/var");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->typeName, "cvfs");
    EXPECT_EQ(status->mountedFrom, "/dev/disk0s1s2");
    EXPECT_EQ(status->flags, vol::kMountJournaled | vol::kMountContentProtected);

    // Formatting refuses a mounted volume, whereas the deletion that follows unmounts it first.
    EXPECT_EQ(vol::formatContainerVolume("/dev/disk0s1", "Data"), EBUSY);  // mounted
    ASSERT_EQ(vol::CVFSVolumeDelete("/dev/disk0s1s2"), 0);
    EXPECT_FALSE(vol::containerVolume("disk0s1s2"));
    EXPECT_FALSE(vol::statfsMount("/private/var"));
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/notes")));
    EXPECT_EQ(vol::CVFSVolumeDelete("disk0s1s2"), ENOENT);

    std::string made;
    EXPECT_EQ(vol::formatContainerVolume("/dev/disk9", "Data"), ENOENT);
    ASSERT_EQ(vol::formatContainerVolume("/dev/disk0s1", "Data", &made), 0);
    // The new volume gets the device name the deleted one had, and the mount below depends on
    // that.
    EXPECT_EQ(made, "disk0s1s2");
    ASSERT_EQ(vol::mountDataVolume("/dev/disk0s1s2", "/private/var"), 0);
    EXPECT_TRUE(vol::statfsMount("/private/var"));

    put(root_.resolve("/var/again"), "x");
    ASSERT_EQ(vol::revokeContainerKey("disk0s1"), 0);
    // Unlike a deletion, revoking leaves the volume in the container: its contents go and its
    // count rises from 0 to 1.
    EXPECT_EQ(vol::containerVolume("disk0s1s2")->revocations, 1u);
    EXPECT_FALSE(fs::exists(root_.resolve("/var/again")));
    EXPECT_EQ(vol::revokeContainerKey("disk7"), ENOENT);
}

TEST_F(StorageTest, DeletingTheDataVolumeFailsWhenItsContentsCannotBeErased) {
    vol::copyStorageRecord();
    ASSERT_TRUE(vol::statfsMount("/private/var"));
    // The data volume's folder is no folder: nothing below it can be erased.
    fs::remove_all(root_.resolve("/var"));
    // Puts a plain file where the data volume's folder belongs, so the deletion must report an
    // error instead of success. Which errno value it returns is left open.
    put(root_.resolve("/var"), "not a folder");
    EXPECT_NE(vol::CVFSVolumeDelete("disk0s1s2"), 0);
}

TEST_F(StorageTest, SnapshotsAndResizesOfAMountedVolume) {
    const std::string mnt = "/var/DiroziDurevivoDerazi/mnt1";
    std::vector<std::string> names;
    EXPECT_EQ(vol::listVolumeSnapshots(mnt, &names), ENOENT);  // nothing mounted there
    ASSERT_EQ(vol::mountVolume("/dev/disk0s1s1", mnt), 0);
    ASSERT_EQ(vol::listVolumeSnapshots(mnt, &names), 0);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(vol::createVolumeSnapshot(mnt, "a"), 0);
    // The "/private" spelling reaches the same mount, so "b" joins "a" in one list.
    ASSERT_EQ(vol::createVolumeSnapshot("/private" + mnt, "b"), 0);
    EXPECT_EQ(vol::createVolumeSnapshot(mnt, "a"), EEXIST);
    EXPECT_EQ(vol::revertVolumeToSnapshot(mnt, "b"), 0);
    EXPECT_EQ(vol::revertVolumeToSnapshot(mnt, "zz"), ENOENT);
    EXPECT_EQ(vol::deleteVolumeSnapshot(mnt, "a"), 0);
    EXPECT_EQ(vol::deleteVolumeSnapshot(mnt, "a"), ENOENT);
    ASSERT_EQ(vol::listVolumeSnapshots(mnt, &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"b"});
    // The revert to "b" is kept in the storage record under the volume's own entry, and the failed
    // revert to "zz" has not replaced it.
    EXPECT_EQ(*vol::copyStorageRecord()["Volumes"].get("disk0s1s1")->get("RevertedTo"), platform::Value("b"));

    EXPECT_EQ(vol::resizeFileSystem(mnt, 0), EINVAL);
    EXPECT_EQ(vol::resizeFileSystem("/nowhere", 4096), ENOENT);
    ASSERT_EQ(vol::resizeFileSystem(mnt, 8192), 0);
    // Just the accepted resize is recorded; the zero size and the path with no mount left no
    // entry.
    ASSERT_EQ(vol::copyFileSystemResizes().size(), 1u);
    EXPECT_EQ(vol::copyFileSystemResizes()[0].second, 8192u);
}

}  // namespace
