// FitRingsApp as a process for a user without a Move goal, on the test
// clock, driven from outside as a hand would: the introduction plays once
// (the backlight held), the page control reaches the summary, "Get Started",
// five metrics set by tap and crown (the wheelchair explanation until OK),
// "Continue", "Moderately", plus twice, "Start Moving": the health store
// holds the goal, the telemetry store the setup's keys, and the activity
// page follows. Each screen's dump is compared with its golden file
// (CORVEL_UPDATE_GOLDEN=1 rewrites them).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/analytics/analytics.h"
#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/value/plist.h"
#include "tests/e2e/fitrings/fitrings_app_test.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kControl = "com.ovrin.FitRingsApp.test-control";

int run(const std::string &program, const std::vector<std::string> &args, const std::string *output = nullptr) {
    auto child = output ? ChildProcess::startWithOutputIn(*output, program, args, {{"TZ", "UTC"}})
                        : ChildProcess::start(program, args, {{"TZ", "UTC"}});
    auto status = child.wait(std::chrono::seconds(60));
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// The centre, in screen points, of the n-th view (1 first) of a dump whose
// line holds the text (frames are in their superview's points, less its
// scroll offset).
std::optional<std::pair<double, double>> centreOf(const std::string &dump, const std::string &text, int nth = 1) {
    struct Level {
        size_t indent;
        double x, y;
    };
    std::vector<Level> origins;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        while (!origins.empty() && origins.back().indent >= indent) origins.pop_back();
        double x, y, w, h;
        const size_t open = line.find(" (");
        if (open == std::string::npos || std::sscanf(line.c_str() + open, " (%lf, %lf, %lf, %lf)", &x, &y, &w, &h) != 4) continue;
        double bx = origins.empty() ? 0 : origins.back().x, by = origins.empty() ? 0 : origins.back().y;
        double ax = bx + x, ay = by + y;
        if (line.find(text) != std::string::npos && --nth == 0) return std::pair<double, double>{ax + w / 2, ay + h / 2};
        double ox = 0, oy = 0;
        if (size_t o = line.find(" offset=("); o != std::string::npos) std::sscanf(line.c_str() + o, " offset=(%lf, %lf)", &ox, &oy);
        origins.push_back({indent, ax - ox, ay - oy});
    }
    return std::nullopt;
}

