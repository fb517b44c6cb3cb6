// RadioConsole -R as the launcher starts it, asked over IPC as its clients
// ask it, with the simulated controller on the serial line.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using platform::Bytes;
using platform::Value;

// The entitlement policy is keyed by executable path, so the test binary has to name itself here
// to be judged as the connecting client.
std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Value request(const char *id, const char *key, const std::string &argument) {
    return Value(Value::Dictionary{{"kMsgId", Value(id)},
                                   {"kMsgArgs", Value(Value::Dictionary{{key, Value(argument)}})}});
}

// Each test calls start() once and then talks through connection_. Members are destroyed in
// reverse order, so root_, which holds the policy, the launch description and the log, outlives
// the connection and the launcher process.
class RadioConsoleE2E : public testing::Test {
  protected:
    void start(bool entitled, const std::map<std::string, std::string> &env = {}) {
        Value::Dictionary entitlements;
        // With entitled false the client still gets a policy entry, but an empty one, so the
        // refusal test differs from the others in this one key.
        if (entitled) entitlements["com.ovrin.RadioConsole.client"] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfExecutable(), entitlements}}));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "RadioConsole", RADIOCONSOLE_LAUNCH_PLIST,
                                                              RADIOCONSOLE_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(log_, LAUNCHD_PATH, {}, env);
        // The launcher holds the service's socket before it starts the program.
        const std::string socket = platform::ipc::serviceSocketPath("com.ovrin.RadioConsole");
        // An accepting socket shows only that the launcher is listening, which is enough to
        // connect; RadioConsole itself may not be running yet.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::socketAccepting(socket); }, 20s))
            << readFile(log_);
        connection_ = platform::ipc::Connection::createForService("com.ovrin.RadioConsole", nullptr);
        ASSERT_TRUE(connection_);
        // Events are dropped because the tests judge the service by its replies and by the log.
        connection_->setEventHandler([](const Value &) {});
        connection_->activate();
    }
    void TearDown() override {
        // The null check covers a start() that stopped at an earlier assertion. The client side
        // closes before the launcher is told to end.
        if (connection_) connection_->cancel();
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }
    // The launcher starts the service at the first connection; a reply
    // waits for it, so no other readiness signal is needed.
    Value ask(const Value &message) { return connection_->sendWithReplySync(message, 30s); }

    corvel::testing::TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
    std::shared_ptr<platform::ipc::Connection> connection_;
};

TEST_F(RadioConsoleE2E, RequestsAreServedWithTheirStatusAndOutput) {
    auto controller = platform::bluetooth::SimulatedController::create("e2e.uart");
    ASSERT_TRUE(controller);
    start(true);

    // One request carries two commands, separated by the newline. Each echo ends its argument with
    // a space, hence "a \nb \n".
    Value two = ask(request("RunCommand", "command", "echo a\necho b"));
    ASSERT_FALSE(platform::ipc::isErrorEvent(two)) << platform::ipc::errorDescription(two) << readFile(log_);
    EXPECT_EQ(two.get("result")->asInt(), 0);
    ASSERT_TRUE(two.get("output"));
    EXPECT_EQ(*two.get("output")->asString(), "a \nb \n");

    // The first command fails, so the status is 1 and the reply has no output key at all, even
    // though an echo follows.
    Value failing = ask(request("RunCommand", "command", "false\necho x"));
    EXPECT_EQ(failing.get("result")->asInt(), 1);
    EXPECT_FALSE(failing.get("output"));

    Value boot = ask(request("RunBuiltinScript", "script", "boot"));
    EXPECT_EQ(boot.get("result")->asInt(), 10);
    EXPECT_TRUE(boot.get("manufacturer") && boot.get("firmware"));

    // A name that does not exist and an absolute path to an existing file get the same status, 3.
    EXPECT_EQ(ask(request("RunExternalScript", "script", "missing.script")).get("result")->asInt(), 3);
    EXPECT_EQ(ask(request("RunExternalScript", "script", "/etc/passwd")).get("result")->asInt(), 3);

    // The transport opened by one request stays open for the next.
    EXPECT_EQ(ask(request("RunCommand", "command", "device -d e2e.uart")).get("result")->asInt(), 0);
    // This request names no device, so its reset can reach the controller only over the transport
    // the previous request opened.
    EXPECT_EQ(ask(request("RunCommand", "command", "hci reset\nquit")).get("result")->asInt(), 0);
    const auto packets = controller->packets();
    // Exactly one packet shows that opening the device and quitting send nothing of their own. It
    // is HCI Reset: command indicator 0x01, opcode 0x0C03 low byte first, then a parameter length
    // of 0.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

// The thirty seconds themselves are timed on the test clock in the
// service's own test; here the watchdog is short.
TEST_F(RadioConsoleE2E, AControllerThatStopsAnsweringEndsTheService) {
    auto controller = platform::bluetooth::SimulatedController::create("silent.uart");
    ASSERT_TRUE(controller);
    controller->setAnswering(false);
    start(true, {{"CORVEL_RADIOCONSOLE_WATCHDOG_SECONDS", "0.5"}});
    // The service exits before it can answer, so the pending call must end in an error event, not
    // a result.
    Value reply = connection_->sendWithReplySync(request("RunCommand", "command", "device -d silent.uart\nhci reset"), 60s);
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply)) << reply.description();
    // The launcher's exit line can land in the log after the error event arrives, so it is polled
    // for. The service prints its timeout message before exiting, so the check after this one
    // needs no wait.
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] { return readFile(log_).find("exited with status 1") != std::string::npos; }, 30s))
        << readFile(log_);
    EXPECT_NE(readFile(log_).find("RadioConsole timed out! Exiting..."), std::string::npos);
}

TEST_F(RadioConsoleE2E, PeersWithoutTheEntitlementAreRefused) {
    start(false);
    Value reply = ask(request("RunCommand", "command", "echo a"));
    // Either connection error counts as a refusal; the test does not depend on which one the
    // client sees.
    EXPECT_TRUE(reply == platform::ipc::kErrorConnectionInterrupted || reply == platform::ipc::kErrorConnectionInvalid)
        << reply.description();
    EXPECT_FALSE(reply.get("output"));
    // The service ran and turned the peer away.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return readFile(log_).find("lacks com.ovrin.RadioConsole.client") != std::string::npos; }, 20s))
        << readFile(log_);
}

}  // namespace
