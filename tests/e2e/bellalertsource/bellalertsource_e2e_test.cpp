// Firing alarms and timers shown by the shell: the launcher starts the
// time-app service and the shell from their shipped descriptions, the shell
// loads the installed BellAlertSource, and the tools play the user.

#include <gtest/gtest.h>

#include <signal.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/clock/clock.h"
#include "platform/launch/launch_description.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_trigger.h"
#include "platform/value/plist.h"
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

class BellAlertSourceE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        // The shell's button presses and alert animations run on the real
        // clock: a tenth as long, the cases wait for what they leave.
        setenv("CORVEL_UI_ANIMATION_SCALE", "0.1", 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-timeappsd", TIMEAPPSD_PATH}, {"corvel-shelld", SHELLD_PATH}},
             {{BELLALERTSOURCE_BUNDLE, "/System/Library/ShellPlugins/BellAlertSource.bundle"},
              {NIGHTSTANDFACE_BUNDLE, "/System/Library/ShellPlugins/NightstandFace.bundle"}},
             {{fs::canonical(TIMEAPPSCTL_PATH).string(), {{"com.ovrin.timeapps.control", true}}},
              // The test watches the shell between the tools' steps.
              {corvel::testing::selfPath(),
               {{platform::shell::kControlEntitlement, true}, {platform::shell::kUITriggerEntitlement, true}}}}}));
        // The cases that end the service just after its start wait a tenth
        // of a second for its next start, not the launcher's second.
        const std::string service =
            root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/corvel-timeappsd.plist");
        std::optional<platform::Value> description = platform::plist::readFile(service);
        ASSERT_TRUE(description && description->isDictionary()) << service;
        description->set("ThrottleInterval", platform::Value(0.1));
        ASSERT_TRUE(platform::plist::writeFileAtomically(service, *description, platform::plist::Format::Xml));
        launch(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] {
            auto triggers = platform::shell::listUITriggers();
            return triggers && std::any_of(triggers->begin(), triggers->end(), [](const auto &t) {
                       return t.first == "com.ovrin.BellAlertSource.timer";
                   });
        }, kWait)) << readFile(launcherLog);
    }
    void TearDown() override {
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        unsetenv("CORVEL_UI_ANIMATION_SCALE");
        LaunchedSystemTest::TearDown();
    }
    std::string dump() { return run(SHELLD_PATH, {"dump"}).output; }
    // The shell's screen as its control answers it, asked from this process:
    // waits poll it without starting a tool each time.
    std::string screen() {
        const platform::Value reply = platform::shell::uiControl(platform::Value(platform::Value::Dictionary{
            {"action", platform::Value("dump")}}));
        const platform::Value *d = reply.get("dump");
        return d && d->asString() ? *d->asString() : std::string();
    }
    bool shows(const std::string &text) { return screen().find(text) != std::string::npos; }
    std::string sound() { return run(TIMEAPPSCTL_PATH, {"sound"}).output; }
    // The time-app service's process as the launcher last started it.
    pid_t timeAppsPid() {
        const std::string log = readFile(launcherLog);
        const size_t started = log.rfind("started <launch com.ovrin.corvel-timeappsd");
        if (started == std::string::npos) return 0;
        const size_t as = log.find(" as ", started);
        return as == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + as + 4));
    }
};

TEST_F(BellAlertSourceE2ETest, AFiredAlarmShowsFullScreenAndSnoozeReachesTheService) {
    ToolRun added = run(TIMEAPPSCTL_PATH, {"alarm", "add", "07:30", "0", "Wake up"});
    ASSERT_EQ(added.status, 0) << added.output;
    const std::string id = added.output.substr(0, added.output.find('\n'));
    ASSERT_EQ(run(TIMEAPPSCTL_PATH, {"alarm", "fire", id}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return shows("Wake up"); }, kWait)) << dump() << readFile(launcherLog);
    const std::string shown = screen();
    EXPECT_NE(shown.find("DSTUITimeLabel"), std::string::npos) << shown;
    size_t circles = 0;
    for (size_t at = shown.find("TikoClockAlertButton"); at != std::string::npos;
         at = shown.find("TikoClockAlertButton", at + 1))
        ++circles;
    EXPECT_EQ(circles, 2u) << shown;
    EXPECT_NE(shown.find("Snooze"), std::string::npos) << shown;
    ASSERT_TRUE(waitUntil([&] { return sound().find("<true/>") != std::string::npos; }, kWait)) << sound();

    // The snooze circle: right of the dismiss circle, on the large screen.
    ASSERT_EQ(run(SHELLD_PATH, {"tap", "122", "150"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !shows("Wake up"); }, kWait)) << dump();
    ASSERT_TRUE(waitUntil([&] { return run(TIMEAPPSCTL_PATH, {"alarm", "list"}).output.find("<key>Snoozed</key>\n\t\t<true/>") !=
                                       std::string::npos; },
                          kWait))
        << run(TIMEAPPSCTL_PATH, {"alarm", "list"}).output;
    ASSERT_TRUE(waitUntil([&] { return sound().find("<false/>") != std::string::npos; }, kWait)) << sound();
}

