// The file system manager: transfers to a new owner that merge into what is
// there, matching moves, tree-wide owner and mode changes that never follow
// links, and the small helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "telephony/cellhelpers/file_system_manager.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using telephony::FileSystemManager;
using corvel::testing::readFile;

class FileSystemManagerTest : public ::testing::Test {
  protected:
    std::string at(const std::string &relative) { return root_.path() + "/t/" + relative; }
    void file(const std::string &relative, const std::string &text) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative)) << text;
    }
    corvel::testing::TempRoot root_;
    FileSystemManager fsm_;
};

TEST_F(FileSystemManagerTest, TransfersByWhatIsAtTheDestination) {
    struct Case {
        const char *what;
        std::function<void()> prepare;
        const char *source, *destination;
        bool copy;
        int expected;
        std::function<void()> check;
    } cases[] = {
        {"file to nothing", [&] { file("a/f", "one"); }, "a/f", "b", false, 0,
         [&] { EXPECT_EQ(readFile(at("b")), "one"); EXPECT_FALSE(fs::exists(at("a/f"))); }},
        {"directory onto a directory goes inside",
         [&] { file("a/d/x", "x"); fs::create_directories(at("b")); }, "a/d", "b", false, 0,
         [&] { EXPECT_EQ(readFile(at("b/d/x")), "x"); EXPECT_FALSE(fs::exists(at("a/d"))); }},
        {"a file of the name inside is replaced",
         [&] { file("a/d/x", "x"); file("b/d", "in the way"); }, "a/d", "b", false, 0,
         [&] { EXPECT_EQ(readFile(at("b/d/x")), "x"); }},
        {"directory onto a file gives 17", [&] { file("a/d/x", "x"); file("b", "file"); }, "a/d", "b", false, 17,
         [&] { EXPECT_EQ(readFile(at("b")), "file"); EXPECT_TRUE(fs::exists(at("a/d/x"))); }},
        {"file onto a file replaces it", [&] { file("a/f", "new"); file("b", "old"); }, "a/f", "b", false, 0,
         [&] { EXPECT_EQ(readFile(at("b")), "new"); }},
        {"missing source", [] {}, "none", "b", false, -1, [&] { EXPECT_FALSE(fs::exists(at("b"))); }},
        {"a copy merges and keeps destination-only files",
         [&] {
             file("a/t/both", "source");
             file("a/t/sub/only-source", "s");
             file("b/t/both", "destination");
             file("b/t/only-destination", "d");
         },
         "a/t", "b", true, 0,
         [&] {
             EXPECT_EQ(readFile(at("b/t/both")), "source");
             EXPECT_EQ(readFile(at("b/t/sub/only-source")), "s");
             EXPECT_EQ(readFile(at("b/t/only-destination")), "d");
             EXPECT_EQ(readFile(at("a/t/both")), "source");
         }},
        {"a move merges and empties the source",
         [&] {
             file("a/t/both", "source");
             file("a/t/sub/only-source", "s");
             file("b/t/both", "destination");
             file("b/t/sub/only-destination", "d");
         },
         "a/t", "b", false, 0,
         [&] {
             EXPECT_EQ(readFile(at("b/t/both")), "source");
             EXPECT_EQ(readFile(at("b/t/sub/only-source")), "s");
             EXPECT_EQ(readFile(at("b/t/sub/only-destination")), "d");
             EXPECT_FALSE(fs::exists(at("a/t")));
         }},
        {"a merge never writes through a link in the destination's tree",
         [&] {
             file("a/t/sub/f", "s");
             file("b/t/x", "d");
             fs::create_directories(at("outside"));
             fs::create_symlink(at("outside"), at("b/t/sub"));
         },
         "a/t", "b", true, 0,
         [&] {
             EXPECT_TRUE(fs::is_empty(at("outside")));
             EXPECT_TRUE(fs::is_symlink(at("b/t/sub")));
             EXPECT_EQ(readFile(at("b/t/x")), "d");
         }},
    };
    for (const Case &c : cases) {
        fs::remove_all(at(""));
        fs::create_directories(at(""));
        c.prepare();
        int r = c.copy ? fsm_.copyItem(at(c.source), at(c.destination))
                       : fsm_.moveItemWithOwner(at(c.source), at(c.destination), ::getuid(), ::getgid());
        EXPECT_EQ(r, c.expected) << c.what;
        SCOPED_TRACE(c.what);
        c.check();
    }
}

