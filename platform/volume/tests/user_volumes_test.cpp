// User volumes: made in the container with their own device names, checked,
// mounted onto a folder (the record is the mount table), unmounted,
// deleted, and sized by what is written below their mount.

#include "platform/volume/user_volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "tests/support/test_support.h"

namespace {

namespace volume = platform::volume;

TEST(UserVolumes, EachVolumeGetsTheNextDeviceOfTheContainerAndANameOnlyOnce) {
    corvel::testing::TempRoot root;
    volume::UserVolume a, b;
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "alice", 1 << 20, &a), 0);
    ASSERT_EQ(volume::createUserVolume("/dev/disk0s1/", "bob", 2 << 20, &b), 0);
    EXPECT_EQ(a.bsdName, "disk0s1s3");
    EXPECT_EQ(b.bsdName, "disk0s1s4");
    EXPECT_NE(a.uuid, b.uuid);
    EXPECT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "alice", 1 << 20), EEXIST);
    EXPECT_EQ(volume::createUserVolume("/dev/disk1", "carol", 1 << 20), ENOENT);
    EXPECT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "", 1 << 20), EINVAL);
    EXPECT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "carol", 0), EINVAL);

    auto all = volume::copyUserVolumes();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "alice");
    EXPECT_EQ(all[1].sizeBytes, 2 << 20);
    auto found = volume::userVolumeWithDevice("/dev/disk0s1s4");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uuid, b.uuid);
    for (const char *bad : {"disk0s1s", "disk0s1s3/..", "../disk0s1s3", "disk1s1s3", "/dev/disk0s1sx"})
        EXPECT_FALSE(volume::userVolumeWithDevice(bad)) << bad;

    // A deleted volume's device is not given to the next one while a later
    // one lives, and the name is free again.
    ASSERT_EQ(volume::deleteUserVolume("disk0s1s3"), 0);
    EXPECT_EQ(volume::deleteUserVolume("disk0s1s3"), ENOENT);
    volume::UserVolume c;
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "alice", 1 << 20, &c), 0);
    EXPECT_EQ(c.bsdName, "disk0s1s5");
}

// A volume's folder is the store's: one numbered at the end of the range,
// or past it, leaves no number after it, and no volume is made under a
// device name that is none.
TEST(UserVolumes, AVolumeNumberedAtTheEndOfTheRangeLeavesNoNextOne) {
    for (const char *last : {"2147483647", "99999999999999999999"}) {
        SCOPED_TRACE(last);
        corvel::testing::TempRoot root;
        const std::string folder = platform::paths::resolve(std::string("/dev/disk0s1s") + last);
        ASSERT_TRUE(platform::paths::makeDirectories(folder));
        std::ofstream(folder + "/volume.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Name</key><string>last</string>"
               "<key>UUID</key><string>6F9619FF-8B86-D011-B42D-00C04FC964FF</string>"
               "<key>Size</key><integer>4096</integer></dict></plist>";
        ASSERT_EQ(volume::copyUserVolumes().size(), 1u);
        volume::UserVolume made;
        EXPECT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "next", 1 << 20, &made), ENOSPC)
            << made.bsdName;
        EXPECT_EQ(volume::copyUserVolumes().size(), 1u);
    }
}

TEST(UserVolumes, ANewVolumeNeverTakesTheDeviceOfAFormattedContainerVolume) {
    corvel::testing::TempRoot root;
    std::string formatted;
    ASSERT_EQ(volume::formatContainerVolume(volume::kUserVolumeContainer, "Scratch", &formatted), 0);
    ASSERT_EQ(formatted, "disk0s1s3");
    volume::UserVolume v;
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "alice", 1 << 20, &v), 0);
    EXPECT_EQ(v.bsdName, "disk0s1s4");
}