class FitRingsSetup : public FitRingsAppTest {
  protected:
    FitRingsSetup() : FitRingsAppTest(kControl) {}
    void SetUp() override {
        std::map<std::string, Value::Dictionary> policy;
        policy[fs::canonical("/proc/self/exe").string()][platform::shell::kControlEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-day"}), 0);
        ASSERT_EQ(run(HEALTHCTL_PATH, {"clear-goal", "move"}), 0) << "a user not yet set up";
    }
    void launch() { launchApp(FITRINGS_APP_PATH); }
    bool tapAt(const std::string &text, int nth = 1, double dx = 0, double dy = 0) {
        auto at = centreOf(dump(), text, nth);
        return at && ok({{"action", Value("tap")}, {"x", Value(at->first + dx)}, {"y", Value(at->second + dy)}}) && advance(1);
    }
    bool crown(double points) { return ok({{"action", Value("crown")}, {"points", Value(points)}}) && advance(0.5); }
    // The dump matches the screen's golden file (written afresh when asked).
    void expectScreen(const std::string &name) {
        std::string now = dump();
        std::string path = std::string(FITRINGS_GOLDEN_DIR) + "/" + name + ".golden.txt";
        const char *update = std::getenv("CORVEL_UPDATE_GOLDEN");
        if (update && std::string(update) == "1") {
            std::FILE *f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fwrite(now.data(), 1, now.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(now, corvel::testing::readFile(path)) << name;
    }
    // Opens a metric row, turns its wheel, and answers OK.
    void setMetric(const std::string &row, double crownPoints) {
        ASSERT_TRUE(tapAt("text=\"" + row + "\"")) << row;
        if (crownPoints != 0) {
            ASSERT_TRUE(crown(crownPoints)) << row;
        }
        ASSERT_TRUE(tapAt("text=\"OK\"")) << row;
    }
};

TEST_F(FitRingsSetup, AUserWithoutAGoalGoesFromTheIntroductionToTheirFirstMoveGoal) {
    launch();
    // The introduction starts once the app is active, which the shell tells
    // it in its own time; its first step shows the page control.
    ASSERT_TRUE(waitUntil([&] {
        std::string now = dump();
        size_t at = now.find("UIPageControl");
        return at != std::string::npos && now.substr(at, now.find('\n', at) - at).find(" hidden") == std::string::npos;
    }, std::chrono::seconds(30)));
    // It plays on the app's clock, its steps started as their parts come in:
    // the clock moves until nothing animates any more. Between two steps
    // (a fill's end and the split that follows it) nothing animates for a
    // moment: the screen is the end only once it stays so across a move of
    // the clock longer than such a pause.
    std::string still;
    ASSERT_TRUE(waitUntil([&] {
        std::string now = advance(0.5) ? dump() : std::string();
        const bool ended = !now.empty() && now.find(" anim=") == std::string::npos && now == still;
        still = now;
        return ended;
    }, std::chrono::seconds(30)))
        << "the introduction plays to its end";
    expectScreen("intro");
    // The page control's right half moves one page at a time, to the summary
    // (it stands partly below the screen's edge).
    for (int page = 1; page <= 4; ++page) ASSERT_TRUE(tapAt("UIPageControl", 1, 40, -6)) << page;
    std::string summary = dump();
    EXPECT_NE(summary.find("page=4/5"), std::string::npos) << summary;
    expectScreen("summary");
    ASSERT_TRUE(tapAt("text=\"Get Started\""));
    expectScreen("metrics");
    setMetric("Sex", 22);          // one row on: Male
    setMetric("Age", 0);           // thirty years before today
    setMetric("Weight", 22 * 3);   // three rows on
    ASSERT_TRUE(crown(100)) << "the crown scrolls the rows below into view";
    setMetric("Height", 0);
    ASSERT_TRUE(crown(100));
    ASSERT_TRUE(tapAt("text=\"Wheelchair\""));
    std::string explained = dump();
    ASSERT_NE(explained.find("Choosing Yes counts pushes"), std::string::npos) << explained;
    // The explanation's OK is the last one on the screen; the editor's follows once it has gone.
    int oks = 0;
    for (size_t at = explained.find("text=\"OK\""); at != std::string::npos; at = explained.find("text=\"OK\"", at + 1)) ++oks;
    ASSERT_TRUE(tapAt("text=\"OK\"", oks));
    ASSERT_TRUE(tapAt("text=\"OK\""));
    expectScreen("metrics-set");
    ASSERT_TRUE(tapAt("text=\"Continue\""));
    expectScreen("activity-level");
    ASSERT_TRUE(tapAt("Moderately"));
    std::string editor = dump();
    ASSERT_NE(editor.find("Here's your daily Move goal:"), std::string::npos) << editor;
    ASSERT_TRUE(tapAt("KWGAdjustAcceptAdjustableButton", 2));
    ASSERT_TRUE(tapAt("KWGAdjustAcceptAdjustableButton", 2));
    expectScreen("move-goal");
    ASSERT_TRUE(tapAt("text=\"Start Moving\""));
    // The activity page follows once the store's new summary has come.
    std::string activity;
    EXPECT_TRUE(waitUntil([&] {
        advance(0.2);
        activity = dump();
        return activity.find("FLThreeRingView") != std::string::npos;
    }, std::chrono::seconds(20)))
        << "the activity page follows:\n" << activity;

    std::string out = root.path() + "/summary.plist";
    ASSERT_EQ(run(HEALTHCTL_PATH, {"summary"}, &out), 0);
    std::string text = corvel::testing::readFile(out);
    auto parsed = platform::plist::parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    ASSERT_TRUE(parsed);
    const Value *goal = parsed->get("activeEnergyBurnedGoal");
    ASSERT_NE(goal, nullptr);
    EXPECT_GT(goal->realValue(0), 0) << "the first goal is in the store";

    // The app writes its telemetry about a second after the first change.
    EXPECT_TRUE(waitUntil([] { return platform::analytics::scalarValue("com.ovrin.fitrings.setup.complete").value_or(0) == 1; },
                          std::chrono::seconds(20)));
    auto initial = platform::analytics::distributionValues("com.ovrin.fitrings.calorieGoal.initialValue");
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0], goal->realValue(0));
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.setup.complete").value_or(0), 1);
}

}  // namespace
