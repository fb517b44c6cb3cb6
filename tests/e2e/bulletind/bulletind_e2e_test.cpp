// The notification server as it runs: an activity bulletin the coach asked
// for outlives a restart of corvel-bulletind before its expiry, and is gone
// from the server started after its expiry has passed, though its provider
// (which lost its own timer with the process) never withdrew it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/launch/launch_description.h"
#include "platform/value/value.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;
constexpr const char *kProviderAdded = "Provider of section \"com.ovrin.FitRingsApp\" added";

class BulletindE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        const std::string healthctl = std::filesystem::canonical(HEALTHCTL_PATH).string();
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-bulletind", BULLETIND_PATH}, {"corvel-shelld", SHELLD_PATH}, {"corvel-vigorlited", VIGORLITED_PATH}},
             {{FITSUMMARYFEED_BUNDLE, "/System/Library/BulletinBoardPlugins/FitSummaryFeed.bundle"}},
             {{healthctl, corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-healthctl")}}}));
        // The second kill ends a server just after its start: its next start
        // waits a tenth of a second, not the launcher's second.
        const std::string description =
            root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/corvel-bulletind.plist");
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(description, "ThrottleInterval", platform::Value(0.1)))
            << description;
        launch(LAUNCHD_PATH);
        ASSERT_TRUE(launcherLogs(kProviderAdded, kWait)) << readFile(launcherLog);
        ASSERT_TRUE(launcherLogs("Coaching observer registered", kWait)) << readFile(launcherLog);
    }
    std::vector<pid_t> servers() { return corvel::testing::processesUnder(BULLETIND_PATH, root.path()); }
    // Kills the server; the launcher starts another, which answers once its
    // provider is back.
    void killServer() {
        const size_t starts = occurrences(readFile(launcherLog), kProviderAdded);
        auto running = servers();
        ASSERT_EQ(running.size(), 1u);
        const pid_t before = running[0];
        ASSERT_EQ(::kill(before, SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] {
            running = servers();
            return running.size() == 1 && running[0] != before &&
                   occurrences(readFile(launcherLog), kProviderAdded) == starts + 1;
        }, kWait)) << readFile(launcherLog);
    }
    std::string listed() {
        ToolRun list;
        EXPECT_TRUE(waitUntil([&] { return (list = run(BULLETIND_PATH, {"list"})).status == 0; }, kWait))
            << list.output << readFile(launcherLog);
        return list.output;
    }
    // Moves the platform's clock on, for every process under the root.
    static bool moveClock(std::chrono::seconds by) {
        struct timeval now{};
        if (platform::clock::getTimeOfDay(&now) != 0) return false;
        now.tv_sec += static_cast<time_t>(by.count());
        return platform::clock::setTimeOfDay(&now) == 0;
    }
};

TEST_F(BulletindE2ETest, AnActivityBulletinPastItsExpiryIsGoneAfterARestart) {
    // The coach's daily-goal progress request: the feed shows its bulletin
    // (expiring at the next midnight) and keeps the request open past the
    // tool's wait, which is short: the request was handed on before the tool
    // hears how many observers took it.
    ToolRun sent;
    ASSERT_TRUE(waitUntil([&] {
        sent = run(HEALTHCTL_PATH, {"coach", "request", "com.ovrin.coaching.manager.daily-goal-progress", "1,2",
                                    "--wait", "0.1"});
        return sent.output.find("sent ") != std::string::npos && sent.output.find("to 0 observers") == std::string::npos;
    }, kWait)) << sent.output << readFile(launcherLog);
    const std::string record = sent.output.substr(sent.output.find("sent ") + 5, 36);
    std::string list;
    ASSERT_TRUE(waitUntil([&] { return (list = listed()).find(record) != std::string::npos; }, kWait))
        << list << readFile(launcherLog);
    EXPECT_NE(list.find("expirationDate"), std::string::npos) << list;

    // Before its expiry a restart keeps it.
    killServer();
    list = listed();
    EXPECT_NE(list.find(record), std::string::npos) << list << readFile(launcherLog);

    // Two days on, past the next midnight wherever the clock's zone puts it.
    ASSERT_TRUE(moveClock(std::chrono::hours(48)));
    killServer();
    list = listed();
    EXPECT_EQ(list.find(record), std::string::npos) << list << readFile(launcherLog);
}

}  // namespace
