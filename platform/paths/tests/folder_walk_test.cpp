/*
 * Exercises the descriptor-based folder walk against real folders, links, files and a pipe in a
 * fresh temporary directory. Each fixture test starts from a descriptor on "top", while "outside"
 * is a sibling tree that a walk must never reach through a link. Failures are checked by the -1
 * result, by errno and by failedAt, the index of the name that stopped the walk. The last test
 * needs no files, as it only splits text into names.
 */
#include "platform/paths/folder_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The kernel answers a link met by a folder open with either.
bool refusedAsLink(int e) { return e == ELOOP || e == ENOTDIR; }
using platform::paths::FolderWalk;
using platform::paths::folderNames;
using platform::paths::openFileBelow;
using platform::paths::openFolderBelow;
using platform::paths::openFolderPathBelow;

class FolderWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "folder-walk-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in place, so pattern is the real
        // path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "top");
        fs::create_directories(dir_ / "outside/b/c");
        top_ = ::open((dir_ / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(top_, 0);
    }
    void TearDown() override {
        ::close(top_);
        fs::remove_all(dir_);
    }
    // The folder the descriptor is open on.
    static fs::path where(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

    fs::path dir_;
    int top_ = -1;
};

TEST_F(FolderWalkTest, ReachesTheLastFolderAndLeavesTheStartOpen) {
    fs::create_directories(dir_ / "top/a/b/c");
    // 99 is no valid index here, so finding it unchanged shows that a successful walk does not
    // write to failedAt.
    size_t failedAt = 99;
    const int fd = openFolderPathBelow(top_, {"a", "b", "c"}, {}, &failedAt);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(where(fd), dir_ / "top/a/b/c");
    EXPECT_EQ(failedAt, 99u);
    ::close(fd);
    // Succeeds only if the starting descriptor is still open, and shows its close-on-exec flag was
    // kept.
    EXPECT_EQ(::fcntl(top_, F_GETFD), FD_CLOEXEC);

    // With no names the result is a new descriptor on the same folder, so the caller can close it
    // without losing the start.
    const int same = openFolderPathBelow(top_, {});
    ASSERT_GE(same, 0);
    EXPECT_NE(same, top_);
    EXPECT_EQ(where(same), dir_ / "top");
    ::close(same);
}

// A link put in place of any folder on the way, pointing at a tree that has
// every later name, stops the walk at that name, making or not.
TEST_F(FolderWalkTest, ALinkAtAnyStepIsRefusedNotFollowed) {
    const std::vector<std::string> names = {"a", "b", "c"};
    for (bool make : {false, true}) {
        for (size_t link = 0; link < names.size(); ++link) {
            SCOPED_TRACE("make " + std::to_string(make) + ", link at " + std::to_string(link));
            // remove_all deletes a link itself and not its target, so "outside" outlives the
            // rounds.
            fs::remove_all(dir_ / "top/a");
            fs::path on = dir_ / "top";
            // Real folders are made only for the names before the link. With link 2, "top/a/b" is
            // real and "c" is the link, so the walk has to stop at index 2.
            for (size_t i = 0; i < link; ++i) fs::create_directory(on /= names[i]);
            fs::create_directory_symlink(dir_ / "outside", on / names[link]);
            fs::create_directories(dir_ / "outside/b/c");

            FolderWalk how;
            if (make) how.makeMode = 0755;
            size_t failedAt = 99;
            errno = 0;
            EXPECT_EQ(openFolderPathBelow(top_, names, how, &failedAt), -1);
            EXPECT_TRUE(refusedAsLink(errno)) << errno;
            EXPECT_EQ(failedAt, link);
            // Opens the real folder that holds the link, to put the same demand on the single-step
            // call.
            const int parent = ::open(on.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_EQ(openFolderBelow(parent, names[link], how), -1);
            EXPECT_TRUE(refusedAsLink(errno)) << errno;
            ::close(parent);
            // With the link at "b", a walk that followed it while making folders would create "c"
            // right here.
            EXPECT_FALSE(fs::exists(dir_ / "outside/c"));
            EXPECT_FALSE(fs::exists(dir_ / "outside/b/c/c"));
        }
    }
}

TEST_F(FolderWalkTest, AFileOnTheWayIsNoFolder) {
    fs::create_directory(dir_ / "top/a");
    ::close(::open((dir_ / "top/a/b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The file "b" has index 1. Asking for missing folders to be made must not change the answer,
    // since the name is taken.
    for (bool make : {false, true}) {
        FolderWalk how;
        if (make) how.makeMode = 0755;
        size_t failedAt = 99;
        EXPECT_EQ(openFolderPathBelow(top_, {"a", "b", "c"}, how, &failedAt), -1);
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_EQ(failedAt, 1u);
    }
}

TEST_F(FolderWalkTest, NamesThatLeaveTheFolderAreRefusedInTheirTurn) {
    // The explicit length 3 keeps the null byte inside the string. Passed on as a C string the
    // name would end after "x" and look harmless.
    const std::vector<std::string> bad = {"", ".", "..", "x/y", std::string("x\0y", 3)};
    for (const auto &name : bad) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_ / "top/a");
        size_t failedAt = 99;
        FolderWalk how;
        how.makeMode = 0755;
        EXPECT_EQ(openFolderPathBelow(top_, {"a", name, "b"}, how, &failedAt), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(failedAt, 1u);
        // What came before stays made; nothing after it is.
        EXPECT_TRUE(fs::is_directory(dir_ / "top/a"));
        // Had ".." been followed from "top/a", the next name would have been made here.
        EXPECT_FALSE(fs::exists(dir_ / "top/b"));
        EXPECT_FALSE(fs::exists(dir_ / "b"));
        EXPECT_FALSE(fs::exists(dir_ / "top/x"));
    }
}

TEST_F(FolderWalkTest, AMissingFolderIsMadeOnlyWhenAskedWithItsMode) {
    size_t failedAt = 99;
    // The default options make nothing, so the walk already stops at the first name, index 0.
    EXPECT_EQ(openFolderPathBelow(top_, {"a", "b"}, {}, &failedAt), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(failedAt, 0u);
    EXPECT_FALSE(fs::exists(dir_ / "top/a"));

    fs::create_directory(dir_ / "top/kept");
    fs::permissions(dir_ / "top/kept", fs::perms(0700));
    // A fixed umask makes the expected modes certain: 0777 without 022 is 0755, while 0750 loses
    // nothing. It applies to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t old = ::umask(022);
    FolderWalk how;
    how.makeMode = 0777;
    const int fd = openFolderPathBelow(top_, {"kept", "a", "b"}, how);
    how.makeMode = 0750;
    const int other = openFolderPathBelow(top_, {"kept", "c"}, how);
    ::umask(old);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_GE(other, 0) << std::strerror(errno);
    EXPECT_EQ(where(fd), dir_ / "top/kept/a/b");
    ::close(fd);
    ::close(other);
    const auto mode = [&](const char *p) {
        struct stat st {};
        EXPECT_EQ(::lstat((dir_ / p).c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    // The folder that existed keeps its 0700; makeMode applies to newly made ones only.
    EXPECT_EQ(mode("top/kept"), 0700u);
    EXPECT_EQ(mode("top/kept/a"), 0755u);
    EXPECT_EQ(mode("top/kept/a/b"), 0755u);
    EXPECT_EQ(mode("top/kept/c"), 0750u);
}

// On Linux, O_PATH with O_NOFOLLOW alone opens a link itself instead of failing, so this mode
// needs its own check that links are refused.
TEST_F(FolderWalkTest, PathOnlyDescriptorsStillRefuseLinks) {
    fs::create_directories(dir_ / "top/a/b");
    FolderWalk how;
    how.pathOnly = true;
    const int fd = openFolderPathBelow(top_, {"a", "b"}, how);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_PATH);
    ::close(fd);
    // "outside" does contain "b", so a walk that followed the link would succeed rather than fail
    // for a missing name.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "top/a/l");
    EXPECT_EQ(openFolderPathBelow(top_, {"a", "l", "b"}, how), -1);
    EXPECT_TRUE(refusedAsLink(errno)) << errno;
}

TEST_F(FolderWalkTest, TheLastNameIsOpenedWithoutWaitingOnAPipe) {
    ASSERT_EQ(::mkfifo((dir_ / "top/pipe").c_str(), 0600), 0);
    // A plain read-only open of a pipe blocks until a writer appears, so it runs on another thread
    // with a time limit.
    auto opening = std::async(std::launch::async, [&] { return openFileBelow(top_, "pipe", O_RDONLY); });
    // The future from std::async waits for its thread when destroyed. Without a writer to release
    // the open, leaving through FAIL would hang the test.
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go before failing.
        ::close(::open((dir_ / "top/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        FAIL() << "the open waited for a writer";
    }
    const int fd = opening.get();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);

    fs::create_symlink(dir_ / "outside", dir_ / "top/link");
    EXPECT_EQ(openFileBelow(top_, "link", O_RDONLY), -1);
    // Here the error is exactly ELOOP: the last name is not opened as a folder, so ENOTDIR is not
    // a possible answer.
    EXPECT_EQ(errno, ELOOP);
    const int made = openFileBelow(top_, "new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(made, 0);
    ::close(made);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "top/new"));
}

// ".." is kept as a name and not folded away, so "a/../b" gives three names and the walk can
// refuse the second with EINVAL.
TEST(FolderNamesTest, EmptyNamesAndDotsArePassedOver) {
    const struct {
        const char *text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"a", {"a"}},
        {"/a//b/./c/", {"a", "b", "c"}},
        {"a/../b", {"a", "..", "b"}},
        {"./.", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(folderNames(c.text), c.names) << c.text;
}

}  // namespace
