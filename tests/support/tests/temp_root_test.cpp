// A case's root as it ends: a start of the notification broker under way in
// it is waited out before the folder goes, and what resolves a path
// meanwhile is sent to the outer root already.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/notify/broker_launch.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(TempRootEnd, AStartUnderWayInTheRootEndsBeforeTheRootGoes) {
    const std::string outer = std::getenv("CORVEL_ROOT");
    auto root = std::make_unique<corvel::testing::TempRoot>();
    const std::string path = root->path(), runtime = platform::paths::runtimeDir();
    platform::paths::makeDirectories(runtime, 0700);
    // A client starting the broker here holds this lock until it answers.
    const int start = ::open(platform::notify::detail::startLockPath(runtime, platform::notify::detail::kBrokerProgramName).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(start, 0);
    ASSERT_EQ(::flock(start, LOCK_EX), 0);

    std::thread ending([&] { root.reset(); });
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return platform::paths::runtimeDir() != runtime; }));
    EXPECT_EQ(std::getenv("CORVEL_ROOT"), outer);
    EXPECT_TRUE(fs::exists(path)) << "removed under a start";
    // The started program makes its files, then the start lets go.
    std::ofstream(runtime + "/started") << "x";
    ::close(start);
    ending.join();
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
