// The remote app end to end: TvControllerApp as a process beside the
// simulated players of the local network (corvel-playersim, run by the
// launcher from its shipped launch description), its screen read and
// tapped through the app's control service, and its performance tests run
// as the platform's test harness runs them.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kControl = "com.ovrin.TvControllerApp.e2e.control";
constexpr const char *kDemoPlist = "/var/mobile/Library/RetailDemo/Remote/TvControllerApp-Demo.plist";
constexpr const char *kDemoDomain = "com.ovrin.storedemo";
constexpr const char *kDemoProgramKey = "FProgramNumber";

class TvControllerAppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical(PLAYERSIM_PATH).string(),
                    {{"com.ovrin.remoteui.players.control", Value(true)}}},
                   {self, {{shell::kControlEntitlement, Value(true)}}}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-playersim", PLAYERSIM_LAUNCH_PLIST,
                                                              PLAYERSIM_PATH));
    }
    static void TearDownTestSuite() {
        if (!launcher_.running()) return;
        launcher_.signal(SIGTERM);
        launcher_.wait(30s);
    }
    void SetUp() override {
        setDemo(false, std::nullopt);
        if (!launcher_.running()) launcher_ = ChildProcess::startWithOutputIn(path("launchd.log"), CORVEL_LAUNCHD_PATH);
        // The launcher starts the simulator with its one player; each case
        // has it afresh, available and with nothing done to it.
        ASSERT_TRUE(waitUntil([&] {
            auto listed = players({"list"});
            return listed && listed->find("living-room\tavailable\tLiving Room") != std::string::npos;
        }, 30s)) << readFile(path("launchd.log"));
        ASSERT_TRUE(players({"remove", "living-room"}));
        ASSERT_TRUE(players({"add", "living-room", "Living Room"}));
    }
    void TearDown() override {
        if (app_.running()) {
            app_.signal(SIGTERM);
            app_.wait(30s);
        }
        setDemo(false, std::nullopt);
        ++runs_;
    }
    static std::string path(const std::string &name) { return corvel::testing::processTempRoot().path() + "/" + name; }
    // corvel-playersim's output, or nothing when it failed.
    std::optional<std::string> players(const std::vector<std::string> &args) {
        const std::string out = path("playersim.out");
        auto p = ChildProcess::startWithOutputIn(out, PLAYERSIM_PATH, args);
        auto status = p.wait(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
        return readFile(out);
    }
    void setDemo(bool list, std::optional<int64_t> program) {
        const std::string file = paths::resolve(kDemoPlist);
        if (list) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            std::ofstream(file) << "<plist><dict><key>Devices</key><array><dict><key>Name</key><string>Showroom</string>"
                                   "</dict></array></dict></plist>";
        } else {
            ::unlink(file.c_str());
        }
        if (program) prefs::setValue(kDemoDomain, kDemoProgramKey, Value(*program));
        else prefs::removeValue(kDemoDomain, kDemoProgramKey);
    }
    void startApp(std::map<std::string, std::string> env) {
        env["CORVEL_UI_CONTROL_SERVICE"] = kControl;
        // The control screen's push on the real clock: short, the cases wait for what it shows.
        env["CORVEL_UI_ANIMATION_SCALE"] = "0.1";
        log_ = path("app-" + std::to_string(runs_) + ".log");
        app_ = ChildProcess::startWithOutputIn(log_, TVCONTROLLERAPP_PATH, {}, env);
    }
    Value control(const char *action, const char *key = nullptr, Value value = Value()) {
        Value request(Value::Dictionary{{"action", Value(action)}});
        if (key) request.set(key, value);
        return shell::appUIControl(kControl, request);
    }
    std::string dump() {
        const Value reply = control("dump");
        const Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    bool shows(const std::string &text) { return dump().find("text=\"" + text + "\"") != std::string::npos; }
    bool logged(const std::string &text) { return readFile(log_).find(text) != std::string::npos; }
    std::optional<int> exitStatus() {
        auto status = app_.wait(60s);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }

    static inline int runs_ = 0;
    static inline ChildProcess launcher_;
    ChildProcess app_;
    std::string log_;
};

