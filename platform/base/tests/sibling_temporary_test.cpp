#include "platform/base/sibling_temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace {

class SiblingTemporaryTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "sibling_temporary_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "store.plist").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string plant(const std::string &name, time_t ageSeconds) {
        const std::string file = (dir_ / name).string();
        std::ofstream(file) << "half a write";
        const struct timespec when[2] = {{std::time(nullptr) - ageSeconds, 0}, {std::time(nullptr) - ageSeconds, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
        return file;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SiblingTemporaryTest, TheTemporaryIsBesideThePathAndLocked) {
    std::string temporary;
    const int fd = platform::createSiblingTemporary(path_, &temporary);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::filesystem::path(temporary).parent_path(), dir_);
    const std::string name = std::filesystem::path(temporary).filename();
    EXPECT_EQ(name.rfind(".store.plist.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string(".store.plist.").size() + 6);

    const int other = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST_F(SiblingTemporaryTest, OnlyAbandonedTemporariesOfThePathGo) {
    struct Case {
        const char *name;
        time_t age;
        bool gone;
    } cases[] = {
        {".store.plist.aB3xY9", 3600, true},   // a killed writer's
        {".store.plist.Qw12er", 5, false},     // just written: its writer may be about to rename it
        {".other.plist.aB3xY9", 3600, false},  // another file's
        {".store.plist.abc", 3600, false},     // not what mkostemp makes
        {".store.plist.ab-d_f", 3600, false},
        {"store.plist.aB3xY9", 3600, false},
        {"store.plist", 3600, false},          // the file itself
    };
    for (const auto &c : cases) plant(c.name, c.age);
    // A live writer's, however old its last write.
    const std::string held = plant(".store.plist.HeLd01", 3600);
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // A link under a temporary's name is not followed nor removed.
    const std::string target = plant("target", 3600);
    std::filesystem::create_symlink(target, dir_ / ".store.plist.LiNk01");

    platform::removeAbandonedSiblingTemporaries(path_);

    for (const auto &c : cases) EXPECT_EQ(!std::filesystem::exists(dir_ / c.name), c.gone) << c.name;
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / ".store.plist.LiNk01"));
    EXPECT_TRUE(std::filesystem::exists(target));
    ::close(holder);

    platform::removeAbandonedSiblingTemporaries(path_);
    EXPECT_FALSE(std::filesystem::exists(held));
}

// A writer holds its file locked from just after making it: one written of
// late that nobody holds is a killed writer's, or no temporary at all.
TEST_F(SiblingTemporaryTest, ATemporaryIsAtWorkWhileLockedJustMadeOrGone) {
    std::string live;
    const int fd = platform::createSiblingTemporary(path_, &live);
    ASSERT_GE(fd, 0);
    plant(".store.plist.aged01", 3600);  // locked
    const int held = ::open((dir_ / ".store.plist.aged01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    plant(".store.plist.fresh1", 0);
    plant(".store.plist.quiet1", 3600);
    plant(".other.plist.fresh2", 0);
    plant(".store.plist.toolong", 0);
    // As a writer's file is between its making and its lock.
    for (const auto &[name, age] : {std::pair<std::string, time_t>{".store.plist.empty1", 0}, {".store.plist.empty2", 3600}}) {
        const std::string empty = plant(name, age);
        ASSERT_EQ(::truncate(empty.c_str(), 0), 0);
        const struct timespec when[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, empty.c_str(), when, 0), 0);
    }
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct Case {
        std::string entry;
        bool atWork;
    } cases[] = {
        {std::filesystem::path(live).filename().string(), true},
        {".store.plist.aged01", true},
        {".store.plist.empty1", true},
        {".store.plist.gone01", true},
        {".store.plist.fresh1", false},
        {".store.plist.empty2", false},
        {".store.plist.quiet1", false},
        {".other.plist.fresh2", false},
        {".store.plist.toolong", false},
        {"store.plist", false},
    };
    for (const auto &c : cases) EXPECT_EQ(platform::isSiblingTemporaryAtWork(folder, c.entry, path_), c.atWork) << c.entry;
    ::close(folder);
    ::close(held);
    ::close(fd);
}

TEST_F(SiblingTemporaryTest, AMissingFolderIsNothingToClean) {
    platform::removeAbandonedSiblingTemporaries((dir_ / "absent" / "store.plist").string());
    platform::removeAbandonedSiblingTemporaries("");
    std::string temporary;
    EXPECT_LT(platform::createSiblingTemporary((dir_ / "absent" / "store.plist").string(), &temporary), 0);
}

}  // namespace
