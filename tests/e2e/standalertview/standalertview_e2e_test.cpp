// The stand reminder as it runs: the sedentary timer's request (played by
// corvel-healthctl) reaches the shell's StandAlertView through the coaching
// service of corvel-vigorlited, shows full screen, and its outcome goes back
// to the service; under do not disturb (corvel-bulletind's, kept across a
// restart) nothing shows.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class StandAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    virtual bool withVitalsBundle() const { return false; }
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        corvel::testing::SystemImage image{
            {{"corvel-notifyd", NOTIFYD_PATH},
             {"corvel-shelld", SHELLD_PATH},
             {"corvel-vigorlited", VIGORLITED_PATH},
             {"corvel-bulletind", BULLETIND_PATH}},
            {{STANDALERTVIEW_BUNDLE, "/System/Library/ShellPlugins/StandAlertView.bundle"}},
            {{fs::canonical(HEALTHCTL_PATH).string(),
              corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-healthctl")},
             // The test watches the shell's screen between the tools' steps.
             {corvel::testing::selfPath(), {{platform::shell::kControlEntitlement, true}}}}};
        if (withVitalsBundle())
            image.bundles.emplace_back(VITALSBUNDLE_BUNDLE, "/System/Library/HealthDaemonPlugins/VitalsBundle.bundle");
        ASSERT_TRUE(corvel::testing::installSystemImage(root, DELIVERABLES_DIR, image));
        launch(LAUNCHD_PATH);
        // Ready: the provider has registered with the coaching service and
        // heard the notification server's do-not-disturb state.
        ASSERT_TRUE(waitUntil([&] {
            const std::string log = readFile(launcherLog);
            return log.find("Coaching observer registered") != std::string::npos &&
                   log.find("isDoNotDisturb is 0") != std::string::npos;
        }, kWait)) << readFile(launcherLog);
    }
    ToolRun run(const std::string &program, const std::vector<std::string> &args) {
        return corvel::testing::runTool(root, program, args, 60s);
    }
    std::string dump() { return run(SHELLD_PATH, {"dump"}).output; }
    // The shell's screen as its control answers it, asked from this process:
    // waits poll it without starting a tool each time.
    bool shows(const std::string &text) {
        const platform::Value reply = platform::shell::uiControl(platform::Value(platform::Value::Dictionary{
            {"action", platform::Value("dump")}}));
        const platform::Value *d = reply.get("dump");
        return d && d->asString() && d->asString()->find(text) != std::string::npos;
    }
    std::string responses() { return run(HEALTHCTL_PATH, {"sedentary", "responses"}).output; }
};

TEST_F(StandAlertViewE2ETest, AStandReminderShowsAndASwipeAnswersTheHealthServices) {
    ToolRun sent = run(HEALTHCTL_PATH, {"sedentary", "1"});
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(sent.output, "sent to 1 observers\n");
    ASSERT_TRUE(waitUntil([&] { return shows("Time to Stand!"); }, kWait)) << dump() << readFile(launcherLog);
    ASSERT_EQ(run(SHELLD_PATH, {"swipe"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !shows("Time to Stand!"); }, kWait)) << dump();
    ASSERT_TRUE(waitUntil([&] { return responses().find("type 1 reason 3") != std::string::npos; }, kWait))
        << responses() << readFile(launcherLog);
}

TEST_F(StandAlertViewE2ETest, TheLongLooksIconOpensTheActivityApp) {
    // The quick look turns into the long look after a twentieth of a second, not two.
    ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
        platform::prefs::pathForDomain("com.ovrin.StandAlertView"), "QuickLookToLongLookTimeout", platform::Value(0.05)));
    ASSERT_EQ(run(HEALTHCTL_PATH, {"sedentary", "1"}).status, 0);
    // The long look's header: the small icon at the top left.
    ASSERT_TRUE(waitUntil([&] { return shows("UIImageView (0, 0, 44, 44)"); }, kWait)) << dump() << readFile(launcherLog);
    ASSERT_EQ(run(SHELLD_PATH, {"tap", "22", "22"}).status, 0);
    ToolRun launches;
    ASSERT_TRUE(waitUntil([&] {
        launches = run(SHELLD_PATH, {"launches"});
        return launches.output.find("FitRingsApp://") != std::string::npos;
    }, kWait)) << launches.output << readFile(launcherLog);
}

TEST_F(StandAlertViewE2ETest, UnderDoNotDisturbNothingShowsAndTheRequestFails) {
    ASSERT_EQ(run(BULLETIND_PATH, {"dnd", "on"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("isDoNotDisturb is 1") != std::string::npos; }, kWait))
        << readFile(launcherLog);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"sedentary", "3", "--active", "4", "--total", "6"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return responses().find("type 3 reason 102") != std::string::npos; }, kWait))
        << responses() << readFile(launcherLog);
    EXPECT_FALSE(shows("Well Done!"));
}

// Do not disturb the wearer turned on is still on after the system stops
// and starts again on the same data.
TEST_F(StandAlertViewE2ETest, DoNotDisturbStaysOnAcrossARestart) {
    ASSERT_EQ(run(BULLETIND_PATH, {"dnd", "on"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("isDoNotDisturb is 1") != std::string::npos; }, kWait))
        << readFile(launcherLog);
    corvel::testing::stopLauncher(launcher);
    ASSERT_FALSE(launcher.running());
    fs::rename(launcherLog, launcherLog + ".before");
    launch(LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = readFile(launcherLog);
        return log.find("Coaching observer registered") != std::string::npos &&
               log.find("isDoNotDisturb is 1") != std::string::npos;
    }, kWait)) << readFile(launcherLog);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"sedentary", "3", "--active", "4", "--total", "6"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return responses().find("type 3 reason 102") != std::string::npos; }, kWait))
        << responses() << readFile(launcherLog);
}

// The health daemon with its activity plug-in: the sedentary timer's
// request passes the plug-in's gate only once the activity app is set up
// (a Move goal for today).
class VitalsBundleE2ETest : public StandAlertViewE2ETest {
  protected:
    bool withVitalsBundle() const override { return true; }
};

TEST_F(VitalsBundleE2ETest, TheStandReminderPassesTheGateOnceTheActivityAppIsSetUp) {
    ASSERT_NE(readFile(launcherLog).find("Loaded the health daemon plug-in com.ovrin.VitalsBundle"), std::string::npos)
        << readFile(launcherLog);
    ToolRun fired = run(HEALTHCTL_PATH, {"sedentary", "1"});
    ASSERT_EQ(fired.output, "fired the sedentary timer\n");
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("setup is NOT complete") != std::string::npos; }, kWait))
        << readFile(launcherLog);
    EXPECT_FALSE(shows("Time to Stand!"));
    ASSERT_EQ(run(HEALTHCTL_PATH, {"set-goal", "move", "500"}).status, 0);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"sedentary", "1"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return shows("Time to Stand!"); }, kWait)) << dump() << readFile(launcherLog);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"sedentary", "hide"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !shows("Time to Stand!"); }, kWait)) << dump();
    ASSERT_TRUE(waitUntil([&] { return responses().find("type 1 reason 6") != std::string::npos; }, kWait))
        << responses() << readFile(launcherLog);
}

}  // namespace
