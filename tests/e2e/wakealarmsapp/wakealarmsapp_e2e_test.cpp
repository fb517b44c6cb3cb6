// The alarm app end to end: WakeAlarmsApp over corvel-timeappsd, which the
// launcher starts at the first connection, driven by taps and the crown
// through the app's control service; corvel-timeappsctl changes alarms as
// another process would, and this test's own alarm manager is a second
// client of the store.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ipc/peer_set.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/sqlite/store.h"
#include "platform/timeapps/alarms.h"
#include "platform/timeapps/service.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/ui.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using namespace platform::runtime::literals;
using platform::runtime::Id;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kControl = "com.ovrin.WakeAlarmsApp.e2e.control";

struct Launcher : corvel::testing::ScopedLauncher {
    Launcher() : ScopedLauncher(CORVEL_LAUNCHD_PATH) {}
};

class WakeAlarmsAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{WAKEALARMSAPP_PATH, {{timeapps::kClientEntitlement, Value(true)}}},
                    {CORVEL_TIMEAPPSCTL_PATH, {{timeapps::kControlEntitlement, Value(true)}}},
                    {selfPath(), {{timeapps::kClientEntitlement, Value(true)}, {shell::kControlEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                              CORVEL_TIMEAPPSD_PATH));
    }
    // corvel-timeappsctl's output, or nothing when it failed.
    std::optional<std::string> ctl(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl.out";
        auto p = ChildProcess::startWithOutputIn(out, CORVEL_TIMEAPPSCTL_PATH, args);
        auto status = p.wait(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return readFile(out);
    }
    std::vector<timeapps::AlarmRecord> stored() {
        std::vector<timeapps::AlarmRecord> out;
        auto text = ctl({"alarm", "list"});
        auto v = text ? plist::parse(Bytes(text->begin(), text->end())) : std::nullopt;
        if (v && v->isArray())
            for (const Value &a : *v->asArray())
                if (auto r = timeapps::AlarmRecord::fromValue(a)) out.push_back(*r);
        return out;
    }
    // The launcher takes a moment to listen for the service at first.
    std::string addAlarm(const std::string &time) {
        std::optional<std::string> id;
        waitUntil([&] { return (id = ctl({"alarm", "add", time})).has_value(); });
        return id ? id->substr(0, id->find('\n')) : std::string();
    }
    Value control(Value request) { return shell::appUIControl(kControl, request); }
    bool act(const char *action, const char *key = nullptr, Value value = Value()) {
        Value request(Value::Dictionary{{"action", Value(action)}});
        if (key) request.set(key, value);
        Value reply = control(request);
        const Value *r = reply.get("result");
        return r && r->boolValue();
    }
    std::string dump() {
        Value reply = control(Value(Value::Dictionary{{"action", Value("dump")}}));
        const Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    bool shows(const std::string &text) { return dump().find("text=\"" + text + "\"") != std::string::npos; }
    // The main loop of this process turns until the condition holds.
    static bool pumpUntil(const std::function<bool()> &condition) {
        return waitUntil([&] {
            ui::input::settle();
            return condition();
        }, 20s);
    }
    // The dump of the row showing the time, up to the next row.
    std::string rowOf(const std::string &screen, const std::string &time) {
        const size_t at = screen.find("text=\"" + time + "\"");
        const size_t row = at == std::string::npos ? at : screen.rfind("WakeAlarmsAppMainListCell (", at);
        if (row == std::string::npos) return {};
        return screen.substr(row, screen.find("WakeAlarmsAppMainListCell (", at) - row);
    }
    // Whether the row's switch is on ("" when no row shows the time).
    std::string switchOf(const std::string &time) {
        const std::string row = rowOf(dump(), time);
        const size_t at = row.find("Switch (");
        if (at == std::string::npos) return {};
        const std::string line = row.substr(at, row.find('\n', at) - at);
        return line.size() > 3 && line.compare(line.size() - 3, 3, " on") == 0 ? "on" : "off";
    }
    ChildProcess startApp(std::map<std::string, std::string> env, const std::string &log) {
        // Pushes, pops and scrolls on the real clock: short, the cases wait
        // for what they show.
        env.emplace("CORVEL_UI_ANIMATION_SCALE", "0.1");
        return ChildProcess::startWithOutputIn(log, WAKEALARMSAPP_PATH, {}, env);
    }
    corvel::testing::TempRoot root_;
};

TEST_F(WakeAlarmsAppTest, TheListAddsSwitchesAndFollowsTheStoreAndOpensTheAlarmItsURLNames) {
    Launcher launcher;
    const std::string early = addAlarm("06:00"), later = addAlarm("09:00");
    ASSERT_FALSE(early.empty());
    ASSERT_FALSE(later.empty());

    // The second client: this process's own manager.
    auto manager = ui::make<timeapps::QZAlarmManager>(timeapps::QZAlarmManager::runtimeClass(), "init"_sel);
    int added = 0;
    Id token = ui::QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        timeapps::QZAlarmManagerAlarmsAdded, manager, nullptr, [&](const auto &) { ++added; });

    const std::string log = root_.path() + "/app.log";
    auto app = startApp({{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"CORVEL_LOG_DEBUG", "1"}}, log);
    ASSERT_TRUE(waitUntil([&] { return shows("6:00AM") && shows("9:00AM"); }, 20s)) << readFile(log);

    // Add → wheels → 7:30 → set.
    ASSERT_TRUE(act("tapText", "text", Value("Add Alarm")));
    // Once the push has ended, the list is off screen.
    ASSERT_TRUE(waitUntil([&] { return shows("Set") && !shows("Add Alarm"); })) << dump();
    ASSERT_TRUE(act("crown", "points", Value(70.0))) << dump();
    ASSERT_TRUE(act("tapText", "text", Value("00")));
    ASSERT_TRUE(act("crown", "points", Value(300.0)));
    ASSERT_TRUE(waitUntil([&] { return shows("7") && shows("30"); })) << dump();
    ASSERT_TRUE(act("tapText", "text", Value("Set")));
    ASSERT_TRUE(waitUntil([&] { return shows("7:30AM"); })) << dump();
    std::string added730;
    for (const auto &r : stored())
        if (r.hour == 7 && r.minute == 30 && r.enabled) added730 = r.alarmID;
    EXPECT_FALSE(added730.empty());
    EXPECT_TRUE(pumpUntil([&] { return added > 0; }));
    ui::QFNotificationCenter::defaultCenter()->removeObserver(token);

    // Another process removes one alarm and updates another: the rows follow,
    // the update between its two trace points.
    ASSERT_TRUE(ctl({"alarm", "remove", early}));
    ASSERT_TRUE(waitUntil([&] { return !shows("6:00AM"); })) << dump();
    ASSERT_TRUE(ctl({"alarm", "update", later, "09:10"}));
    ASSERT_TRUE(waitUntil([&] { return shows("9:10AM"); })) << dump();
    EXPECT_TRUE(waitUntil([&] {
        const std::string text = readFile(log);
        return text.find("trace 0x2bcc000c") != std::string::npos && text.find("trace 0x2bcc0010") != std::string::npos;
    }));

    // A tap beside the 7:30 row's switch turns its alarm off: one change, one write.
    const std::string screen = dump();
    float offsetX = 0, offsetY = 0, x = 0, y = 0, w = 0, h = 0;
    const size_t table = screen.find("offset=(");
    ASSERT_NE(table, std::string::npos);
    ASSERT_EQ(std::sscanf(screen.c_str() + table, "offset=(%f, %f)", &offsetX, &offsetY), 2);
    const size_t row = screen.rfind("WakeAlarmsAppMainListCell (", screen.find("text=\"7:30AM\""));
    ASSERT_NE(row, std::string::npos);
    ASSERT_EQ(std::sscanf(screen.c_str() + row, "WakeAlarmsAppMainListCell (%f, %f, %f, %f)", &x, &y, &w, &h), 4);
    Value tap(Value::Dictionary{{"action", Value("tap")}, {"x", Value(double(x + w - 2))}, {"y", Value(double(y - offsetY + h / 2))}});
    ASSERT_TRUE(control(tap).get("result") && control(Value(Value::Dictionary{{"action", Value("dump")}})).get("dump"));
    EXPECT_TRUE(waitUntil([&] {
        for (const auto &r : stored())
            if (r.alarmID == added730) return !r.enabled;
        return false;
    }));
    // Still off a moment later: the touch's end did not turn it back.
    EXPECT_TRUE(shows("7:30AM"));
    for (const auto &r : stored()) {
        if (r.alarmID == added730) {
            EXPECT_FALSE(r.enabled);
        }
    }

    // The URL naming an alarm answers and leaves the list shown.
    EXPECT_TRUE(act("url", "url", Value("wakealarmsapp://list/" + later)));
    EXPECT_TRUE(shows("9:10AM"));
    EXPECT_FALSE(act("url", "url", Value("otherapp://list/" + later)));
    EXPECT_FALSE(act("url", "url", Value("wakealarmsapp://list/%25@%25n")) && !shows("9:10AM"));

    app.signal(SIGTERM);
    auto status = app.wait(30s);
    ASSERT_TRUE(status);
}

