// The path watch against real changes in a folder of its own: what counts
// as a change of a file, of a folder, of the way to them, and what does not.

#include "platform/paths/path_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using platform::paths::PathWatch;

class PathWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "path-watch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "a" / "logs");
        write(dir_ / "a" / "prefs.plist", "one");
        write(dir_ / "a" / "logs" / "current.osl", "records");
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::app) << text; }
    // [0] a file, [1] a folder whose files' writes do not count, [2] a file
    // in a folder that does not exist yet.
    std::vector<PathWatch::Entry> entries() const {
        return {{(dir_ / "a" / "prefs.plist").string(), PathWatch::Kind::File, true},
                {(dir_ / "a" / "logs").string(), PathWatch::Kind::Folder, false},
                {(dir_ / "missing" / "x").string(), PathWatch::Kind::File, true}};
    }
    fs::path dir_;
};

TEST_F(PathWatchTest, EachChangeIsReportedOnceForTheEntriesItTouches) {
    constexpr uint64_t kAll = 0b111;
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;
        uint64_t expected;
    } cases[] = {
        {"nothing", [](const fs::path &) {}, 0},
        {"a write to the file", [](const fs::path &d) { write(d / "a" / "prefs.plist", "two"); }, 0b001},
        {"a file renamed over it",
         [](const fs::path &d) {
             write(d / "a" / "prefs.plist.tmp", "three");
             fs::rename(d / "a" / "prefs.plist.tmp", d / "a" / "prefs.plist");
         },
         0b001},
        {"its mode", [](const fs::path &d) { ::chmod((d / "a" / "prefs.plist").c_str(), 0600); }, 0b001},
        {"its removal", [](const fs::path &d) { fs::remove(d / "a" / "prefs.plist"); }, 0b001},
        {"a file beside it", [](const fs::path &d) { write(d / "a" / "other.plist", "x"); }, 0},
        {"a write to a file of the folder", [](const fs::path &d) { write(d / "a" / "logs" / "current.osl", "more"); }, 0},
        {"a new entry in the folder",
         [](const fs::path &d) { fs::create_symlink("current.osl", d / "a" / "logs" / "link.osl"); }, 0b010},
        {"a file of the folder removed", [](const fs::path &d) { fs::remove(d / "a" / "logs" / "current.osl"); }, 0b010},
        {"the folder removed", [](const fs::path &d) { fs::remove_all(d / "a" / "logs"); }, kAll},
        {"a folder on the way renamed", [](const fs::path &d) { fs::rename(d / "a", d / "b"); }, kAll},
        {"a missing folder made", [](const fs::path &d) { fs::create_directory(d / "missing"); }, kAll},
        {"a folder on the way replaced by a link",
         [](const fs::path &d) {
             fs::rename(d / "a", d / "real");
             fs::create_directory_symlink(d / "real", d / "a");
         },
         kAll},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        PathWatch watch;
        watch.watch(entries());
        EXPECT_EQ(watch.changes(), 0u);
        c.change(dir_);
        EXPECT_EQ(watch.changes(), c.expected);
        EXPECT_EQ(watch.changes(), 0u);  // reported once
    }
}

TEST_F(PathWatchTest, PathsMadeOrLinkedLaterAreWatchedWhereTheyNowLead) {
    PathWatch watch;
    watch.watch(entries());
    fs::create_directory(dir_ / "missing");
    EXPECT_NE(watch.changes(), 0u);
    write(dir_ / "missing" / "x", "made");
    EXPECT_EQ(watch.changes(), 0b100u);
    // Through a link: the folders it leads through count too.
    fs::create_directories(dir_ / "far" / "real");
    fs::rename(dir_ / "a", dir_ / "far" / "real" / "a");
    fs::create_directory_symlink(dir_ / "far" / "real" / "a", dir_ / "a");
    EXPECT_NE(watch.changes(), 0u);
    write(dir_ / "a" / "prefs.plist", "through the link");
    EXPECT_EQ(watch.changes(), 0b001u);
    fs::rename(dir_ / "far" / "real", dir_ / "far" / "moved");
    EXPECT_EQ(watch.changes(), 0b111u);
}