TEST(UserVolumes, AMountIsRecordedOnceAndKeepsItsVolumeUntilUnmounted) {
    corvel::testing::TempRoot root;
    volume::UserVolume v;
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "home", 1 << 20, &v), 0);
    ASSERT_TRUE(platform::paths::makeDirectories(root.resolve("/var/Users/u1")));
    EXPECT_EQ(volume::mountUserVolume("disk0s1s9", "/private/var/Users/u1"), ENOENT);
    // Nothing is mounted above the root or at a path that is not a device path.
    for (const char *bad : {"/var/Users/../../..", "/var/..", "var/Users/u1", ""})
        EXPECT_EQ(volume::mountUserVolume("disk0s1s3", bad), EINVAL) << bad;
    ASSERT_EQ(volume::mountUserVolume("disk0s1s3", "/var/Users/u1/"), 0);
    EXPECT_EQ(volume::mountUserVolume("disk0s1s3", "/private/var/Users/u2"), EBUSY);
    EXPECT_EQ(volume::deleteUserVolume("/dev/disk0s1s3"), EBUSY);

    auto mounts = volume::copyMountedVolumes();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountPath, volume::kDataVolume);
    EXPECT_EQ(mounts[1].mountPath, "/private/var/Users/u1");
    EXPECT_EQ(mounts[1].deviceName, "/dev/disk0s1s3");
    EXPECT_EQ(mounts[1].uuid, v.uuid);
    auto of = volume::volumeOfPath(root.resolve("/var/Users/u1/Library"));
    ASSERT_TRUE(of);
    EXPECT_EQ(of->deviceName, "/dev/disk0s1s3");

    // A mount's figures are its volume's size less what lies below it.
    { std::ofstream(root.resolve("/var/Users/u1/file")) << std::string(10000, 'x'); }
    volume::VolumeStatistics st;
    ASSERT_EQ(volume::statfsPath("/private/var/Users/u1", &st), 0);
    EXPECT_EQ(st.blockSize, 4096u);
    EXPECT_EQ(st.totalBlocks, 256u);
    EXPECT_EQ(st.freeBlocks, 253u);

    EXPECT_EQ(volume::unmountVolume(volume::kDataVolume, 0), EBUSY);
    ASSERT_EQ(volume::unmountVolume("/private/var/Users/u1", volume::kForcedUnmount), 0);
    EXPECT_EQ(volume::unmountVolume("/private/var/Users/u1", 0), ENOENT);
    EXPECT_EQ(volume::copyMountedVolumes().size(), 1u);
    EXPECT_EQ(volume::deleteUserVolume("disk0s1s3"), 0);
}

TEST(UserVolumes, AQuickCheckFindsDamageThatARepairMendsOrNot) {
    corvel::testing::TempRoot root;
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "a", 1 << 20), 0);
    ASSERT_EQ(volume::createUserVolume(volume::kUserVolumeContainer, "b", 1 << 20), 0);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s3", false), 0);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s7", false), ENOENT);
    ASSERT_EQ(volume::markUserVolumeDamaged("disk0s1s3", true), 0);
    ASSERT_EQ(volume::markUserVolumeDamaged("disk0s1s4", false), 0);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s3", false), 1);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s3", true), 0);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s3", false), 0);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s4", true), 8);
    EXPECT_EQ(volume::checkUserVolume("disk0s1s4", false), 1);
}

// The redirect is written through a temporary of its own: nothing found
// beside it under a name of its choosing (a link to another file) is
// written through, and the redirect is a file that takes effect.
TEST(UserVolumes, TheRedirectIsWrittenWholeAndNeverThroughALinkBesideIt) {
    corvel::testing::TempRoot root;
    const std::string file = platform::paths::resolve(platform::paths::kUserDirectoryRedirectFile);
    ASSERT_TRUE(platform::paths::makeDirectories(file.substr(0, file.rfind('/'))));
    const std::string victim = root.path() + "/victim";
    std::ofstream(victim) << "kept";
    ASSERT_EQ(::symlink(victim.c_str(), (file + ".tmp").c_str()), 0);

    ASSERT_EQ(volume::setFilesystemRedirect("/private/var/", "/private/var/users/ana"), 0);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(platform::paths::userDirectoryRedirect(), "/private/var/users/ana");
    EXPECT_EQ(volume::setFilesystemRedirect("/private/var/", "/var/mobile"), EINVAL);
}

}  // namespace