// A switch turned while the store takes no change (a full disk, here a
// trigger in its place) goes back to what is stored, as the store keeps it.
TEST_F(WakeAlarmsAppTest, ASwitchTheStoreRefusesShowsTheAlarmAsStored) {
    Launcher launcher;
    const std::string id = addAlarm("07:30");
    ASSERT_FALSE(id.empty());
    const std::string log = root_.path() + "/app.log";
    auto app = startApp({{"CORVEL_UI_CONTROL_SERVICE", kControl}}, log);
    ASSERT_TRUE(waitUntil([&] { return switchOf("7:30AM") == "on"; }, 20s)) << dump() << readFile(log);
    {
        sqlite::Db db;
        ASSERT_FALSE(sqlite::open(db, root_.resolve(timeapps::kStorePath), sqlite::Options{}));
        ASSERT_FALSE(
            sqlite::exec(db.db, "CREATE TRIGGER refused BEFORE INSERT ON alarms BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }
    const std::string screen = dump();
    float offsetX = 0, offsetY = 0, x = 0, y = 0, w = 0, h = 0;
    const size_t table = screen.find("offset=(");
    ASSERT_NE(table, std::string::npos);
    ASSERT_EQ(std::sscanf(screen.c_str() + table, "offset=(%f, %f)", &offsetX, &offsetY), 2);
    const std::string row = rowOf(screen, "7:30AM");
    ASSERT_EQ(std::sscanf(row.c_str(), "WakeAlarmsAppMainListCell (%f, %f, %f, %f)", &x, &y, &w, &h), 4) << screen;
    Value tap(Value::Dictionary{{"action", Value("tap")}, {"x", Value(double(x + w - 2))}, {"y", Value(double(y - offsetY + h / 2))}});
    ASSERT_TRUE(control(tap).get("result"));
    EXPECT_TRUE(waitUntil([&] { return switchOf("7:30AM") == "on"; })) << dump();
    const auto kept = stored();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].enabled);
    EXPECT_NE(readFile(log).find("The alarm store refused an updated alarm"), std::string::npos) << readFile(log);

    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait(30s));
}