TEST_F(PathWatchTest, AnotherProcesssChangeIsSeenByTheNextCall) {
    PathWatch watch;
    watch.watch(entries());
    const std::string file = (dir_ / "a" / "prefs.plist").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        _exit(fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(watch.changes(), 0b001u);
}

// A child forked without exec starts from its parent's watch, whose queue the
// two share: neither may take the other's events nor drop the other's
// watches. Whether the child first asks or first watches other paths, it
// starts by reporting all it watches and then sees its own changes; the
// parent sees the change it made before the fork once, as if there were no
// child, and later ones.
TEST_F(PathWatchTest, AForkedChildNeitherTakesNorDropsItsParentsChanges) {
    const std::string file = (dir_ / "a" / "prefs.plist").string();
    for (const bool childWatchesFirst : {false, true}) {
        SCOPED_TRACE(childWatchesFirst ? "the child watches other paths first" : "the child asks first");
        PathWatch watch;
        watch.watch(entries());
        write(file, "before the fork");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int code = 0;
            if (childWatchesFirst) {
                // A caller looks at what it watches anew, so nothing is reported.
                watch.watch({entries()[0]});
                if (watch.changes() != 0u) code |= 1;
            } else if (watch.changes() != 0b111u) {
                code |= 1;
            }
            if (watch.changes() != 0u) code |= 2;
            std::ofstream(file, std::ios::app) << "in the child";
            if (watch.changes() != 0b001u) code |= 4;
            std::fflush(nullptr);
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 the child's first report, 2 its second, 4 its own change";
        // Before the fork and in the child: one change of the file, told once.
        EXPECT_EQ(watch.changes(), 0b001u);
        EXPECT_EQ(watch.changes(), 0u);
        write(dir_ / "a" / "logs" / (childWatchesFirst ? "second.osl" : "first.osl"), "y");
        EXPECT_EQ(watch.changes(), 0b010u);
    }
}

// The watches this process's inotify instances hold, as the kernel lists
// them for each descriptor.
size_t inotifyWatches() {
    size_t n = 0;
    for (const auto &fd : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(fd.path());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("inotify wd:", 0) == 0) ++n;
    }
    return n;
}

TEST_F(PathWatchTest, EachRebuildLeavesOnlyTheWatchesOfTheWayNow) {
    PathWatch watch;
    watch.watch(entries());
    EXPECT_EQ(watch.changes(), 0u);
    const size_t held = inotifyWatches();
    ASSERT_GT(held, 0u);
    // The folder on the way moved aside and made afresh: each time the watch
    // is rebuilt on new folders, and the old ones stay about.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        fs::rename(dir_ / "a", dir_ / ("old" + std::to_string(i)));
        EXPECT_EQ(watch.changes(), 0b111u);
        fs::create_directories(dir_ / "a" / "logs");
        write(dir_ / "a" / "prefs.plist", "one");
        EXPECT_EQ(watch.changes(), 0b111u);
        // What the removed watches still had queued tells nothing.
        EXPECT_EQ(watch.changes(), 0u);
    }
    EXPECT_EQ(inotifyWatches(), held);
    write(dir_ / "a" / "prefs.plist", "after the moves");
    EXPECT_EQ(watch.changes(), 0b001u);
}

TEST_F(PathWatchTest, WhatCannotBeWatchedIsAlwaysReportedChanged) {
    PathWatch watch;
    EXPECT_EQ(watch.changes(), 0u);  // nothing watched
    for (const char *path : {"relative/file", "/a/../b", "/a/./b"}) {
        SCOPED_TRACE(path);
        watch.watch({{path, PathWatch::Kind::File, true}, {(dir_ / "a").string(), PathWatch::Kind::Folder, true}});
        EXPECT_EQ(watch.changes(), 0b11u);
        EXPECT_EQ(watch.changes(), 0b11u);
    }
    watch.watch({});
    EXPECT_EQ(watch.changes(), 0u);
}

}  // namespace
