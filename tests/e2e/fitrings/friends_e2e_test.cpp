// FitRingsApp as a process beside corvel-shelld, on the test clock, with
// friends corvel-healthctl imports (the user, a wheelchair user with two
// workouts, one whose day came without goals): the friends page shows its
// sign-in message until the sharing account turns active, then the list; a
// friend added while the page shows appears; a tap opens the friend's day,
// whose "Send Message" has the shell open the messages app with that
// friend's address and adds to both counters; the sort picked is kept and
// still applies after a restart; with demo data, taps open nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/analytics/analytics.h"
#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/e2e/fitrings/fitrings_app_test.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

constexpr const char *kControl = "com.ovrin.FitRingsApp.friends-test-control";
constexpr const char *kMessages = "com.ovrin.Messages";

int run(const std::string &program, const std::vector<std::string> &args) {
    auto child = ChildProcess::start(program, args, {{"TZ", "UTC"}});
    auto status = child.wait(60s);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// The friends page's content for n friend rows: the sort header (38), a
// row pitch of 68 and the message tile (80), as the screen lays them out.
std::string friendsContent(int rows) { return "content=156x" + std::to_string(118 + 68 * rows) + "\n"; }

// A friend's day on top: its rings, and no page indicator of the paged screen.
bool detailShown(const std::string &dump) {
    return dump.find("KUICPageIndicatorView") == std::string::npos && dump.find("FLThreeRingView") != std::string::npos;
}

// The height of the last tiled layout in the dump (the page on top).
double lastContentHeight(const std::string &dump) {
    size_t layout = dump.rfind("KUICTiledLayoutView");
    double w = 0, h = 0;
    if (layout == std::string::npos || std::sscanf(dump.c_str() + dump.find("content=", layout), "content=%lfx%lf", &w, &h) != 2)
        return 0;
    return h;
}

Value person(const std::string &uuid, const std::string &name, bool me, int64_t wheelchair, double goal, int workouts) {
    Value::Dictionary day{{"energy", Value(320.0)}, {"energyGoal", Value(goal)}, {"brisk", Value(25.0)},
                          {"briskGoal", Value(goal > 0 ? 30.0 : 0.0)}, {"hours", Value(7.0)},
                          {"hoursGoal", Value(goal > 0 ? 12.0 : 0.0)}, {"steps", Value(6400.0)},
                          {"pushes", Value(wheelchair == 2 ? 900.0 : 0.0)}, {"wheelchair", Value(wheelchair)}};
    return Value(Value::Dictionary{{"uuid", Value(uuid)}, {"name", Value(name)}, {"isMe", Value(me)},
                                   {"address", Value(uuid + "@example.com")}, {"day", Value(std::move(day))},
                                   {"workouts", Value(int64_t{workouts})}});
}

class FitRingsFriends : public FitRingsAppTest {
  protected:
    FitRingsFriends() : FitRingsAppTest(kControl) {}
    void SetUp() override {
        const std::string deliverables = DELIVERABLES_DIR;
        std::map<std::string, Value::Dictionary> policy;
        policy[fs::canonical("/proc/self/exe").string()][platform::shell::kControlEntitlement] = Value(true);
        policy[fs::canonical(SHELLD_PATH).string()] = corvel::testing::deliverableEntitlements(deliverables, "corvel-shelld");
        policy[fs::canonical(FITRINGS_APP_PATH).string()] = corvel::testing::deliverableEntitlements(deliverables, "FitRingsApp");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-day"}), 0);
        shell = ChildProcess::startWithOutputIn(root.path() + "/shelld.out", SHELLD_PATH, {}, {{"TZ", "UTC"}});
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::shell::kShellServiceName)); }));
    }
    void TearDown() override {
        if (app.running()) {
            app.signal(SIGTERM);
            app.wait(15s);
        }
    }
    // The friends of the header, for today (the tool's "today" is the day it runs).
    void importFriends(const std::vector<Value> &friends, bool accountActive) {
        Value::Array list;
        const std::string today = todayText();
        for (const Value &f : friends) {
            Value::Dictionary out = *f.asDictionary();
            Value::Dictionary day = *out["day"].asDictionary();
            day["day"] = Value(today);
            int64_t workouts = out["workouts"].intValue(0);
            out.erase("day");
            out["days"] = Value(Value::Array{Value(day)});
            Value::Array w;
            for (int64_t i = 0; i < workouts; ++i)
                w.push_back(Value(Value::Dictionary{{"day", Value(today)}, {"activityType", Value(int64_t{37})},
                                                    {"start", Value(todayStart() + 3600.0 * (8 + i))},
                                                    {"end", Value(todayStart() + 3600.0 * (8 + i) + 1800)},
                                                    {"energy", Value(150.0)}}));
            out["workouts"] = Value(std::move(w));
            list.push_back(Value(std::move(out)));
        }
        const std::string file = root.path() + "/friends.plist";
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            file, Value(Value::Dictionary{{"friends", Value(std::move(list))}, {"accountActive", Value(accountActive)}}),
            platform::plist::Format::Xml));
        ASSERT_EQ(run(HEALTHCTL_PATH, {"import-sharing", file}), 0);
    }
    static double todayStart() {
        std::time_t now = std::time(nullptr);
        return static_cast<double>(now - now % 86400) - Value::Date::kUnixOffset;
    }
    static std::string todayText() {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        return text;
    }
    void launch() { launchApp(FITRINGS_APP_PATH); }
    bool tapText(const std::string &text) { return ok({{"action", Value("tapText")}, {"text", Value(text)}}) && advance(1); }
    // The friends page is page 1: a finger drags the pages across.
    bool toFriendsPage() {
        return waitUntil([&] {
            if (dump().find("page=1/2") != std::string::npos) return true;
            ok({{"action", Value("drag")}, {"x", Value(140.0)}, {"y", Value(100.0)}, {"toX", Value(10.0)}, {"toY", Value(100.0)}});
            advance(1);
            return false;
        });
    }
    std::vector<platform::shell::Launch> messagesLaunches() {
        std::vector<platform::shell::Launch> out;
        for (auto &l : platform::shell::launches())
            if (l.bundleID == kMessages) out.push_back(l);
        return out;
    }

    ChildProcess shell;
};