// Alarms removed by another process while the list is scrolled to its end:
// the list comes to rest on what is left instead of showing nothing.
TEST_F(WakeAlarmsAppTest, AListScrolledToItsEndShowsTheAlarmsLeftAfterARemoval) {
    Launcher launcher;
    std::vector<std::string> ids;
    for (const char *time : {"01:00", "02:00", "03:00", "04:00", "05:00", "06:00"}) {
        ids.push_back(addAlarm(time));
        ASSERT_FALSE(ids.back().empty());
    }
    const std::string log = root_.path() + "/app.log";
    auto app = startApp({{"CORVEL_UI_CONTROL_SERVICE", kControl}}, log);
    ASSERT_TRUE(waitUntil([&] { return shows("1:00AM"); }, 20s)) << dump() << readFile(log);
    // The finger takes the list to its end, as far as it goes.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(control(Value(Value::Dictionary{{"action", Value("drag")}, {"x", Value(78.0)}, {"y", Value(180.0)},
                                                    {"toX", Value(78.0)}, {"toY", Value(0.0)}}))
                        .get("result"));
    ASSERT_TRUE(waitUntil([&] { return shows("Add Alarm") && !shows("1:00AM"); })) << dump();
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(ctl({"alarm", "remove", ids[i]}));
    EXPECT_TRUE(waitUntil([&] { return shows("1:00AM") && shows("Add Alarm") && !shows("6:00AM"); })) << dump();

    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait(30s));
}