TEST_F(FileSystemManagerTest, MatchingMovesTakeThePrefixOnly) {
    for (const char *name : {"abc", "ab", "a", "xab"}) file(std::string("src/") + name, name);
    fs::create_directories(at("dst"));
    EXPECT_EQ(fsm_.moveMatchingItems("ab", at("src/"), at("dst/")), 0);
    std::vector<std::string> moved, left;
    EXPECT_EQ(fsm_.listDirectory(at("dst"), moved, false), 0);
    EXPECT_EQ(fsm_.listDirectory(at("src"), left, false), 0);
    EXPECT_EQ(moved, (std::vector<std::string>{"ab", "abc"}));
    EXPECT_EQ(left, (std::vector<std::string>{"a", "xab"}));
    std::vector<std::string> full;
    EXPECT_EQ(fsm_.listDirectory(at("src"), full, true), 0);
    EXPECT_EQ(full, (std::vector<std::string>{at("src") + "/a", at("src") + "/xab"}));
    EXPECT_NE(fsm_.listDirectory(at("none"), full, true), 0);
    EXPECT_TRUE(full.empty());
}

TEST_F(FileSystemManagerTest, TreeChangesAndRemovalNeverFollowLinks) {
    file("outside/secret", "keep");
    fs::permissions(at("outside/secret"), fs::perms(0600));
    fs::permissions(at("outside"), fs::perms(0755));
    file("tree/inner/f", "f");
    fs::create_symlink(at("outside"), at("tree/link-to-dir"));
    fs::create_symlink(at("outside/secret"), at("tree/inner/link-to-file"));

    EXPECT_EQ(fsm_.setPermissions(at("tree"), 0750, true), 0);
    EXPECT_EQ(fs::status(at("tree/inner/f")).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(at("outside/secret")).permissions(), fs::perms(0600));
    EXPECT_EQ(fsm_.setOwner(at("tree"), ::getuid(), ::getgid(), true), 0);
    EXPECT_EQ(fsm_.setPermissions(at("tree/inner/link-to-file"), 0777, false), -1);
    EXPECT_EQ(fs::status(at("outside/secret")).permissions(), fs::perms(0600));
    EXPECT_EQ(fsm_.setAttributesRecursively(at("none"), {}), 5);
    // A link named with a trailing slash is still the link: nothing behind it changes.
    EXPECT_EQ(fsm_.setPermissions(at("tree/link-to-dir/"), 0777, true),
              fsm_.setPermissions(at("tree/link-to-dir"), 0777, true));
    EXPECT_EQ(fsm_.setPermissions(at("tree/link-to-dir/"), 0777, false), -1);
    EXPECT_EQ(fs::status(at("outside/secret")).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(at("outside")).permissions(), fs::perms(0755));
    // A real folder named so is the folder, and its tree.
    EXPECT_EQ(fsm_.setPermissions(at("tree/inner/"), 0700, true), 0);
    EXPECT_EQ(fs::status(at("tree/inner")).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(at("tree/inner/f")).permissions(), fs::perms(0700));

    EXPECT_EQ(fsm_.removeItem(at("tree")), 0);
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(readFile(at("outside/secret")), "keep");
}

