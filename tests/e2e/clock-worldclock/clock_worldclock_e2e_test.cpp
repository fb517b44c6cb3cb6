// The world clock end to end: a host showing the list over the store, the
// tool changing the cities as the phone's sync would, and the notification
// broker between them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/timezone/timezone.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;

namespace {

// 2026-06-01 16:00:00 UTC, noon in New York.
constexpr const char *kStart = "1780329600";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ClockWorldClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
        dir_ = root_.path() + "/host";
        ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
    }
    void TearDown() override { stopHost(); }

    void startHost() {
        std::remove((dir_ + "/commands").c_str());
        std::remove((dir_ + "/results").c_str());
        sent_ = 0;
        host_ = std::make_unique<ChildProcess>(ChildProcess::startWithOutputIn(
            root_.path() + "/host.log", WORLDCLOCK_HOST_PATH, {dir_, kStart}, {{"LC_ALL", "en_US"}}));
    }
    void stopHost() {
        if (!host_) return;
        if (host_->running()) {
            send("quit", false);
            if (!host_->wait(20s)) host_->signal(SIGKILL);
        }
        host_.reset();
    }
    // Sends a command and waits for its answer: "" when it was done.
    std::string send(const std::string &command, bool answer = true) {
        {
            std::ofstream out(dir_ + "/commands", std::ios::app);
            out << command << "\n";
        }
        if (!answer) return "";
        const size_t n = ++sent_;
        std::string got;
        bool answered = corvel::testing::waitUntil(
            [&] {
                for (const std::string &l : lines(readFile(dir_ + "/results")))
                    if (l.rfind(std::to_string(n) + " ", 0) == 0) {
                        got = l.substr(std::to_string(n).size() + 1);
                        return true;
                    }
                return false;
            },
            30s);
        if (!answered) return "no answer to " + command + ":\n" + readFile(root_.path() + "/host.log");
        return got == "ok" ? "" : got;
    }
    int tool(const std::vector<std::string> &args) {
        auto p = ChildProcess::startWithOutputIn(root_.path() + "/tool.out", CORVEL_WORLDCLOCKCTL_PATH, args);
        auto status = p.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    std::string dump(const std::string &name) {
        const std::string path = root_.path() + "/" + name;
        std::string why = send("dump " + path);
        EXPECT_EQ(why, "");
        return readFile(path);
    }
    // The golden file, or, with CORVEL_UPDATE_GOLDEN=1, its new contents.
    void expectGolden(const std::string &name, const std::string &actual) {
        const std::string path = std::string(WORLDCLOCK_GOLDEN_DIR) + "/" + name;
        if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
            std::ofstream(path) << actual;
            return;
        }
        EXPECT_EQ(actual, readFile(path)) << "golden " << name;
    }

    corvel::testing::TempRoot root_;
    std::string dir_;
    std::unique_ptr<ChildProcess> host_;
    size_t sent_ = 0;
};

TEST_F(ClockWorldClockTest, TheListFollowsTheStoreAndOpensAndKeepsItsPage) {
    startHost();
    EXPECT_EQ(send("empty"), "");

    ASSERT_EQ(tool({"set", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    ASSERT_EQ(tool({"default", "on"}), 0);
    ASSERT_EQ(send("rows 3"), "");
    const std::string before = dump("three.txt");
    expectGolden("three_rows.txt", before);

    // A minute: only the times change.
    EXPECT_EQ(send("minute"), "");
    const std::string after = dump("three_later.txt");
    auto a = lines(before), b = lines(after);
    ASSERT_EQ(a.size(), b.size());
    int changed = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++changed;
        EXPECT_TRUE((a[i].find(":00") != std::string::npos && b[i].find(":01") != std::string::npos)) << a[i] << "\n"
                                                                                                       << b[i];
    }
    EXPECT_GT(changed, 0);

    // Row 3 opens page 3 at once; a city added before keeps it shown.
    EXPECT_EQ(send("tap 3"), "");
    EXPECT_EQ(send("page 3"), "");
    ASSERT_EQ(tool({"set", "Africa/Cairo", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    EXPECT_EQ(send("page 4"), "");

    // The page opened is remembered once the app goes to the background;
    // every city gone pops back to the empty list.
    EXPECT_EQ(send("background"), "");
    ASSERT_EQ(tool({"clear"}), 0);
    EXPECT_EQ(send("list"), "");
    EXPECT_EQ(send("empty"), "");
    stopHost();

    // Launched again over the same cities, the list selects it.
    ASSERT_EQ(tool({"set", "Africa/Cairo", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    startHost();
    EXPECT_EQ(send("rows 4"), "");
    EXPECT_EQ(send("selected 4"), "");
}

}  // namespace