// An alarm shows at its own hour and minute whatever the host's zone and the
// device's: the row's date is made in one and written in the other.
TEST_F(WakeAlarmsAppTest, AnAlarmShowsItsOwnTimeInEveryZone) {
    Launcher launcher;
    ASSERT_FALSE(addAlarm("07:03").empty());
    const struct {
        const char *host, *device;  // no device zone: none is set
    } cases[] = {{"America/New_York", nullptr}, {"UTC", "Asia/Tokyo"}, {"Asia/Kolkata", "America/Los_Angeles"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + (c.device ? c.device : "-"));
        if (c.device) {
            ASSERT_EQ(platform::timezone::setSystemTimeZone(c.device), 0);
        }
        const std::string log = root_.path() + "/zone.log";
        auto app = startApp({{"CORVEL_UI_CONTROL_SERVICE", kControl}, {"TZ", c.host}}, log);
        EXPECT_TRUE(waitUntil([&] { return shows("7:03AM"); }, 20s)) << dump();
        app.signal(SIGTERM);
        ASSERT_TRUE(app.wait(20s));
    }
}

// The tool's alarm IDs are never those of earlier runs: the store outlives
// process IDs, and a run that has an earlier one's again still adds.
TEST_F(WakeAlarmsAppTest, TheToolAddsWhateverIDsItsEarlierRunsGave) {
    Launcher launcher;
    ASSERT_FALSE(addAlarm("06:00").empty());
    // The shell waits on the gate, then becomes the tool: the tool's process
    // ID is known before it runs.
    const std::string gate = root_.path() + "/gate", out = root_.path() + "/add.out";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto tool = ChildProcess::startWithOutputIn(
        out, "/bin/sh", {"-c", "read go < \"$0\" && exec \"$1\" alarm add 08:00", gate, CORVEL_TIMEAPPSCTL_PATH});
    // What an earlier run of that process ID would have added.
    timeapps::AlarmRecord earlier;
    earlier.alarmID = "ctl-" + std::to_string(tool.pid()) + "-1";
    earlier.hour = 7;
    Value reply = ipc::requestOnce("e2e_wakealarmsapp_test", timeapps::kServiceName,
                                   Value(Value::Dictionary{{"Operation", Value("Alarms")},
                                                           {"Command", Value("add")},
                                                           {"Alarm", earlier.toValue()}}));
    ASSERT_TRUE(reply.isDictionary() && !reply.get("Error")) << reply.description();
    int fd = -1;
    ASSERT_TRUE(waitUntil([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);

    auto status = tool.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(out);
    std::vector<std::string> times;
    for (const auto &a : stored()) times.push_back(std::to_string(a.hour) + ":" + std::to_string(a.minute));
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<std::string>{"6:0", "7:0", "8:0"}));
}

TEST_F(WakeAlarmsAppTest, TheNavigationTestRunsThroughAllEightScreensAndEnds) {
    Launcher launcher;
    ASSERT_FALSE(addAlarm("06:00").empty());
    ASSERT_FALSE(addAlarm("07:00").empty());
    const std::string log = root_.path() + "/navigate.log";
    // On the test clock its sixteen animated pushes and pops end at once.
    auto app = startApp({{"CORVEL_TEST_CLOCK", "1"},
                         {"CORVEL_UI_RUN_TEST", "NavigateAlarmScreens"},
                         {"CORVEL_UI_TEST_OPTIONS", "iterations=2"},
                         {"CORVEL_UI_EXIT_AFTER_TEST", "1"},
                         {"CORVEL_UI_TEST_HOOKS", "1"}},
                        log);
    auto status = app.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log);
    const std::string text = readFile(log);
    size_t at = 0;
    for (int iteration = 0; iteration < 2; ++iteration)
        for (const char *name : {"1 Navigate Alarm From Main To Detail", "2 Navigate Alarm From Detail To Repeat",
                                 "3 Navigate Alarm From Repeat To Detail", "4 Navigate Alarm From Detail To WOT",
                                 "5 Navigate Alarm From WOT To Detail", "6 Navigate Alarm From Detail To Label",
                                 "7 Navigate Alarm From Label To Detail", "8 Navigate Alarm Detail To Main"}) {
            at = text.find(std::string("Subtest ") + name + " of NavigateAlarmScreens finished", at);
            ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        }
    EXPECT_NE(text.find("Test NavigateAlarmScreens finished", at), std::string::npos) << text;
}

}  // namespace
