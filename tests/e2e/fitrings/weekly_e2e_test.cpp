// FitRingsApp as a process over the sample week and friends corvel-healthctl
// seeds, on the test clock, driven from outside: a firm press on the
// activity page shows its menu, "Weekly Summary" the week's digest and totals (its dump
// matched with a golden file; CORVEL_UPDATE_GOLDEN=1 rewrites it), and the
// status bar's "Done" closes it again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "tests/e2e/fitrings/fitrings_app_test.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kControl = "com.ovrin.FitRingsApp.weekly-test-control";

int run(const std::string &program, const std::vector<std::string> &args) {
    auto child = ChildProcess::start(program, args, {{"TZ", "UTC"}});
    auto status = child.wait(std::chrono::seconds(60));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

class FitRingsWeekly : public FitRingsAppTest {
  protected:
    FitRingsWeekly() : FitRingsAppTest(kControl) {}
    void SetUp() override {
        std::map<std::string, Value::Dictionary> policy;
        policy[fs::canonical("/proc/self/exe").string()][platform::shell::kControlEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-week"}), 0);
        // The fitness week ends today, whatever day the test runs on: the
        // summary then holds all seven seeded days.
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        int firstDay = (utc.tm_wday + 1) % 7 + 1;  // the weekday after today, Sunday = 1
        ASSERT_EQ(run(HEALTHCTL_PATH, {"set-setting", "FirstDayOfWeekForWeeklyGoalCalculations", std::to_string(firstDay)}), 0);
        launchApp(FITRINGS_APP_PATH);
    }
};

TEST_F(FitRingsWeekly, TheMenusWeeklySummaryShowsTheWeekAndDoneClosesIt) {
    // The activity page has all eleven tiles once the app is active and the
    // store has answered, the day's workouts last; the friends page beside
    // it lists the seeded friends once the sharing account's status is in.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::string now = dump();
            return now.find("FLThreeRingView") != std::string::npos && now.find("content=156x819.5") != std::string::npos &&
                   now.find("FLFriendListTileView") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << dump();
    // The menu asks the store for the week as it is built; the summary shows
    // the message until that answer has come, so the first opening may be early.
    std::string shown;
    bool content = waitUntil(
        [&] {
            if (!ok({{"action", Value("firmPress")}})) return false;
            if (!ok({{"action", Value("tapText")}, {"text", Value("Weekly Summary")}}) || !advance(1)) return false;
            shown = dump();
            if (shown.find("FLWeeklyGoalBulletinView") != std::string::npos) return true;
            ok({{"action", Value("statusBarTitle")}});
            advance(1);
            return false;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(content) << shown;
    std::string path = std::string(FITRINGS_GOLDEN_DIR) + "/weekly-summary.golden.txt";
    const char *update = std::getenv("CORVEL_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(shown.data(), 1, shown.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(shown, corvel::testing::readFile(path));

    ASSERT_TRUE(ok({{"action", Value("statusBarTitle")}})) << "Done";
    ASSERT_TRUE(advance(1));
    std::string after = dump();
    EXPECT_EQ(after.find("FLWeeklyGoalBulletinView"), std::string::npos) << after;
    EXPECT_NE(after.find("FLThreeRingView"), std::string::npos) << after;
    EXPECT_TRUE(app.running());
}

}  // namespace
