// FitRingsApp launched as a process over the sample day the control tool
// seeds, on the test clock, with the extended launch test: it ends when the
// rings first show, and the last settled screen is page 0 of the activity
// pages with its eleven tiles, dumped and drawn.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Returns bare names, not paths, in ascending order. A directory that can't be opened gives an
// empty list, so a caller may poll before it exists. A name must be longer than the suffix:
// "a.png" matches ".png", a file named just ".png" does not.
std::vector<std::string> filesIn(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; callers rely on back() being the greatest name.
    std::sort(out.begin(), out.end());
    return out;
}

int run(const std::string &program, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env = {{"TZ", "UTC"}}) {
    auto child = corvel::testing::ChildProcess::start(program, args, env);
    auto status = child.wait(std::chrono::seconds(60));
    // An exit status lies in 0 to 255, so -1 can't be mistaken for one. It covers both a wait that
    // yields no status and a death by signal.
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

TEST(FitRingsAppProcess, EndsTheExtendedLaunchTestWhenTheRingsFirstShow) {
    corvel::testing::TempRoot root;
    ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-day"}), 0);
    std::string shots = root.path() + "/screens";
    EXPECT_EQ(run(FITRINGS_APP_PATH, {},
                  {{"TZ", "UTC"},
                   {"CORVEL_TEST_CLOCK", "1"},
                   {"CORVEL_UI_RUN_TEST", "RingsDisplayedAfterLaunch"},
                   {"CORVEL_UI_EXIT_AFTER_TEST", "1"},
                   {"CORVEL_UI_SCREEN_PNG_DIR", shots}}),
              0)
        << "the test finished, and the app with it";
    auto pngs = filesIn(shots, ".png");
    ASSERT_FALSE(pngs.empty());
    std::string png = corvel::testing::readFile(shots + "/" + pngs.back());
    // Has to stop the test here, since substr(1, 3) throws on an empty string.
    ASSERT_GT(png.size(), 24u);
    // A PNG starts with the byte 0x89, so its letters stand at offsets 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(FitRingsAppProcess, SettlesOnPageZeroWithElevenTilesOverTheSampleDay) {
    corvel::testing::TempRoot root;
    ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-day"}), 0);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"seed-sample-day", "--if-day-empty"}), 0) << "a second seeding leaves the day";
    std::string golden = corvel::testing::readFile(FITRINGS_GOLDEN);
    // An empty golden would equal a dump still empty on disk and end the wait below too early.
    ASSERT_FALSE(golden.empty());
    std::string shots = root.path() + "/screens";
    auto app = corvel::testing::ChildProcess::start(FITRINGS_APP_PATH, {},
                                                    {{"TZ", "UTC"},
                                                     {"CORVEL_TEST_CLOCK", "1"},
                                                     {"CORVEL_UI_SCREEN_PNG_DIR", shots}});
    // The rings show first; the workouts' tiles follow when the store answers.
    std::string matching, last;
    // Each poll reads every dump again, so one caught half written can still match later. Any dump
    // may match, not just the newest; on failure, last holds the final one read.
    bool settled = corvel::testing::waitUntil(
        [&] {
            for (const auto &name : filesIn(shots, ".txt")) {
                last = corvel::testing::readFile(shots + "/" + name);
                if (last == golden) {
                    matching = name;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(settled) << "the last screen:\n" << last;
    // Swaps the ending, "a.txt" to "a.png"; filesIn only returns names longer than ".txt", so the
    // subtraction can't wrap.
    std::string png = matching.substr(0, matching.size() - 4) + ".png";
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::readFile(shots + "/" + png).size() > 24; }))
        << "drawn beside its dump";
    EXPECT_TRUE(app.running());
}

}  // namespace
