// vitalsd as a process: the container directory's launch line; with demo
// data, the custom-directory line and a clean end at a significant time
// change.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/health/store.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "system/services/vitalsd/vitalsd.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

class VitalsdE2E : public ::testing::Test {
  protected:
    void SetUp() override { setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1); }
    std::string output() const { return corvel::testing::readFile(log_); }
    bool logged(const std::string &what) const { return output().find(what) != std::string::npos; }

    TempRoot root_;
    const std::string log_ = root_.path() + "/vitalsd.log";
};

TEST_F(VitalsdE2E, TheContainerDirectoryRunsUntilStopped) {
    auto vitalsd = ChildProcess::startWithOutputIn(log_, VITALSD_PATH);
    ASSERT_TRUE(waitUntil([&] { return logged("vitalsd launched on "); }, 20s)) << output();
    EXPECT_FALSE(logged("custom Health directory"));
    // A time change outside demo-data mode is nothing to it.
    platform::notify::post(sys::kSignificantTimeChangeNotification);
    EXPECT_TRUE(vitalsd.running());
    // The launcher's stop is taken: the daemon ends with status 0, not by the signal.
    vitalsd.signal(SIGTERM);
    const auto status = vitalsd.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output();
}

TEST_F(VitalsdE2E, ASignificantTimeChangeEndsDemoDataModeCleanly) {
    const std::string demo = platform::paths::resolve(platform::health::kDemoDataDirectory);
    std::filesystem::create_directories(demo);
    auto vitalsd = ChildProcess::startWithOutputIn(log_, VITALSD_PATH);
    ASSERT_TRUE(waitUntil([&] { return logged("with custom Health directory " + demo); }, 20s)) << output();
    // Posted until it has registered and ended.
    std::optional<int> status;
    ASSERT_TRUE(waitUntil(
        [&] {
            platform::notify::post(sys::kSignificantTimeChangeNotification);
            status = vitalsd.wait(100ms);
            return status.has_value();
        },
        30s))
        << output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(logged(std::string("Terminating cleanly: ") + sys::kDemoDataTerminationReason)) << output();
}

}  // namespace
