// Attached disk images: listed as the storage service's devices with their
// verification, found by the paths on them, and their property lists'
// programs taken below the image's mount.

#include "platform/volume/disk_images.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/volume/user_volumes.h"
#include "platform/volume/volume.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
namespace volume = platform::volume;

// Attaches two images, tries four attachments that must be refused, then checks the listing, the
// lookup by mount path and the detach. The later counts rely on the refused calls leaving no entry
// behind.
TEST(DiskImages, AttachedImagesAreListedAmongTheDevicesWithTheirVerification) {
    corvel::testing::TempRoot root;
    // The trailing slash is deliberate: the image must be found as "/Developer" below, and a
    // second attachment at "/Developer" must collide with it.
    ASSERT_EQ(volume::mountDiskImage("/dev/disk5", "/Developer/", true), 0);
    ASSERT_EQ(volume::mountDiskImage("/dev/disk6", "/private/var/run/debug", false), 0);
    // A device in use and a mount path in use each give EBUSY. A device name without "/dev/" and a
    // mount path containing ".." give EINVAL.
    EXPECT_EQ(volume::mountDiskImage("/dev/disk5", "/elsewhere", true), EBUSY);
    EXPECT_EQ(volume::mountDiskImage("/dev/disk7", "/Developer", true), EBUSY);
    EXPECT_EQ(volume::mountDiskImage("disk8", "/Other", true), EINVAL);
    EXPECT_EQ(volume::mountDiskImage("/dev/disk8", "/a/../b", true), EINVAL);

    auto images = volume::copyDiskImages();
    ASSERT_EQ(images.size(), 2u);
    auto dev = volume::diskImageAtMountPath("/Developer");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->deviceName, "/dev/disk5");
    EXPECT_TRUE(dev->signatureVerified);
    // Attached as "/private/var/run/debug" but looked up without "/private" and with a trailing
    // slash, so both spellings have to lead to the same image.
    auto debug = volume::diskImageAtMountPath("/var/run/debug/");
    ASSERT_TRUE(debug);
    EXPECT_FALSE(debug->signatureVerified);
    // The data volume is a device too, but no image.
    EXPECT_FALSE(volume::diskImageAtMountPath("/private/var"));

    Value devices = volume::copyStorageDevices();
    ASSERT_TRUE(devices.asArray());
    int imagesSeen = 0, volumesSeen = 0;
    for (const Value &d : *devices.asArray()) {
        const std::string type = d.get(volume::kDeviceTypeKey)->stringValue();
        // Image entries must also carry a mount path and a boolean verification result; any other
        // entry has to be of the volume type.
        if (type == volume::kDeviceTypeDiskImage) {
            ++imagesSeen;
            EXPECT_TRUE(d.get(volume::kMountPathKey)->isString());
            EXPECT_TRUE(d.get(volume::kSignatureVerifiedKey)->isBool());
        } else {
            EXPECT_EQ(type, volume::kDeviceTypeVolume);
            ++volumesSeen;
        }
    }
    EXPECT_EQ(imagesSeen, 2);
    // The one volume is the data volume, which is listed although nothing here attached it.
    EXPECT_EQ(volumesSeen, 1);

    // Detached, it is no longer listed.
    ASSERT_EQ(volume::unmountVolume("/Developer", 0), 0);
    EXPECT_FALSE(volume::diskImageAtMountPath("/Developer"));
    EXPECT_EQ(volume::copyDiskImages().size(), 1u);
}

// Checks how absolute program paths in a property list are moved below the mount of the image that
// holds the list, and when the list is not taken as an image's at all.
TEST(DiskImages, APropertyListOnAnImageNamesTheImagesPrograms) {
    corvel::testing::TempRoot root;
    ASSERT_EQ(volume::mountDiskImage("/dev/disk5", "/Developer", true), 0);
    // Mounted inside the first image, so a path below it matches two mounts and the choice between
    // them is put to the test.
    ASSERT_EQ(volume::mountDiskImage("/dev/disk6", "/Developer/Inner", true), 0);
    Value plist = Value::dictionary();
    plist.set("Label", Value("com.example.agent"));
    plist.set("Program", Value("/usr/libexec/agent"));
    // The second argument looks like an absolute path too, yet it must stay unchanged: just the
    // first element names a program.
    plist.set("ProgramArguments", Value(Value::Array{Value("/usr/libexec/agent"), Value("/not/a/program")}));

    struct Case {
        const char *where;
        const char *program;  // empty: not on an image
    } cases[] = {
        {"/Developer/Library/Hostgate/ServiceAgents/a.plist", "/Developer/usr/libexec/agent"},
        {"/Developer/Inner/x.plist", "/Developer/Inner/usr/libexec/agent"},  // the longest mount
        {"/DeveloperX/a.plist", ""},
        {"/Developer/../etc/a.plist", ""},
        {"relative/a.plist", ""},
    };
    // "/DeveloperX" shares the leading text of "/Developer" but is not below it,
    // "/Developer/../etc" leaves the mount once resolved, and a relative path lies on no mount.
    // All three must give no result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        auto fixed = volume::copyFixedPlistForImage(c.where, plist);
        if (!*c.program) {
            EXPECT_FALSE(fixed);
            continue;
        }
        ASSERT_TRUE(fixed);
        EXPECT_EQ(fixed->get("Program")->stringValue(), c.program);
        EXPECT_EQ(fixed->get("ProgramArguments")->asArray()->at(0).stringValue(), c.program);
        EXPECT_EQ(fixed->get("ProgramArguments")->asArray()->at(1).stringValue(), "/not/a/program");
        EXPECT_EQ(fixed->get("Label")->stringValue(), "com.example.agent");
    }

    // Relative programs and lists without any are left as they are; a list
    // that is no dictionary is refused.
    Value relative = Value::dictionary();
    relative.set("ProgramArguments", Value(Value::Array{Value("agent")}));
    auto fixed = volume::copyFixedPlistForImage("/Developer/a.plist", relative);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->get("ProgramArguments")->asArray()->at(0).stringValue(), "agent");
    // A missing Program key is not added, even though ProgramArguments is there.
    EXPECT_FALSE(fixed->get("Program"));
    EXPECT_FALSE(volume::copyFixedPlistForImage("/Developer/a.plist", Value("text")));

    // A program that climbs out of the image is still taken on the image.
    Value climbing = Value::dictionary();
    // A ".." at the root stays at the root, so this reduces to "/usr/sbin/tool" before the mount
    // is put in front. Likewise "/usr/../../../bin/sh" becomes "/bin/sh" and ends up as
    // "/Developer/bin/sh". Prefixing the mount before reducing would let the path climb out of it.
    climbing.set("Program", Value("/../../usr/bin/../sbin/tool"));
    climbing.set("ProgramArguments", Value(Value::Array{Value("/usr/../../../bin/sh"), Value("-c")}));
    fixed = volume::copyFixedPlistForImage("/Developer/a.plist", climbing);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->get("Program")->stringValue(), "/Developer/usr/sbin/tool");
    EXPECT_EQ(fixed->get("ProgramArguments")->asArray()->at(0).stringValue(), "/Developer/bin/sh");
    EXPECT_EQ(fixed->get("ProgramArguments")->asArray()->at(1).stringValue(), "-c");
}

}  // namespace
