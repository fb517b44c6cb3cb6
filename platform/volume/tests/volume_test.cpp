// The volume record: the data volume written on first use, paths found on
// their volume by the longest mount, and the cookie payload.

#include "platform/volume/volume.h"
#include "platform/volume/user_volumes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace volume = platform::volume;

// Starts from a fresh temporary root, so the first lookup has to write the record. The second
// lookup must return the same UUID, which shows that it was stored and not drawn again.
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
    // The match goes by whole path components: "/variant" begins with the text "/var" but does not
    // lie below it.
    EXPECT_FALSE(volume::volumeOfPath(root.resolve("/variant")));
    // Unlike volumeOfPath, volumeAtMountPath wants the mount point itself, so a folder below the
    // mount is no match.
    EXPECT_FALSE(volume::volumeAtMountPath("/private/var/mobile"));

    // A record that does not parse is moved aside, never overwritten unseen.
    const std::string path = root.resolve(volume::kVolumeRecordFile);
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // before the next lookup. Opening it also truncates the old record, and the old UUID goes with
    // it, hence the different one expected below.
    std::ofstream(path) << "not a property list";
    auto fresh = volume::volumeAtMountPath("/private/var");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->uuid, first->uuid);
    EXPECT_EQ(corvel::testing::readFile(path + ".bad"), "not a property list");
}

// Writes the record by hand with one mount nested in the other. The two have opposite
// DataProtection values, so picking the wrong mount shows in the flag as well as in the device
// name.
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
    // Written before the first lookup, so the volume functions find these two mounts instead of
    // starting a record with the data volume alone.
    ASSERT_TRUE(plist::writeFileAtomically(root.resolve(volume::kVolumeRecordFile), Value(record), plist::Format::Xml));

    // The path lies below both "/private/var" and "/private/var/mobile"; the longer mount must
    // win.
    auto inner = volume::volumeOfPath(root.resolve("/var/mobile/Library"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->deviceName, "/dev/disk1s1");
    EXPECT_FALSE(inner->dataProtection);

    Bytes payload;
    // A known device without a payload and an unknown device give different codes, so a caller can
    // tell a missing cookie from a missing volume.
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk0s1s2", &payload), volume::kVolumeNoPayload);
    EXPECT_EQ(volume::copyVolumePayload("/dev/nothing", &payload), volume::kVolumeNotFound);
    const Bytes cookie{1, 2, 3, 4};
    EXPECT_EQ(volume::setVolumePayload("/dev/disk0s1s2", cookie), 0);
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk0s1s2", &payload), 0);
    EXPECT_EQ(payload, cookie);
    // The payload belongs to one device: setting it on disk0s1s2 leaves disk1s1 without one.
    EXPECT_EQ(volume::copyVolumePayload("/dev/disk1s1", &payload), volume::kVolumeNoPayload);
    EXPECT_EQ(volume::setVolumePayload("/dev/disk0s1s2", Bytes(volume::kMaxPayloadSize + 1)), EINVAL);
}

}  // namespace

TEST(Volume, TheFileSystemTypeIsRecordedAndDirectoryStatisticsAreKeptOnFoldersOnly) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(volume::volumeAtMountPath("/private/var")->fileSystemType, volume::kFileSystemOVFS);
    // Set with a trailing slash and read back without it: both spellings must reach the same
    // entry.
    ASSERT_EQ(volume::setFileSystemType("/private/var/", volume::kFileSystemOLFS), 0);
    EXPECT_EQ(volume::volumeAtMountPath("/private/var")->fileSystemType, volume::kFileSystemOLFS);
    EXPECT_EQ(volume::setFileSystemType("/private/var/nowhere", "olfs"), volume::kVolumeNotFound);

    const std::string folder = root.resolve("/var/Users/one");
    ASSERT_TRUE(paths::makeDirectories(folder));
    EXPECT_FALSE(volume::maintainsDirectoryStatistics(folder));
    ASSERT_EQ(volume::setMaintainDirectoryStatistics(folder, true), 0);
    EXPECT_TRUE(volume::maintainsDirectoryStatistics(folder));
    std::ofstream(folder + "/file") << "x";
    // The flag belongs to folders, so an existing file and a missing path are refused with
    // different errors.
    EXPECT_EQ(volume::setMaintainDirectoryStatistics(folder + "/file", true), ENOTDIR);
    EXPECT_EQ(volume::setMaintainDirectoryStatistics(folder + "/missing", true), ENOENT);
}

