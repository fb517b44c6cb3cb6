// Starting the real broker on demand while the system is short of processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "tests/support/refused_starts.h"

namespace notify = platform::notify;
namespace nt = platform::notify::testing;

namespace {

bool startIsTriedAgainWhileProcessesAreShort() {
    const std::string root = nt::useFreshRoot("notify-launch", NOTIFYD_PATH);
    if (root.empty()) return false;
    constexpr int kRefusals = 3;
    corvel::testing::RefusedStarts refusal(corvel::testing::RefusedStarts::Kind::Processes, kRefusals);
    if (!refusal.active()) {
        std::fprintf(stderr, "the filter cannot be set\n");
        return false;
    }
    const uint32_t status = notify::post("com.ovrin.platform.test.short");
    const int refused = refusal.refused();
    const bool stopped = nt::stopBroker();
    std::filesystem::remove_all(root);
    if (status != notify::kStatusOK) std::fprintf(stderr, "post failed: status %u\n", status);
    if (refused != kRefusals) std::fprintf(stderr, "%d starts refused, not %d\n", refused, kRefusals);
    return status == notify::kStatusOK && refused == kRefusals && stopped;
}

// Starts refused for want of processes are tried again within the client's
// wait, so a shortage that passes fails no caller. In a process of its own,
// since the filter cannot be lifted.
TEST(BrokerLaunchDeathTest, AStartRefusedForWantOfProcessesIsTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            std::_Exit(startIsTriedAgainWhileProcessesAreShort() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
