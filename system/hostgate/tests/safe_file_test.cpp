// Emptying a folder a host can write: what is in it goes, links in it are
// removed and never followed, and the one path asked to be kept stays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/hostgate/hostgate_log.h"
#include "platform/value/plist.h"
#include "system/hostgate/safe_file.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

namespace fs = std::filesystem;

// Checks how a folder is emptied and how store_dict replaces a record. The fixture builds a
// staging tree with files, nested folders and two links, and beside it an outside folder the links
// point to; after emptying staging, the cases look whether outside/precious is still there. The
// StoreDict case uses no fixture: it stores one record three times, the second time with a writer
// that is killed, and compares the record and its folder after each step.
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
        // One link lies a level down and the other at the top, so both the descent into folders
        // and the pass over the top level meet one.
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
    // With true the folder goes as well, once nothing in it has to be kept.
    ASSERT_EQ(empty_directory_ignoring_path(tree, true, {}), 0);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(EmptyDirectory, AFolderThatIsALinkIsLeftAloneAndAMissingOneIsEmpty) {
    const std::string alias = root.path() + "/alias";
    fs::create_directory_symlink(outside, alias);
    // A link is an error, -1, and what is behind it stays untouched, while a missing folder gives
    // 0 because there is nothing to empty.
    EXPECT_EQ(empty_directory(alias), -1);
    EXPECT_TRUE(fs::exists(outside + "/precious"));
    EXPECT_EQ(empty_directory(root.path() + "/missing"), 0);
}

// A pair record's writer killed midway leaves its temporary, never half a
// record; the next store of the record takes the temporary away.
TEST(StoreDict, AKilledWritersTemporaryGoesWithTheNextStore) {
    corvel::testing::TempRoot root;
    hostgate_set_log_to_disk(false);
    const std::string record = root.path() + "/records/host.plist";
    fs::create_directories(root.path() + "/records");
    const platform::Value old(platform::Value::Dictionary{{"HostID", platform::Value("old")}});
    ASSERT_EQ(store_dict(record, old), 0);
    const platform::Value big(platform::Value::Dictionary{{"HostID", platform::Value(std::string(65536, 'x'))}});
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { store_dict(record, big); }));
    EXPECT_EQ(platform::plist::readFile(record), old);
    // The two entries are host.plist, still holding the old value, and the temporary that the
    // killed writer left.
    ASSERT_EQ(corvel::testing::entryNames(root.path() + "/records").size(), 2u);

    // The entries are aged first, so the case covers the removal of an old temporary and says
    // nothing of one just made.
    corvel::testing::ageEntries(root.path() + "/records");
    const platform::Value fresh(platform::Value::Dictionary{{"HostID", platform::Value("new")}});
    ASSERT_EQ(store_dict(record, fresh), 0);
    // One entry is left: the store removed the old temporary and left none of its own.
    EXPECT_EQ(corvel::testing::entryNames(root.path() + "/records"), std::vector<std::string>{"host.plist"});
    EXPECT_EQ(platform::plist::readFile(record), fresh);
    EXPECT_EQ(fs::status(record).permissions(), fs::perms(0644));
    hostgate_set_log_to_disk(true);
}

}  // namespace
}  // namespace sys
