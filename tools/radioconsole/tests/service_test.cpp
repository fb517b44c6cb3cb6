#include "tools/radioconsole/service.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/transport.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;

Value request(const char *id, const char *key, Value argument) {
    return Value(Value::Dictionary{{"kMsgId", Value(id)},
                                   {"kMsgArgs", Value(Value::Dictionary{{key, std::move(argument)}})}});
}

class RadioConsoleService : public testing::Test {
  protected:
    void SetUp() override {
        tools::reset_transport();
        tools::reset_device_identity();
        tools::reset_firmware_registry();
        tools::set_serving(true);
        std::filesystem::create_directories(root_.resolve(tools::kScriptFolder));
    }
    void TearDown() override {
        tools::set_serving(false);
        tools::reset_device_identity();
    }
    int64_t result(const Value::Dictionary &reply) { return reply.at("result").asInt().value_or(-99); }

    corvel::testing::TempRoot root_;
};

TEST_F(RadioConsoleService, RunCommandCapturesOutput) {
    auto two = tools::handle_request(request("RunCommand", "command", Value("echo a\necho b")));
    EXPECT_EQ(result(two), 0);
    ASSERT_TRUE(two.count("output"));
    EXPECT_EQ(*two.at("output").asString(), "a \nb \n");

    auto failing = tools::handle_request(request("RunCommand", "command", Value("false\necho x")));
    EXPECT_EQ(result(failing), 1);
    EXPECT_FALSE(failing.count("output"));

    // quit closes the device and returns to the service.
    EXPECT_EQ(result(tools::handle_request(request("RunCommand", "command", Value("quit\necho after")))), 0);
}

TEST_F(RadioConsoleService, MalformedRequestsGetOne) {
    const Value cases[] = {
        Value(Value::Dictionary{}),
        Value(Value::Dictionary{{"kMsgId", Value("Bogus")}}),
        Value(Value::Dictionary{{"kMsgId", Value(int64_t{3})}}),
        Value(Value::Dictionary{{"kMsgId", Value("RunCommand")}}),
        request("RunCommand", "script", Value("echo x")),
        request("RunCommand", "command", Value(int64_t{5})),
        request("RunCommand", "command", Value("")),
        request("RunExternalScript", "script", Value(true)),
        request("RunBuiltinScript", "script", Value("reboot")),
    };
    for (const Value &c : cases) EXPECT_EQ(result(tools::handle_request(c)), 1) << c.description();
}

TEST_F(RadioConsoleService, BuiltinScriptWithoutProductHash) {
    auto reply = tools::handle_request(request("RunBuiltinScript", "script", Value("boot")));
    EXPECT_EQ(result(reply), 10);
    EXPECT_EQ(reply.at("manufacturer").asInt(), -1);
    EXPECT_EQ(reply.at("firmware").asString() ? *reply.at("firmware").asString() : "?", "");
}

TEST_F(RadioConsoleService, ExternalScriptsStayInTheScriptFolder) {
    const std::string folder = root_.resolve(tools::kScriptFolder);
    std::ofstream(folder + "/ok.script") << "echo fine\n";
    std::filesystem::create_directories(folder + "/sub");
    std::ofstream(folder + "/sub/deep.script") << "true\n";
    std::ofstream(root_.path() + "/outside.script") << "echo outside\n";
    std::filesystem::create_symlink(root_.path() + "/outside.script", folder + "/link.script");
    std::filesystem::create_directory_symlink(root_.path(), folder + "/linkdir");

    struct Case {
        std::string script;
        int64_t status;
    };
    const Case cases[] = {
        {"ok.script", 0},
        {"/etc/radioconsole/ok.script", 0},
        {"sub/deep.script", 0},
        {"missing.script", 3},
        {"link.script", 3},
        {"linkdir/outside.script", 3},
        {"../outside.script", 3},
        {"sub/../ok.script", 3},
        {root_.path() + "/outside.script", 3},
        {"/etc/passwd", 3},
        {"", 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(result(tools::handle_request(request("RunExternalScript", "script", Value(c.script)))), c.status)
            << c.script;
}

TEST_F(RadioConsoleService, FilesNamedByCommandsStayInTheScriptFolder) {
    const std::string folder = root_.resolve(tools::kScriptFolder);
    std::ofstream(folder + "/cal.msf") << "x";
    std::ofstream(root_.path() + "/outside.msf") << "y";
    std::filesystem::create_symlink(root_.path() + "/outside.msf", folder + "/link.msf");
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {{"cal.msf", true},           {"/etc/radioconsole/cal.msf", true},
                          {"link.msf", false},         {"../outside.msf", false},
                          {root_.path() + "/outside.msf", false}, {"/etc/passwd", false}};
    for (const Case &c : cases) {
        const int fd = tools::open_command_file(c.path.c_str());
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) close(fd);
    }
    // Outside the service any file may be named; the tool's own folder lies under the root.
    tools::set_serving(false);
    for (const std::string &path : {root_.path() + "/outside.msf", std::string("/etc/radioconsole/cal.msf")}) {
        const int fd = tools::open_command_file(path.c_str());
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) close(fd);
    }
    // Over IPC the calibration file outside the folder is not read.
    tools::set_serving(true);
    const Value::Dictionary reply = tools::handle_request(request("RunCommand", "command", Value("zel -q ../outside.msf")));
    EXPECT_EQ(result(reply), 0);  // calibration problems are only logged
}

TEST_F(RadioConsoleService, ARequestAControllerNeverAnswersEndsTheProcessAfterThirtySeconds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto clock = platform::dispatch::TestClock::install();
            auto controller = platform::bluetooth::SimulatedController::create("silent.uart");
            if (!controller) _exit(2);
            controller->setAnswering(false);
            std::thread([&clock] {
                // The watchdog is the one deadline armed: due thirty seconds on.
                while (!clock->nextDeadline()) std::this_thread::sleep_for(1ms);
                if (*clock->nextDeadline() - clock->now() != 30s) _exit(4);
                clock->advance(30s);
            }).detach();
            tools::handle_request_watched(request("RunCommand", "command", Value("device -d silent.uart\nhci reset")));
            _exit(3);  // the request came back
        },
        testing::ExitedWithCode(1), "RadioConsole timed out! Exiting...");
}

}  // namespace