TEST_F(FitRingsFriends, TheListFollowsTheAccountAndAFriendsDayMessagesThatFriend) {
    importFriends({person("me", "Me", true, 1, 500, 0), person("wil", "Wil", false, 2, 400, 2),
                   person("cy", "Cy", false, 1, 0, 0)},
                  false);
    launch();
    ASSERT_TRUE(waitUntil([&] { return dump().find("Sign in to your cloud account") != std::string::npos; })) << dump();
    EXPECT_EQ(dump().find("FLFriendListTileView"), std::string::npos) << "no list while the account is not active";

    ASSERT_EQ(run(HEALTHCTL_PATH, {"sharing-account", "active"}), 0);
    ASSERT_TRUE(waitUntil([&] { return dump().find(friendsContent(3)) != std::string::npos; })) << dump();
    std::string shown = dump();
    EXPECT_NE(shown.find("FLFriendSortHeaderView"), std::string::npos);
    EXPECT_NE(shown.find("FLFriendListTileView"), std::string::npos);
    EXPECT_EQ(shown.find("Sign in to your cloud account"), std::string::npos);

    ASSERT_TRUE(toFriendsPage()) << dump();
    importFriends({person("dee", "Dee", false, 1, 300, 0)}, true);
    ASSERT_TRUE(waitUntil([&] { return dump().find(friendsContent(4)) != std::string::npos; })) << "a change while the page shows";

    // Sorted by Move: the user, Dee, Wil, Cy; Wil's row shown at the top.
    ASSERT_TRUE(ok({{"action", Value("scroll")}, {"pages", Value(0.9)}}));
    ASSERT_TRUE(tapText("Wil")) << dump();
    ASSERT_TRUE(waitUntil([&] { return detailShown(dump()); })) << dump();
    // The sharing tile is the page's last: hold the page at its end.
    ASSERT_TRUE(ok({{"action", Value("scroll")}, {"pages", Value((lastContentHeight(dump()) - 176) / 176)}}));
    ASSERT_TRUE(tapText("Send Message")) << dump();
    ASSERT_TRUE(waitUntil([&] { return !messagesLaunches().empty(); }));
    auto launches = messagesLaunches();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_TRUE(launches[0].options.payloadAnnotation);
    const Value *to = launches[0].options.payloadAnnotation->get("recipients");
    ASSERT_TRUE(to && to->asArray());
    EXPECT_EQ(*to->asArray(), (Value::Array{Value("wil@example.com")}));
    EXPECT_TRUE(launches[0].options.payloadURL.empty()) << "addresses travel as values only";
    EXPECT_TRUE(waitUntil([] {
        return platform::analytics::scalarValue("com.ovrin.FitRingsApp.sharing.message").value_or(0) == 1 &&
               platform::analytics::scalarValue("com.ovrin.FitRingsApp.sharing.message.single").value_or(0) == 1;
    }));

    // Back on the list, the sort picked is kept and survives a restart.
    ASSERT_TRUE(ok({{"action", Value("back")}}) && advance(1));
    ASSERT_TRUE(waitUntil([&] { return dump().find("KUICPageIndicatorView") != std::string::npos; }));
    ASSERT_TRUE(ok({{"action", Value("firmPress")}}) && advance(1));
    EXPECT_NE(dump().find("image=list"), std::string::npos) << "the sort item shows its icon";
    ASSERT_TRUE(tapText("Sort")) << dump();
    ASSERT_TRUE(tapText("Steps")) << dump();
    ASSERT_TRUE(waitUntil([] {
        return platform::prefs::copyValue("com.ovrin.FitRingsApp", "FLFriendListDisplayMode").intValue(-1) == 3;
    }));
    app.signal(SIGTERM);
    app.wait(15s);
    launch();
    ASSERT_TRUE(waitUntil([&] { return dump().find("SORTED BY\\nSTEPS") != std::string::npos; })) << dump();
    EXPECT_EQ(messagesLaunches().size(), 1u);
}

