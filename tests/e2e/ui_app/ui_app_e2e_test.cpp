// The sample app run as a process, as the platform's test harness runs an
// app: a named test, the test clock, and a PNG of every settled screen.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Lists names, not paths, and looks only at the top level. A folder that can't be opened gives an
// empty list, so a run that wrote no screens fails on the comparison of names.
std::vector<std::string> pngsIn(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // The size check keeps the subtraction from wrapping on short names, and leaves out a
            // file called just ".png".
            if (name.size() > 4 && name.substr(name.size() - 4) == ".png") out.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; the zero-padded numbers make name order the order of the screens.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UIAppProcess, RunsItsHarnessTestAndWritesEverySettledScreen) {
    corvel::testing::TempRoot root;
    std::string shots = root.path() + "/screens";
    auto app = corvel::testing::ChildProcess::start(SAMPLE_APP_PATH, {},
                                                    {{"CORVEL_TEST_CLOCK", "1"},
                                                     {"CORVEL_UI_RUN_TEST", "OpenHarbour"},
                                                     {"CORVEL_UI_EXIT_AFTER_TEST", "1"},
                                                     {"CORVEL_UI_SCREEN_PNG_DIR", shots}});
    auto status = app.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the app ends when its test finishes";
    // WEXITSTATUS means something only after a normal exit, so a death by signal must stop the
    // test here.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The list, the detail, and the list again.
    std::vector<std::string> expected = {"screen-001.png", "screen-002.png", "screen-003.png"};
    EXPECT_EQ(pngsIn(shots), expected);
    std::string first = corvel::testing::readFile(shots + "/screen-001.png");
    // The PNG header holds width in bytes 16 to 19 and height in 20 to 23, so the reads below need
    // 24 bytes.
    ASSERT_GT(first.size(), 24u);
    EXPECT_EQ(first.substr(1, 3), "PNG");
    // 312 x 390 pixels: the large screen at scale 2.
    auto be32 = [&](size_t at) {
        // Going through uint8_t stops a signed char of 0x80 or more from sign-extending over the
        // higher bytes. Bytes 00 00 01 38 give 256 + 56 = 312.
        return (uint32_t(uint8_t(first[at])) << 24) | (uint32_t(uint8_t(first[at + 1])) << 16) |
               (uint32_t(uint8_t(first[at + 2])) << 8) | uint32_t(uint8_t(first[at + 3]));
    };
    EXPECT_EQ(be32(16), 312u);
    EXPECT_EQ(be32(20), 390u);
}

TEST(UIAppProcess, AnUnknownHarnessTestFailsTheRun) {
    corvel::testing::TempRoot root;
    auto app = corvel::testing::ChildProcess::start(
        SAMPLE_APP_PATH, {}, {{"CORVEL_TEST_CLOCK", "1"}, {"CORVEL_UI_RUN_TEST", "NoSuchTest"}, {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    auto status = app.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    // Exactly 1, so another failure code does not pass for the unknown name.
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

}  // namespace