TEST_F(FileSystemManagerTest, SmallHelpers) {
    file("f", "some bytes");
    EXPECT_TRUE(fsm_.touchFile(at("f")));
    EXPECT_EQ(fs::file_size(at("f")), 0u);
    EXPECT_TRUE(fsm_.touchFile(at("new")));
    EXPECT_TRUE(fs::exists(at("new")));
    EXPECT_EQ(fsm_.readLink(at("f")), "");
    EXPECT_EQ(fsm_.createSymbolicLink(at("l"), "f"), 0);
    EXPECT_EQ(fsm_.readLink(at("l")), "f");
    EXPECT_TRUE(fsm_.isSymbolicLink(at("l")));
    EXPECT_EQ(fsm_.createSymbolicLink(at("l"), "f"), EEXIST);
    EXPECT_EQ(fsm_.baseName("/a/b/c/"), "c");
    EXPECT_EQ(fsm_.dirName("/a/b/c"), "/a/b");
    EXPECT_EQ(fsm_.dirName("c"), ".");
    EXPECT_EQ(fsm_.realPath(at("none")), "");
    EXPECT_TRUE(fsm_.isDirectory(at("")));
    EXPECT_FALSE(fsm_.isDirectory(at("f")));

    platform::Value d(platform::Value::Dictionary{{"key", platform::Value("value")}});
    EXPECT_TRUE(fsm_.writeDictionary(at("d.plist"), &d));
    EXPECT_EQ(fsm_.readDictionary(at("d.plist")), d);
    EXPECT_FALSE(fsm_.writeDictionary(at("x.plist"), nullptr));
    EXPECT_TRUE(fsm_.writePropertyList(at("b.plist"), &d));
    EXPECT_EQ(fsm_.readDictionary(at("b.plist")), d);
    platform::Bytes bytes{1, 2, 3};
    EXPECT_TRUE(fsm_.writeData(at("data"), &bytes));
    EXPECT_EQ(fsm_.readData(at("data")), bytes);
    EXPECT_FALSE(fsm_.readData(at("none")));

    EXPECT_EQ(fsm_.createDirectoryWithOwner(at("made/deep"), 0700, "", "", true), 0);
    EXPECT_EQ(fs::status(at("made/deep")).permissions(), fs::perms(0700));
    EXPECT_EQ(fsm_.createDirectory(at("made/deep"), 0700, false), EEXIST);
    EXPECT_EQ(fsm_.copyFileBetweenDirectories(at(""), at("copies/here"), "data"), 0);
    EXPECT_EQ(fsm_.readData(at("copies/here/data")), bytes);
    EXPECT_EQ(fsm_.moveItemTakingOwnership(at("copies"), at("taken")), 0);
    EXPECT_TRUE(fs::exists(at("taken/here/data")));
    EXPECT_EQ(fsm_.moveItemTakingOwnership(at("none"), at("x")), -1);
}

// Whoever writes the source's folder may swap a pipe in for a file between
// the look at it and the copy: the copy then refuses it rather than waiting
// for a writer, and what it does copy is the file.
TEST_F(FileSystemManagerTest, APipeSwappedInForAFileIsNotWaitedOn) {
    file("a/f", "one");
    const std::string plain = at("a/f"), pipe = at("a/p");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    corvel::testing::runWhileSwapping(plain, pipe, 2000, [&] {
        if (fsm_.copyItem(plain, at("b")) == 0) {
            EXPECT_EQ(readFile(at("b")), "one");
        }
        fs::remove(at("b"));
    });
}

// Either writer killed midway leaves the old file whole, and its temporary
// goes with the next write of the file.
TEST_F(FileSystemManagerTest, AKilledWriteLeavesTheOldFileAndNoTemporaryForGood) {
    const platform::Bytes big(65536, 7);
    const platform::Value bigList(platform::Value::Dictionary{{"k", platform::Value(std::string(65536, 'x'))}});
    const struct {
        const char *name;
        std::function<bool(FileSystemManager &, const std::string &, bool)> write;
    } writers[] = {
        {"data",
         [&](FileSystemManager &m, const std::string &path, bool large) {
             const platform::Bytes small{1, 2, 3};
             return m.writeData(path, large ? &big : &small);
         }},
        {"plist",
         [&](FileSystemManager &m, const std::string &path, bool large) {
             const platform::Value small(platform::Value::Dictionary{{"k", platform::Value("v")}});
             return m.writePropertyList(path, large ? &bigList : &small);
         }},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        const std::string folder = at(w.name), path = folder + "/file";
        fs::create_directories(folder);
        ASSERT_TRUE(w.write(fsm_, path, false));
        const std::string before = readFile(path);
        ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { w.write(fsm_, path, true); }));
        EXPECT_EQ(readFile(path), before);
        corvel::testing::ageEntries(folder);
        ASSERT_TRUE(w.write(fsm_, path, false));
        EXPECT_EQ(corvel::testing::entryNames(folder), std::vector<std::string>{"file"});
        EXPECT_EQ(readFile(path), before);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    }
}

}  // namespace
