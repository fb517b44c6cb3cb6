// The daemon's log file: rotation at 512 KiB, and no writing through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/paths/paths.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/value_providers.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

struct LogFileTest : ::testing::Test {
    corvel::testing::TempRoot root;
    std::string path = platform::paths::resolve(kHostgateLogPath);
    void SetUp() override {
        hostgate_log_close();
        hostgate_set_log_to_disk(true);
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    }
    void TearDown() override { hostgate_log_close(); }
    static off_t sizeOf(const std::string &p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(LogFileTest, RotatesAtTheLimitAndStartsAFreshFile) {
    { std::ofstream(path + ".1") << "previous rotation\n"; }
    std::string text(1000, 'x');
    while (sizeOf(path + ".1") < static_cast<off_t>(kHostgateLogRotationLimit)) {
        locklog(false, "test", "%s", text);
        ASSERT_LT(sizeOf(path), static_cast<off_t>(kHostgateLogRotationLimit) + 2000);
    }
    EXPECT_GE(sizeOf(path + ".1"), static_cast<off_t>(kHostgateLogRotationLimit));
    locklog(false, "test", "after rotation");
    EXPECT_GT(sizeOf(path), 0);
    EXPECT_LT(sizeOf(path), 2000);
}

TEST_F(LogFileTest, LinkAtTheLogPathIsNotFollowed) {
    std::string target = root.path() + "/elsewhere";
    { std::ofstream(target) << ""; }
    // Renamed into place: a session thread of an earlier case may still log,
    // and so make the file, at any moment.
    const std::string link = path + ".link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0);
    locklog(false, "test", "must not arrive");
    EXPECT_EQ(sizeOf(target), 0);
}

// A data root named through a link of its own still gets its log; only a
// link at the log path itself is refused.
TEST_F(LogFileTest, RootNamedThroughALinkStillGetsTheLog) {
    const std::string alias = root.path() + "-alias";
    ASSERT_EQ(::symlink(root.path().c_str(), alias.c_str()), 0);
    const std::string saved = platform::paths::root();
    ::setenv("CORVEL_ROOT", alias.c_str(), 1);
    hostgate_log_close();
    locklog(false, "test", "through the alias");
    hostgate_log_close();
    ::setenv("CORVEL_ROOT", saved.c_str(), 1);
    ::unlink(alias.c_str());
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("through the alias"), std::string::npos);
}

// A host that removes the log gets a fresh one for the lines after, not
// lines written on into the removed file.
TEST_F(LogFileTest, LinesAfterRemovalReachANewFile) {
    locklog(false, "test", "before removal");
    ASSERT_GT(sizeOf(path), 0);
    remove_hostgate_logs();
    locklog(false, "test", "after removal");
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("after removal"), std::string::npos);
    EXPECT_EQ(text.find("before removal"), std::string::npos);
}

TEST_F(LogFileTest, OffSwitchWritesNothing) {
    hostgate_set_log_to_disk(false);
    locklog(false, "test", "nothing");
    EXPECT_EQ(sizeOf(path), -1);
    hostgate_set_log_to_disk(true);
}

}  // namespace
}  // namespace sys
