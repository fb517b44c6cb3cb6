// The stopwatch end to end: LapTimerApp as a process over the time-app
// service that the launcher starts at the first connection, the control
// tool and the platform clock playing the user; the stopwatch outlives the
// app, the daemon and the launcher.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "apps/clock/shared/support.h"
#include "platform/clock/clock.h"
#include "platform/prefs/prefs.h"

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using Steady = std::chrono::steady_clock;

namespace {

struct Launcher : corvel::testing::ScopedLauncher {
    Launcher() : ScopedLauncher(CORVEL_LAUNCHD_PATH) {}
};

class ClockStopwatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{LAPTIMERAPP_PATH, {{timeapps::kClientEntitlement, Value(true)}}},
                    {CORVEL_TIMEAPPSCTL_PATH, {{timeapps::kControlEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                              CORVEL_TIMEAPPSD_PATH));
    }
    // What the control tool prints for the command.
    bool ctl(const std::vector<std::string> &args) {
        auto p = ChildProcess::start(CORVEL_TIMEAPPSCTL_PATH, args);
        auto status = p.wait(30s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    // Waits until the launcher answers for the service.
    bool serviceReady() {
        return corvel::testing::waitUntil([&] { return ctl({"stopwatch"}); }, 30s);
    }
    // Moves the platform clock on, for every process.
    static bool moveClock(double seconds) {
        struct timeval now;
        if (platform::clock::getTimeOfDay(&now) != 0) return false;
        double t = double(now.tv_sec) + now.tv_usec / 1e6 + seconds;
        struct timeval later;
        later.tv_sec = static_cast<time_t>(std::floor(t));
        later.tv_usec = static_cast<suseconds_t>((t - std::floor(t)) * 1e6);
        return platform::clock::setTimeOfDay(&later) == 0;
    }
    // Runs the app until it has settled on a screen showing every text
    // asked for (with raw, every piece of its dump); that screen's dump, or
    // "" when it never came. The drawn screen's path is left in shownPNG_.
    std::string appShowing(const std::vector<std::string> &texts, bool raw = false) {
        std::string shots = root_.path() + "/screens-" + std::to_string(runs_++);
        // Its faces' animations on the real clock, a tenth as long: the
        // screen is looked at once they have settled.
        auto app = ChildProcess::startWithOutputIn(root_.path() + "/app.log", LAPTIMERAPP_PATH, {},
                                                   {{"CORVEL_UI_SCREEN_PNG_DIR", shots}, {"CORVEL_UI_ANIMATION_SCALE", "0.1"}});
        std::string found;
        corvel::testing::waitUntil(
            [&] {
                for (const std::string &name : dumpsIn(shots)) {
                    std::string dump = readFile(shots + "/" + name);
                    if (std::all_of(texts.begin(), texts.end(), [&](const std::string &t) {
                            return dump.find(raw ? t : "text=\"" + t + "\"") != std::string::npos;
                        })) {
                        found = dump;
                        shownPNG_ = shots + "/" + name.substr(0, name.size() - 4) + ".png";
                        return true;
                    }
                }
                return false;
            },
            60s);
        app.signal(SIGTERM);
        app.wait(30s);
        if (found.empty()) ADD_FAILURE() << readFile(root_.path() + "/app.log");
        return found;
    }
    static std::vector<std::string> dumpsIn(const std::string &dir) {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) out.push_back(name);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    int runs_ = 0;
    std::string shownPNG_;
    std::optional<timeapps::StopwatchRecord> stopwatch() {
        std::string out = root_.path() + "/ctl.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, {"stopwatch"});
        auto status = p.wait(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        std::string text = readFile(out);
        auto v = plist::parse(Bytes(text.begin(), text.end()));
        return v ? timeapps::StopwatchRecord::fromValue(*v) : std::nullopt;
    }
    static std::vector<std::string> lines(const std::string &dump) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < dump.size()) {
            size_t end = dump.find('\n', at);
            if (end == std::string::npos) end = dump.size();
            out.push_back(dump.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    // The texts shown, of those asked for, in screen order.
    static std::vector<std::string> linesWith(const std::string &dump, const std::vector<std::string> &texts) {
        std::vector<std::string> out;
        for (const std::string &line : lines(dump))
            for (const std::string &t : texts)
                if (line.find("text=\"" + t + "\"") != std::string::npos) out.push_back(t);
        return out;
    }
    // Each lap row's dot colour ("" for none), by row from the top.
    static std::vector<std::string> dots(const std::string &dump) {
        std::vector<std::string> out;
        for (const std::string &line : lines(dump)) {
            if (line.find("LapTimerAppLapCell") != std::string::npos) out.push_back("");
            else if (!out.empty() && line.find(", 8, 8)") == std::string::npos) continue;
            else if (!out.empty() && line.find("bg=#04DE71FF") != std::string::npos) out.back() = "green";
            else if (!out.empty() && line.find("bg=#FF3B30FF") != std::string::npos) out.back() = "red";
        }
        return out;
    }
    corvel::testing::TempRoot root_;
};

TEST_F(ClockStopwatchTest, TheAppShowsTheStopwatchsLapsWhichOutliveItsProcesses) {
    // The digital face lists the laps.
    ASSERT_TRUE(platform::prefs::setValue(apps::kLapTimerAppDomain, apps::kStopwatchStyleKey, Value(int64_t{1})));
    {
        Launcher launcher;
        ASSERT_TRUE(serviceReady());
        // Each lap is the time the clock was moved plus the real time its
        // commands took, which a loaded machine makes long.
        const double moved[] = {10, 12, 9};
        double took[3];
        auto before = Steady::now();
        ASSERT_TRUE(ctl({"stopwatch", "start"}));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(moveClock(moved[i]));
            const auto lapAsked = Steady::now();
            ASSERT_TRUE(ctl({"stopwatch", "lap"}));
            took[i] = std::chrono::duration<double>(Steady::now() - before).count();
            before = lapAsked;
        }
        ASSERT_TRUE(ctl({"stopwatch", "stop"}));
        std::string dump = appShowing({"Lap 3", "Reset"});
        EXPECT_EQ(linesWith(dump, {"Lap 1", "Lap 2", "Lap 3"}), (std::vector<std::string>{"Lap 3", "Lap 2", "Lap 1"}))
            << dump;
        EXPECT_EQ(linesWith(dump, {"Start", "Reset"}), (std::vector<std::string>{"Reset", "Start"})) << dump;
        // The best lap (9 s) green, the worst (12 s) red.
        EXPECT_EQ(dots(dump), (std::vector<std::string>{"green", "red", ""})) << dump;
        auto record = stopwatch();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, timeapps::kStopwatchPaused);
        ASSERT_EQ(record->laps.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(record->laps[i], moved[i] - 0.05) << i;
            EXPECT_LE(record->laps[i], moved[i] + took[i] + 0.05) << i;
        }

        // A client without the entitlement changes nothing.
        auto connection = ipc::Connection::createForService(timeapps::kServiceName, nullptr);
        ASSERT_TRUE(connection);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value reply = connection->sendWithReplySync(
            Value(Value::Dictionary{{"Operation", Value("Stopwatch")}, {"Command", Value("reset")}}), 10s);
        connection->cancel();
        EXPECT_TRUE(reply.get("Error")) << reply.description();
        EXPECT_EQ(stopwatch()->laps.size(), 3u);
    }
    // Launcher, daemon and app all gone: the app started again shows the same stopwatch.
    Launcher launcher;
    ASSERT_TRUE(serviceReady());
    std::string dump = appShowing({"Lap 3"});
    EXPECT_EQ(linesWith(dump, {"Lap 1", "Lap 2", "Lap 3"}), (std::vector<std::string>{"Lap 3", "Lap 2", "Lap 1"}))
        << dump;
    auto record = stopwatch();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, timeapps::kStopwatchPaused);
    EXPECT_EQ(record->laps.size(), 3u);
}

// A command the stopwatch's state leaves undone is told and fails, never
// answered as done: each step from a fresh (stopped) stopwatch.
TEST_F(ClockStopwatchTest, TheToolFailsACommandTheStopwatchLeavesUndone) {
    Launcher launcher;
    ASSERT_TRUE(serviceReady());
    const struct {
        const char *command;
        int status;
        const char *told;  // what the tool says, when it fails
        int64_t state;     // the stopwatch's state afterwards
    } steps[] = {
        {"lap", 1, "corvel-timeappsctl: no running stopwatch to lap\n", timeapps::kStopwatchStopped},
        {"stop", 1, "corvel-timeappsctl: no running stopwatch to stop\n", timeapps::kStopwatchStopped},
        {"reset", 1, "corvel-timeappsctl: no stopped stopwatch to reset\n", timeapps::kStopwatchStopped},
        {"start", 0, nullptr, timeapps::kStopwatchRunning},
        {"start", 1, "corvel-timeappsctl: the stopwatch runs already\n", timeapps::kStopwatchRunning},
        {"reset", 1, "corvel-timeappsctl: no stopped stopwatch to reset\n", timeapps::kStopwatchRunning},
        {"lap", 0, nullptr, timeapps::kStopwatchRunning},
        {"stop", 0, nullptr, timeapps::kStopwatchPaused},
        {"lap", 1, "corvel-timeappsctl: no running stopwatch to lap\n", timeapps::kStopwatchPaused},
        {"reset", 0, nullptr, timeapps::kStopwatchStopped},
    };
    const std::string out = root_.path() + "/step.out";
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, {"stopwatch", step.command});
        auto status = p.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), step.status) << readFile(out);
        if (step.told) {
            EXPECT_EQ(readFile(out), step.told);
        }
        auto record = stopwatch();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, step.state);
    }
}

