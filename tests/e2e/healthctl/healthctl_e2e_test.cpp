// The coaching verbs' numbers: one past 64 bits (or a negative goal type,
// an empty word, a stand reminder of no known type) is bad use, exit 2, never the largest number or 0 sent
// on. With no
// coaching service in the root, a number the tool takes gets as far as
// asking it (exit 1). The day's summary is read from the store.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/health/store.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using namespace std::chrono_literals;

int exitOf(const std::vector<std::string> &args) {
    auto tool = ChildProcess::start(HEALTHCTL_PATH, args);
    auto status = tool.wait(20s);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

TEST(HealthCtlTest, WholeNumbersPast64BitsAreBadUse) {
    corvel::testing::TempRoot root;
    const std::string past = "99999999999999999999";
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {{"coach", "request", "sub", "1,2", "--wait", "1"}, 1},
        {{"coach", "request", "sub", "18446744073709551615", "--wait", "1"}, 1},
        {{"coach", "request", "sub", "18446744073709551616", "--wait", "1"}, 2},
        {{"coach", "request", "sub", "1," + past, "--wait", "1"}, 2},
        {{"coach", "request", "sub", "1,-1", "--wait", "1"}, 2},
        // An empty word is no number, not 0.
        {{"coach", "request", "sub", "--typical", "", "--wait", "1"}, 2},
        {{"coach", "request", "sub", "--first-glance", "", "--wait", "1"}, 2},
        {{"coach", "dismiss", "record", "subsection", "3"}, 1},
        {{"coach", "dismiss", "record", "subsection", past}, 2},
        {{"sedentary", "1", "--active", "3", "--total", "4"}, 1},
        {{"sedentary", past}, 2},
        {{"sedentary", "-" + past}, 2},
        {{"sedentary", "1", "--active", past}, 2},
        {{"sedentary", "1", "--total", "-" + past}, 2},
        // A stand reminder is of type 1, 2 or 3.
        {{"sedentary", "3"}, 1},
        {{"sedentary", "0"}, 2},
        {{"sedentary", "4"}, 2},
        {{"sedentary", "99"}, 2},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        EXPECT_EQ(exitOf(c.args), c.exit) << line;
    }
}

// A health store the disk has written over: the day's summary says it
// cannot be read, where it printed a day of zeros and exit 0.
TEST(HealthCtlTest, ASummaryOfAStoreThatDoesNotReadFails) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(exitOf({"summary"}), 0);
    EXPECT_EQ(exitOf({"add-sample", "steps", "10"}), 0);
    const std::string store = root.resolve(platform::health::kDatabasePath);
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << std::string(6000, '\x7e');
    }
    EXPECT_EQ(exitOf({"summary"}), 1);
    EXPECT_EQ(exitOf({"summary", "2027-01-01"}), 1);
}

}  // namespace
