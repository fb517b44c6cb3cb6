// Emptying a folder a host can write: what is in it goes, links in it are
// removed and never followed, and the one path asked to be kept stays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/safe_file.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

namespace fs = std::filesystem;

struct EmptyDirectory : ::testing::Test {
    corvel::testing::TempRoot root;
    std::string tree = root.path() + "/staging";
    std::string outside = root.path() + "/outside";

    void SetUp() override {
        hostgate_set_log_to_disk(false);
        fs::create_directories(tree + "/nested/deeper");
        fs::create_directories(outside);
        std::ofstream(tree + "/top") << "x";
        std::ofstream(tree + "/nested/deeper/file") << "x";
        std::ofstream(outside + "/precious") << "x";
        fs::create_directory_symlink(outside, tree + "/nested/link-to-outside");
        fs::create_symlink(outside + "/precious", tree + "/link-to-file");
    }
    void TearDown() override { hostgate_set_log_to_disk(true); }
};

TEST_F(EmptyDirectory, RemovesWhatIsInsideAndNothingALinkPointsAt) {
    ASSERT_EQ(empty_directory(tree), 0);
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_TRUE(fs::is_empty(tree));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(EmptyDirectory, KeepsTheIgnoredPathAndCanTakeTheFolderItself) {
    ASSERT_EQ(empty_directory_ignoring_path(tree, false, tree + "/top"), 0);
    EXPECT_TRUE(fs::exists(tree + "/top"));
    EXPECT_FALSE(fs::exists(tree + "/nested"));

    fs::remove(tree + "/top");
    ASSERT_EQ(empty_directory_ignoring_path(tree, true, {}), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(EmptyDirectory, AFolderThatIsALinkIsLeftAloneAndAMissingOneIsEmpty) {
    const std::string alias = root.path() + "/alias";
    fs::create_directory_symlink(outside, alias);
    EXPECT_EQ(empty_directory(alias), -1);
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_EQ(empty_directory(root.path() + "/missing"), 0);
}

}  // namespace
}  // namespace sys