TEST_F(ClockStopwatchTest, TheFaceSwitchRunUsesThePressMenuStoresTheFaceAndStartsTheStopwatch) {
    Launcher launcher;
    ASSERT_TRUE(serviceReady());
    auto app = ChildProcess::startWithOutputIn(root_.path() + "/app.log", LAPTIMERAPP_PATH, {},
                                               {{"CORVEL_TEST_CLOCK", "1"},
                                                {"CORVEL_UI_RUN_TEST", "SwitchFacesThenStartSession"},
                                                {"CORVEL_UI_TEST_OPTIONS", "beginFace=analog,endFace=digital"},
                                                {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    auto status = app.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << readFile(root_.path() + "/app.log");
    std::string log = readFile(root_.path() + "/app.log");
    for (const char *line : {"Switching to style analog", "Starting test named SwitchFacesThenStartSession",
                             "Pressel menu did appear", "Performing pressel action item (to switch to another face)",
                             "Dismissing pressel menu", "Starting stopwatch",
                             "Finished test named SwitchFacesThenStartSession"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(platform::prefs::copyValue(apps::kLapTimerAppDomain, apps::kStopwatchStyleKey).asInt(),
              std::optional<int64_t>(1));
    // Started by the run, stopped as it ended.
    auto record = stopwatch();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, timeapps::kStopwatchPaused);
}

TEST_F(ClockStopwatchTest, EachFaceShowsFiveLapsAndIsDrawn) {
    Launcher launcher;
    ASSERT_TRUE(serviceReady());
    ASSERT_TRUE(ctl({"stopwatch", "start"}));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(moveClock(3 + i));
        ASSERT_TRUE(ctl({"stopwatch", "lap"}));
    }
    ASSERT_TRUE(ctl({"stopwatch", "stop"}));
    struct Case {
        int64_t style;
        std::vector<std::string> shows;
        const char *absent;
    } cases[] = {
        // The analog face starts on its one large dial: no lap list yet.
        {0, {"LapTimerAppCenteringLabel"}, "LapTimerAppLapCell"},
        {1, {"LapTimerAppLapCell", "text=\"Lap 5\""}, "LapTimerAppGraphCell"},
        {2, {"LapTimerAppGraphCell", "text=\"Lap\"", "text=\"6\""}, "LapTimerAppLapCell"},
        {3, {"LapTimerAppGraphCell", "LapTimerAppCenteringLabel", "text=\"5\""}, "LapTimerAppLapCell"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.style);
        ASSERT_TRUE(platform::prefs::setValue(apps::kLapTimerAppDomain, apps::kStopwatchStyleKey, Value(c.style)));
        std::string dump = appShowing(c.shows, true);
        ASSERT_FALSE(dump.empty());
        EXPECT_EQ(dump.find(c.absent), std::string::npos) << dump;
        std::string png;
        corvel::testing::waitUntil([&] { return (png = readFile(shownPNG_)).size() > 24; }, 30s);
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
    }
}

}  // namespace
