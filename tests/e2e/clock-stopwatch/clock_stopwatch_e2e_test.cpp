// The stopwatch end to end: a host showing the digital face over the
// time-app service that the launcher starts at the first connection; the
// stopwatch outlives the host, the daemon and the launcher.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/timeapps/service.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;

namespace {

struct Launcher {
    ChildProcess process = ChildProcess::start(CORVEL_LAUNCHD_PATH);
    ~Launcher() { stop(); }
    void stop() {
        if (!process.running()) return;
        process.signal(SIGTERM);
        process.wait(30s);
    }
};

class ClockStopwatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{STOPWATCH_HOST_PATH, {{timeapps::kClientEntitlement, Value(true)}}},
                    {CORVEL_TIMEAPPSCTL_PATH, {{timeapps::kControlEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-timeappsd", CORVEL_TIMEAPPSD_LAUNCH_PLIST,
                                                              CORVEL_TIMEAPPSD_PATH));
    }
    // Runs the host through its steps; its exit status.
    int host(const std::vector<std::string> &steps) {
        std::string log = root_.path() + "/host.log";
        auto p = ChildProcess::startWithOutputIn(log, STOPWATCH_HOST_PATH, steps);
        auto status = p.wait(60s);
        if (!status || !WIFEXITED(*status)) return -1;
        if (WEXITSTATUS(*status) != 0) ADD_FAILURE() << readFile(log);
        return WEXITSTATUS(*status);
    }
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

TEST_F(ClockStopwatchTest, TapsRunLapAndStopTheStopwatchWhichOutlivesItsProcesses) {
    const std::string first = root_.path() + "/first.txt", second = root_.path() + "/second.txt";
    {
        Launcher launcher;
        ASSERT_EQ(host({"tap:Start", "clock:10", "tap:Lap", "clock:12", "tap:Lap", "clock:9", "tap:Lap", "tap:Stop",
                        "dump:" + first}),
                  0);
        std::string dump = readFile(first);
        EXPECT_EQ(linesWith(dump, {"Lap 1", "Lap 2", "Lap 3"}), (std::vector<std::string>{"Lap 3", "Lap 2", "Lap 1"}))
            << dump;
        EXPECT_EQ(linesWith(dump, {"Start", "Reset"}), (std::vector<std::string>{"Reset", "Start"})) << dump;
        // The best lap (9 s) green, the worst (12 s) red.
        EXPECT_EQ(dots(dump), (std::vector<std::string>{"green", "red", ""})) << dump;
        auto record = stopwatch();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, timeapps::kStopwatchPaused);
        ASSERT_EQ(record->laps.size(), 3u);
        EXPECT_NEAR(record->laps[0], 10, 1);
        EXPECT_NEAR(record->laps[1], 12, 1);
        EXPECT_NEAR(record->laps[2], 9, 1);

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
    // Launcher, daemon and host all gone: a new host reads the same stopwatch.
    Launcher launcher;
    ASSERT_EQ(host({"dump:" + second}), 0);
    std::string dump = readFile(second);
    EXPECT_EQ(linesWith(dump, {"Lap 1", "Lap 2", "Lap 3"}), (std::vector<std::string>{"Lap 3", "Lap 2", "Lap 1"}))
        << dump;
    auto record = stopwatch();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, timeapps::kStopwatchPaused);
    EXPECT_EQ(record->laps.size(), 3u);
}

}  // namespace
