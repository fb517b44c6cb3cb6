// The volume record: the data volume written on first use, paths found on
// their volume by the longest mount, and the cookie payload.

#include "platform/volume/volume.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace volume = platform::volume;

TEST(Volume, TheDataVolumeIsWrittenOnFirstUseAndKeepsItsUUID) {
    corvel::testing::TempRoot root;
    auto first = volume::volumeAtMountPath("/private/var/");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mountPath, "/private/var");
    EXPECT_EQ(first->deviceName, volume::kDataVolumeDevice);
    EXPECT_TRUE(first->dataProtection);
    auto again = volume::volumeOfPath(root.resolve("/var/keybags/systembag.kb"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uuid, first->uuid);
    EXPECT_FALSE(volume::volumeOfPath(root.resolve("/variant")));
    EXPECT_FALSE(volume::volumeAtMountPath("/private/var/mobile"));

    // A record that does not parse is moved aside, never overwritten unseen.
    const std::string path = root.resolve(volume::kVolumeRecordFile);
    std::ofstream(path) << "not a property list";
    auto fresh = volume::volumeAtMountPath("/private/var");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->uuid, first->uuid);
    EXPECT_EQ(corvel::testing::readFile(path + ".bad"), "not a property list");
}

TEST(Volume, PayloadOfTheLongestMountAndItsAbsence) {
    corvel::testing::TempRoot root;
    Value::Dictionary record{
        {"/private/var", Value(Value::Dictionary{{"Device", Value("/dev/disk0s1s2")},
                                                 {"UUID", Value(Value::Uuid::random().string())},
                                                 {"DataProtection", Value(true)}})},
        {"/private/var/mobile", Value(Value::Dictionary{{"Device", Value("/dev/disk1s1")},
                                                        {"UUID", Value(Value::Uuid::random().string())},
                                                        {"DataProtection", Value(false)}})}};
    ASSERT_TRUE(paths::makeDirectories(root.resolve("/etc/corvel")));
    ASSERT_TRUE(plist::writeFileAtomically(root.resolve(volume::kVolumeRecordFile), Value(record), plist::Format::Xml));

    auto inner = volume::volumeOfPath(root.resolve("/var/mobile/Library"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->deviceName, "/dev/disk1s1");
    EXPECT_FALSE(inner->dataProtection);

    Bytes payload;
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk0s1s2", &payload), volume::kVolumeNoPayload);
    EXPECT_EQ(volume::copyVolumePayload("/dev/nothing", &payload), volume::kVolumeNotFound);
    const Bytes cookie{1, 2, 3, 4};
    EXPECT_EQ(volume::setVolumePayload("/dev/disk0s1s2", cookie), 0);
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk0s1s2", &payload), 0);
    EXPECT_EQ(payload, cookie);
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk1s1", &payload), volume::kVolumeNoPayload);
    EXPECT_EQ(volume::setVolumePayload("/dev/disk0s1s2", Bytes(volume::kMaxPayloadSize + 1)), EINVAL);
}

}  // namespace

TEST(Volume, TheFileSystemTypeIsRecordedAndDirectoryStatisticsAreKeptOnFoldersOnly) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(volume::volumeAtMountPath("/private/var")->fileSystemType, volume::kFileSystemOVFS);
    ASSERT_EQ(volume::setFileSystemType("/private/var/", volume::kFileSystemOLFS), 0);
    EXPECT_EQ(volume::volumeAtMountPath("/private/var")->fileSystemType, volume::kFileSystemOLFS);
    EXPECT_EQ(volume::setFileSystemType("/private/var/nowhere", "olfs"), volume::kVolumeNotFound);

    const std::string folder = root.resolve("/var/Users/one");
    ASSERT_TRUE(paths::makeDirectories(folder));
    EXPECT_FALSE(volume::maintainsDirectoryStatistics(folder));
    ASSERT_EQ(volume::setMaintainDirectoryStatistics(folder, true), 0);
    EXPECT_TRUE(volume::maintainsDirectoryStatistics(folder));
    std::ofstream(folder + "/file") << "x";
    EXPECT_EQ(volume::setMaintainDirectoryStatistics(folder + "/file", true), ENOTDIR);
    EXPECT_EQ(volume::setMaintainDirectoryStatistics(folder + "/missing", true), ENOENT);
}
