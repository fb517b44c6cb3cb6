// Archives of the settings service: made, read back only as allowed classes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion/settings/tss_keyed_archiver_util.h"
#include "platform/archive/error_object.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace platform;
using runtime::QFString;

namespace {

TEST(TSSKeyedArchiverUtil, ErrorRoundTripsAndOtherClassesAreRefused) {
    auto error = std::make_shared<archive::QFError>(Error::make("com.example.usage", 7, "purge failed"));
    auto data = TSSKeyedArchiverUtil::archiveObject(error);
    ASSERT_TRUE(data);
    auto back = runtime::cast<archive::QFError>(
        TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({archive::QFError::runtimeClass()}, data));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error().domain(), "com.example.usage");
    EXPECT_EQ(back->error().code(), 7);

    log::MemorySink sink;
    EXPECT_FALSE(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({QFString::runtimeClass()}, data));
    EXPECT_TRUE(sink.contains("Caught exception"));
    EXPECT_FALSE(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({QFString::runtimeClass()}, std::nullopt));
    EXPECT_FALSE(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({QFString::runtimeClass()}, Bytes{1, 2, 3}));
    EXPECT_FALSE(TSSKeyedArchiverUtil::archiveObject(nullptr));
}

TEST(TSSKeyedArchiverUtil, FileRoundTrip) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/archive";
    Error error;
    // The temporary is made new under a name drawn at random (O_EXCL: nothing
    // planted can be under it), so a link can only wait under the file's own
    // name, which the write renames over, or under a temporary's name for
    // the sweep to find: neither is followed nor written through.
    const std::string victim = root.path() + "/victim";
    { std::ofstream(victim) << "keep"; }
    std::filesystem::create_symlink(victim, path);
    const std::string planted = root.path() + "/.archive.Ab12Cd";
    std::filesystem::create_symlink(victim, planted);
    corvel::testing::ageEntries(root.path());
    ASSERT_TRUE(TSSKeyedArchiverUtil::archiveObjectToFileOptionsError(std::make_shared<QFString>("x"), path, true, &error));
    EXPECT_EQ(corvel::testing::readFile(victim), "keep");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(corvel::testing::entryNames(root.path()),
              (std::vector<std::string>{".archive.Ab12Cd", "archive", "victim"}));
    auto back = runtime::cast<QFString>(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithFile({QFString::runtimeClass()}, path));
    ASSERT_TRUE(back);
    EXPECT_FALSE(TSSKeyedArchiverUtil::archiveObjectToFileOptionsError(nullptr, path, true, &error));
    EXPECT_FALSE(TSSKeyedArchiverUtil::archiveObjectToFileOptionsError(std::make_shared<QFString>("x"),
                                                                       root.path() + "/no/such/folder/a", false, &error));
    EXPECT_FALSE(TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithFile({QFString::runtimeClass()}, root.path() + "/absent"));
}

}  // namespace