TEST_F(FitRingsFriends, WithDemoDataTheMessageTileOpensNothing) {
    ASSERT_EQ(run(HEALTHCTL_PATH, {"set-setting", "ShouldGenerateDemoData", "true"}), 0);
    importFriends({person("me", "Me", true, 1, 500, 0), person("wil", "Wil", false, 2, 400, 2)}, false);
    launch();
    // Demo data shows the list, though the account is not active.
    ASSERT_TRUE(waitUntil([&] { return dump().find(friendsContent(2)) != std::string::npos; })) << dump();
    ASSERT_TRUE(toFriendsPage());
    ASSERT_TRUE(ok({{"action", Value("scroll")}, {"pages", Value((lastContentHeight(dump()) - 176) / 176)}}));
    ASSERT_TRUE(tapText("Message All")) << dump();
    ASSERT_TRUE(ok({{"action", Value("scroll")}, {"pages", Value(0.0)}}));
    ASSERT_TRUE(tapText("Wil")) << dump();
    ASSERT_TRUE(waitUntil([&] { return detailShown(dump()); })) << dump();
    ASSERT_TRUE(ok({{"action", Value("scroll")}, {"pages", Value((lastContentHeight(dump()) - 176) / 176)}}));
    ASSERT_TRUE(tapText("Send Message")) << dump();
    // Both taps ran on the app's main thread before the dump after them.
    dump();
    const std::string log = corvel::testing::readFile(root.path() + "/app.out");
    EXPECT_NE(log.find("Demo data enabled"), std::string::npos);
    EXPECT_EQ(log.find("tapped on the zidiz"), std::string::npos) << "not even the log line";
    EXPECT_TRUE(messagesLaunches().empty());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.FitRingsApp.sharing.message").value_or(0), 0);
}

}  // namespace