namespace {

using namespace platform;

TEST(MountTable, HostLinesParseWithEscapesAndMalformedLinesAreSkipped) {
    // Each line may carry any number of optional fields before the lone "-": one in the first
    // line, none in the second, two in the last. The parser therefore has to look for the dash and
    // cannot count columns. Of the six lines, the one without a dash, the one with nothing after
    // it and the blank one drop out, which leaves three. "\\040" and "\\134" are octal escapes for
    // a space and a backslash.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:26 / /mnt/with\\040space rw - tmpfs tmp\\134fs rw,size=10k\n"
        "31 22 0:27 / /no/dash rw tmpfs none rw\n"
        "32 22 0:28 / /short rw -\n"
        "\n"
        "33 22 0:29 / /last rw master:2 unbindable - proc proc rw";
    const auto entries = volume::parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].mountedFrom, "/dev/sda1");
    EXPECT_EQ(entries[0].fileSystemType, "ext4");
    EXPECT_FALSE(entries[0].simulated);
    EXPECT_EQ(entries[1].mountPoint, "/mnt/with space");
    EXPECT_EQ(entries[1].mountedFrom, "tmp\\fs");
    EXPECT_EQ(entries[2].mountPoint, "/last");
    EXPECT_EQ(entries[2].fileSystemType, "proc");
    // A trailing backslash or a short escape stays as written.
    EXPECT_EQ(volume::parseMountInfo("1 2 0:1 / /a\\04 rw - t s\\")[0].mountPoint, "/a\\04");
    EXPECT_EQ(volume::parseMountInfo("1 2 0:1 / /a rw - t s\\")[0].mountedFrom, "s\\");
}

// The first part of the table comes from the machine running the test, so only its "/" is checked.
// The fresh root records nothing but the data volume, which makes that the last entry.
TEST(MountTable, TheHostsMountsComeFirstThenTheDevicesOwn) {
    corvel::testing::TempRoot root;
    std::vector<volume::MountEntry> table;
    ASSERT_EQ(volume::copyMountTable(&table), 0);
    ASSERT_FALSE(table.empty());
    EXPECT_FALSE(table.front().simulated);
    EXPECT_TRUE(table.back().simulated);
    EXPECT_EQ(table.back().mountPoint, volume::kDataVolume);
    EXPECT_EQ(table.back().mountedFrom, volume::kDataVolumeDevice);
    EXPECT_EQ(table.back().fileSystemType, volume::kFileSystemOVFS);
    // The host's root is there.
    bool hostRoot = false;
    for (const auto &e : table) hostRoot = hostRoot || (!e.simulated && e.mountPoint == "/");
    EXPECT_TRUE(hostRoot);
}

TEST(MountTable, MountAndUnmountASimulatedVolume) {
    corvel::testing::TempRoot root;
    struct Case {
        const char *device;
        const char *mountPath;
        int expected;
    } cases[] = {
        {"disk2s1", "/Developer", EINVAL},
        {"/dev/", "/Developer", EINVAL},
        {"/dev/disk2s1", "Developer", EINVAL},
        {"/dev/disk2s1", "/Developer/../private/var/x", EINVAL},
        {"/dev/disk0s1s2", "/Developer", EBUSY},   // the data volume's device
        {"/dev/disk2s1", "/private/var/", EBUSY},  // the data volume's place
        {"/dev/disk2s1", "/var", EBUSY},           // the same place
        {"/dev/disk2s1", "/Developer/", 0},
        {"/dev/disk3s1", "/Developer", EBUSY},
    };
    // The cases share one root and run in order: "/Developer/" is mounted by the last but one, and
    // that is what makes "/Developer" busy for disk3s1.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " at " + c.mountPath);
        EXPECT_EQ(volume::mountVolume(c.device, c.mountPath, "hfs"), c.expected);
    }

    std::vector<volume::MountEntry> table;
    ASSERT_EQ(volume::copyMountTable(&table), 0);
    // Exactly one entry shows that the refused attempts with disk2s1 left nothing in the record.
    int found = 0;
    for (const auto &e : table) {
        if (e.mountedFrom != "/dev/disk2s1") continue;
        ++found;
        EXPECT_TRUE(e.simulated);
        EXPECT_EQ(e.mountPoint, "/Developer");
        EXPECT_EQ(e.fileSystemType, "hfs");
    }
    EXPECT_EQ(found, 1);
    auto onIt = volume::volumeOfPath(root.resolve("/Developer/Applications"));
    ASSERT_TRUE(onIt);
    EXPECT_EQ(onIt->deviceName, "/dev/disk2s1");
    // A volume mounted through mountVolume has no data protection, whereas mountUserVolume records
    // it as on.
    EXPECT_FALSE(onIt->dataProtection);

    // Unmounting accepts the trailing slash too. The second call finds no entry, and the data
    // volume's own entry must survive the removal.
    EXPECT_EQ(volume::unmountVolume("/Developer/", 0), 0);
    EXPECT_EQ(volume::unmountVolume("/Developer", 0), ENOENT);
    EXPECT_FALSE(volume::volumeAtMountPath("/Developer"));
    EXPECT_TRUE(volume::volumeAtMountPath("/private/var"));
    // Its device may be mounted again; a mount on "/var/…" is one on "/private/var/…".
    EXPECT_EQ(volume::mountVolume("/dev/disk2s1", "/Developer"), 0);
    EXPECT_EQ(volume::mountVolume("/dev/disk4s1", "/var/debug_mount"), 0);
    EXPECT_TRUE(volume::volumeAtMountPath("/private/var/debug_mount"));
    // Mounted this time without a type, so the default applies and the earlier "hfs" is not
    // remembered.
    EXPECT_EQ(volume::volumeAtMountPath("/Developer")->fileSystemType, volume::kFileSystemOVFS);
}

}  // namespace
