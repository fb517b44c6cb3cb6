/*
 * Exercises the body files of a response cache, kept in a folder under a temporary root.
 * OneResponseStore writes a single body under a given name, while FileResponseStore opens the
 * folder, adds up the bodies in it and removes them. The two meet only through the folder, so a
 * body written by the first is seen by the second. The tests cover the arithmetic of usage, the
 * names and links that are refused, and a folder reached by an open descriptor rather than by its
 * path.
 */
#include "platform/urlload/file_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::urlload::FileResponseStore;
using platform::urlload::OneResponseStore;

class FileStoreTest : public ::testing::Test {
  protected:
    // Declared before dir, whose initialiser reads root.path(); members are initialised in the
    // order they are declared.
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/cache";
};

TEST_F(FileStoreTest, WritesMeasuresAndRemovesBodyFiles) {
    // The fixture only names the folder, and opening with 1 must still succeed; with 0 a missing
    // folder does not open, as the next test checks.
    auto store = FileResponseStore::open(dir, 1);
    ASSERT_TRUE(store);
    const std::string a = FileResponseStore::newBodyFileName(), b = FileResponseStore::newBodyFileName();
    EXPECT_TRUE(FileResponseStore::isBodyFileName(a));
    EXPECT_NE(a, b);
    EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(5000, 'x'), a)->writeBodyFile(), 5000u);
    EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(100, 'y'), b)->writeBodyFile(), 100u);
    // Rewriting a name replaces its body.
    EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(200, 'z'), b)->writeBodyFile(), 200u);
    std::ofstream(dir + "/Cache.db") << "not a body";
    // 5000 for a plus 200 for b: the rewrite counts in place of the earlier 100, and the 10 bytes
    // of Cache.db are left out because its name is not a body name.
    EXPECT_EQ(store->usage(), 5200u);
    EXPECT_EQ(store->removeFileWithResult(a), 1);
    EXPECT_EQ(store->removeFileWithResult(a), 0);
    store->removeAll();
    EXPECT_EQ(store->usage(), 0u);
    EXPECT_TRUE(fs::exists(dir + "/Cache.db"));
}

TEST_F(FileStoreTest, RefusesNamesOutsideTheFolderAndLinks) {
    auto store = FileResponseStore::open(dir, 1);
    ASSERT_TRUE(store);
    const std::string outside = root.path() + "/precious";
    std::ofstream(outside) << "keep";
    for (const std::string name : {"../precious", "Cache.db", "", "/etc/passwd"}) {
        EXPECT_EQ(store->removeFileWithResult(name), 0) << name;
        // The refusal comes from create, so there is no object on which writeBodyFile could be
        // called.
        EXPECT_FALSE(OneResponseStore::create(dir, platform::Bytes(3, 'x'), name)) << name;
    }
    // A link under a body name is neither counted, followed nor removed.
    const std::string name = FileResponseStore::newBodyFileName();
    fs::create_symlink(outside, dir + "/" + name);
    EXPECT_EQ(store->usage(), 0u);
    EXPECT_EQ(store->removeFileWithResult(name), 0);
    // Writing replaces the link itself, not what it points at.
    EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(3, 'x'), name)->writeBodyFile(), 3u);
    EXPECT_EQ(corvel::testing::readFile(outside), "keep");
    // A folder that is a link does not open.
    fs::create_symlink(dir, root.path() + "/linked");
    EXPECT_FALSE(FileResponseStore::open(root.path() + "/linked", 1));
    EXPECT_FALSE(FileResponseStore::open(root.path() + "/missing", 0));
}

TEST_F(FileStoreTest, HeldFolderIsUsedWhateverItsNameLeadsTo) {
    fs::create_directories(dir);
    // The descriptor stays on the folder itself, so it still leads there after the rename below,
    // when the path leads to another one.
    const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The folder moves away and its name now leads elsewhere.
    const std::string moved = dir + ".moved", elsewhere = root.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(dir, moved);
    fs::create_directory_symlink(elsewhere, dir);
    const std::string name = FileResponseStore::newBodyFileName();
    EXPECT_EQ(OneResponseStore::create(dir, platform::Bytes(7, 'x'), name, held)->writeBodyFile(), 7u);
    // Path and descriptor now disagree, and the descriptor decides: usage finds the 7 bytes
    // written to the moved folder, while the folder the path leads to stays empty.
    auto store = FileResponseStore::openWithDescriptor(dir, held);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->usage(), 7u);
    EXPECT_TRUE(fs::exists(moved + "/" + name));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(store->removeFileWithResult(name), 1);
    ::close(held);
    EXPECT_FALSE(FileResponseStore::openWithDescriptor(dir, -1));
}

}  // namespace