// The alert sound plays in the time-app service: killed while an alarm
// shows, the service is started again and told to play it once more.
TEST_F(BellAlertSourceE2ETest, TheAlarmSoundPlaysAgainWhenTheServiceIsStartedAgain) {
    ToolRun added = run(TIMEAPPSCTL_PATH, {"alarm", "add", "06:45", "0", "Rise"});
    ASSERT_EQ(added.status, 0) << added.output;
    const std::string id = added.output.substr(0, added.output.find('\n'));
    ASSERT_EQ(run(TIMEAPPSCTL_PATH, {"alarm", "fire", id}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return shows("Rise"); }, kWait)) << dump() << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return sound().find("<true/>") != std::string::npos; }, kWait)) << sound();

    const pid_t service = timeAppsPid();
    ASSERT_GT(service, 0) << readFile(launcherLog);
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("ended by signal 9") != std::string::npos; }, kWait))
        << readFile(launcherLog);

    ASSERT_TRUE(waitUntil([&] { return sound().find("<key>Playing</key>\n\t<true/>") != std::string::npos; }, kWait))
        << sound() << readFile(launcherLog);
    EXPECT_TRUE(shows("Rise"));
}

// Nothing but the service watches the clock: stopped while no alarm
// shows and no client asks for it, it is started again, and the alarm
// rings at its time.
TEST_F(BellAlertSourceE2ETest, AnAlarmRingsAtItsTimeAfterTheServiceWasStopped) {
    ToolRun added = run(TIMEAPPSCTL_PATH, {"alarm", "add", "05:15", "0", "Unattended"});
    ASSERT_EQ(added.status, 0) << added.output;
    const std::string listed = run(TIMEAPPSCTL_PATH, {"alarm", "list"}).output;
    std::optional<platform::Value> alarms = platform::plist::parse(
        std::span(reinterpret_cast<const uint8_t *>(listed.data()), listed.size()));
    ASSERT_TRUE(alarms && alarms->isArray() && alarms->asArray()->size() == 1) << listed;
    const platform::Value *next = alarms->asArray()->front().get("NextFireDate");
    ASSERT_NE(next, nullptr) << listed;
    const double due = next->realValue();
    ASSERT_GT(due, platform::clock::absoluteTime());

    const pid_t service = timeAppsPid();
    ASSERT_GT(service, 0) << readFile(launcherLog);
    ASSERT_EQ(::kill(service, SIGTERM), 0);
    ASSERT_TRUE(launcherLogs("corvel-timeappsd> exited with status 0", kWait)) << readFile(launcherLog);

    struct timeval at{};
    at.tv_sec = static_cast<time_t>(due + platform::clock::kReferenceDateUnixSeconds) + 1;
    ASSERT_EQ(platform::clock::setTimeOfDay(&at), 0);
    ASSERT_TRUE(waitUntil([&] { return shows("Unattended"); }, kWait)) << dump() << readFile(launcherLog);
}

TEST_F(BellAlertSourceE2ETest, TheEarlierAlertShowsFirstAndTheButtonsAndSwipeDismiss) {
    // A made-up alarm that rang a minute ago, then a timer that ends now.
    ASSERT_EQ(run(SHELLD_PATH, {"trigger", "com.ovrin.BellAlertSource.alarm", "label=Early", "time:date=+-60"}).output,
              "success\n");
    ASSERT_EQ(run(SHELLD_PATH, {"trigger", "com.ovrin.BellAlertSource.timer"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return shows("Early"); }, kWait)) << dump();
    // The timer waits behind it: not on the screen that shows it, nor once
    // the next tool has run.
    EXPECT_FALSE(shows("Timer Done")) << dump();
    // A crown event other than a press leaves it.
    run(SHELLD_PATH, {"button", "1", "1"});
    EXPECT_TRUE(shows("Early"));
    EXPECT_FALSE(shows("Timer Done")) << dump();
    // The crown press (mask 1, event 2) dismisses it; the timer follows.
    EXPECT_EQ(run(SHELLD_PATH, {"button", "1", "2"}).output, "alert\n");
    ASSERT_TRUE(waitUntil([&] { return shows("Timer Done"); }, kWait)) << dump();
    EXPECT_EQ(dump().find("Early"), std::string::npos);
    ASSERT_EQ(run(SHELLD_PATH, {"swipe"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !shows("Timer Done"); }, kWait)) << dump();
    EXPECT_NE(run(SHELLD_PATH, {"trigger", "com.ovrin.BellAlertSource.nothing"}).status, 0);
}

TEST_F(BellAlertSourceE2ETest, TheNightstandShowsOnTheStandAndTakesTheFiringAlarm) {
    EXPECT_NE(run(SHELLD_PATH, {"triggers"}).output.find("com.ovrin.NightstandFace.show"), std::string::npos);
    EXPECT_FALSE(shows("TFKDigitalTimeLabel"));
    ASSERT_EQ(run(SHELLD_PATH, {"dock"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return shows("TFKDigitalTimeLabel"); }, kWait)) << dump();
    ASSERT_EQ(run(SHELLD_PATH, {"trigger", "com.ovrin.BellAlertSource.alarm", "label=Stand"}).output, "success\n");
    ASSERT_TRUE(waitUntil([&] { return shows("Stand"); }, kWait)) << dump();
    ASSERT_EQ(run(SHELLD_PATH, {"undock"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return !shows("TFKDigitalTimeLabel"); }, kWait)) << dump();
}

}  // namespace
