// The launch placeholder end to end: the launcher starts the time-app
// service and the shell from their shipped descriptions, the shell loads the
// installed ClockPlaceholderSource, LapTimerApp changes its face through its
// press menu, and the shell's control asks what a cold launch shows.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class ClockPlaceholderE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-timeappsd", TIMEAPPSD_PATH}, {"corvel-shelld", SHELLD_PATH}},
             {{CLOCKPLACEHOLDERSOURCE_BUNDLE, "/System/Library/ShellPlugins/ClockPlaceholderSource.bundle"}},
             {{fs::canonical(LAPTIMERAPP_PATH).string(),
               corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "LapTimerApp")},
              {fs::canonical(TIMEAPPSCTL_PATH).string(), {{"com.ovrin.timeapps.control", true}}}}}));
        launch(LAUNCHD_PATH);
    }
    std::string placeholder(const std::vector<std::string> &args) {
        ToolRun r = run(SHELLD_PATH, args);
        return r.status == 0 ? r.output : "";
    }
};

TEST_F(ClockPlaceholderE2ETest, AColdLaunchShowsThePlaceholderOfTheFaceChosenInThePressMenuAndTheState) {
    // Nothing stored yet, stopped.
    ASSERT_TRUE(waitUntil(
        [&] { return placeholder({"placeholder", "com.ovrin.LapTimerApp"}) == "AnalogDefault-stopped 156x195\n"; },
        kWait))
        << placeholder({"placeholder", "com.ovrin.LapTimerApp"}) << readFile(launcherLog);

    const std::string appLog = root.path() + "/app.log";
    auto app = ChildProcess::startWithOutputIn(appLog, LAPTIMERAPP_PATH, {},
                                               {{"CORVEL_TEST_CLOCK", "1"},
                                                {"CORVEL_UI_RUN_TEST", "SwitchFacesThenStartSession"},
                                                {"CORVEL_UI_TEST_OPTIONS", "beginFace=analog,endFace=graph"},
                                                {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    auto status = app.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(appLog);
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.LapTimerApp", "StopwatchStyle").asInt(), std::optional<int64_t>(2));

    ASSERT_EQ(run(TIMEAPPSCTL_PATH, {"stopwatch", "start"}).status, 0);
    EXPECT_EQ(placeholder({"placeholder", "com.ovrin.LapTimerApp"}), "GraphDefault-running 156x195\n");
    EXPECT_EQ(placeholder({"placeholder", "com.ovrin.LapTimerApp", "resume"}), "none\n");
    ASSERT_EQ(run(TIMEAPPSCTL_PATH, {"stopwatch", "stop"}).status, 0);
    EXPECT_EQ(placeholder({"placeholder", "com.ovrin.LapTimerApp"}), "GraphDefault-paused 156x195\n");

    // The timer's: none without one, then its running artwork.
    EXPECT_EQ(placeholder({"placeholder", "com.ovrin.private.TikoTimer"}), "none\n");
    ASSERT_EQ(run(TIMEAPPSCTL_PATH, {"timer", "start", "60"}).status, 0);
    EXPECT_EQ(placeholder({"placeholder", "com.ovrin.private.TikoTimer"}), "TikoTimerRunningDefault 156x195\n");
}

}  // namespace