TEST_F(TvControllerAppTest, DiscoveryConnectionFinishesOnlyOnceThePlayerIsAvailableAndItsControlScreenShows) {
    ASSERT_TRUE(players({"available", "living-room", "off"}));
    startApp({{"CORVEL_UI_TEST_HOOKS", "1"},
              {"CORVEL_UI_RUN_TEST", "TestDiscoveryConnection"},
              {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    // Listed, not available: the app still looks, and the test waits.
    ASSERT_TRUE(waitUntil([&] { return shows("Unavailable"); }, 30s)) << readFile(log_);
    const std::string listed = dump();
    EXPECT_NE(listed.find("text=\"Living Room\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("status bar network activity"), std::string::npos) << listed;
    EXPECT_TRUE(logged("Test TestDiscoveryConnection started"));
    EXPECT_FALSE(logged("Test TestDiscoveryConnection finished"));
    EXPECT_TRUE(app_.running());

    ASSERT_TRUE(players({"available", "living-room", "on"}));
    EXPECT_EQ(exitStatus(), 0) << readFile(log_);
    EXPECT_TRUE(logged("Test TestDiscoveryConnection finished"));
    const auto got = players({"log", "living-room"});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "connects 1\ntouchMove 1 0\n");
}

TEST_F(TvControllerAppTest, ReconnectAndControlWritesItsStartTimeOnceAControlScreenShows) {
    const std::string folder = paths::resolve("/tmp");
    auto written = [&] {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(folder.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name).rfind("TvControllerAppPPT-", 0) == 0) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    };
    for (const auto &name : written()) ::unlink((folder + "/" + name).c_str());
    startApp({{"CORVEL_UI_TEST_HOOKS", "1"},
              {"CORVEL_UI_RUN_TEST", "TestReconnectAndControl"},
              {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    ASSERT_TRUE(waitUntil([&] { return shows("Living Room"); }, 30s)) << readFile(log_);
    EXPECT_TRUE(written().empty()) << "no control screen yet";
    const Value tapped = control("tapText", "text", Value("Living Room"));
    ASSERT_TRUE(tapped.get("result") && tapped.get("result")->boolValue()) << dump();
    EXPECT_EQ(exitStatus(), 0) << readFile(log_);
    EXPECT_TRUE(logged("Test TestReconnectAndControl finished"));
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(folder + "/" + files[0]), files[0].substr(std::string("TvControllerAppPPT-").size()));
    const auto got = players({"log", "living-room"});
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("touchMove 1 0\n"), std::string::npos) << *got;
}

TEST_F(TvControllerAppTest, TheControlScreenSaysNotConnectedOnceItsPlayerIsRemoved) {
    // A player of its own, so that the one every case starts from stays.
    ASSERT_TRUE(players({"add", "kitchen", "Kitchen"}));
    startApp({});
    ASSERT_TRUE(waitUntil([&] { return shows("Kitchen"); }, 30s)) << readFile(log_);
    const Value tapped = control("tapText", "text", Value("Kitchen"));
    ASSERT_TRUE(tapped.get("result") && tapped.get("result")->boolValue()) << dump();
    ASSERT_TRUE(waitUntil([&] { return shows("Connected"); }, 30s)) << dump() << readFile(log_);

    ASSERT_TRUE(players({"remove", "kitchen"}));
    EXPECT_TRUE(waitUntil([&] { return shows("Not Connected"); }, 30s)) << dump() << readFile(log_);
    EXPECT_FALSE(shows("Connected"));
}

TEST_F(TvControllerAppTest, TheDemoListShowsOnlyWithAProgramNumberAndTheOrdinaryListOtherwise) {
    const struct {
        bool list;
        std::optional<int64_t> program;
        const char *shown, *hidden;
    } cases[] = {
        {true, 7, "Showroom", "Living Room"},
        {true, std::nullopt, "Living Room", "Showroom"},
        {true, 0x7FFFFFFF, "Living Room", "Showroom"},
        {false, 7, "Living Room", "Showroom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        setDemo(c.list, c.program);
        startApp({});
        EXPECT_TRUE(waitUntil([&] { return shows(c.shown); }, 30s)) << dump() << readFile(log_);
        EXPECT_FALSE(shows(c.hidden));
        app_.signal(SIGTERM);
        ASSERT_TRUE(app_.wait(30s));
    }
}

TEST_F(TvControllerAppTest, AnUnknownTestAnswersOnlyUnderTheHarness) {
    startApp({{"CORVEL_UI_TEST_HOOKS", "1"}, {"CORVEL_UI_RUN_TEST", "NoSuchTest"}, {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    ASSERT_TRUE(waitUntil([&] { return shows("Living Room"); }, 30s)) << readFile(log_);
    EXPECT_FALSE(logged("NoSuchTest failed")) << "known: it answered true";
    EXPECT_TRUE(app_.running());
    app_.signal(SIGTERM);
    ASSERT_TRUE(app_.wait(30s));

    startApp({{"CORVEL_UI_RUN_TEST", "NoSuchTest"}, {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    EXPECT_EQ(exitStatus(), 1) << readFile(log_);
    EXPECT_TRUE(logged("Test NoSuchTest failed: unknown test"));
    EXPECT_TRUE(logged("Test hooks are off; not running NoSuchTest"));
}

}  // namespace
