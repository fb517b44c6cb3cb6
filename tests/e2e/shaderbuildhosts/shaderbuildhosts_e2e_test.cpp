// The compile services as their clients meet them: the launcher starts each
// at its first request; a compile is answered; a compile that hangs past the
// watchdog (shortened by the test's setting) ends the process, ShaderBuildHost
// with the hang reason the launcher records, GpuShaderBuildHost with the
// crash-report message and an abort; the next request is served by a new
// process.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;

namespace {

constexpr auto kWait = 60s;

Value bytes(const std::string &text) { return Value(Value::Bytes(text.begin(), text.end())); }

class ShaderBuildHostsE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The watchdog takes no less than a tenth of a second; 0.3 s still leaves a
        // quick compile far inside it on a loaded machine.
        for (const char *domain : {"com.ovrin.ShaderBuildHost", "com.ovrin.GpuShaderBuildHost"})
            ASSERT_TRUE(platform::prefs::setValue(domain, "WatchdogSeconds", Value(0.3)));
        for (const auto &[name, program] : {std::pair{"ShaderBuildHost", SHADERBUILDHOST_PATH},
                                            std::pair{"GpuShaderBuildHost", GPUSHADERBUILDHOST_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        // A host the watchdog ended soon after its start is started again
        // after the throttle, not after the launcher's default second.
        for (const char *name : {"ShaderBuildHost", "GpuShaderBuildHost"})
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
                root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/" + name + ".plist", "ThrottleInterval",
                Value(0.05)));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        for (const char *service : {"com.ovrin.ShaderBuildHost", "com.ovrin.GpuShaderBuildHost"})
            ASSERT_TRUE(waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::paths::runtimeDir() + "/" + service); }, kWait))
                << readFile(log_);
    }
    void TearDown() override {
        for (auto &c : connections_) c->cancel();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    std::shared_ptr<platform::ipc::Connection> connect(const char *service) {
        auto c = platform::ipc::Connection::createForService(service, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        connections_.push_back(c);
        return c;
    }
    bool logged(const std::string &text) { return readFile(log_).find(text) != std::string::npos; }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> connections_;
};

TEST_F(ShaderBuildHostsE2ETest, ShaderBuildHostCompilesAndAHangEndsItWithTheReason) {
    auto c = connect("com.ovrin.ShaderBuildHost");
    Value built = c->sendWithReplySync(
        Value(Value::Dictionary{{"requestType", Value(uint64_t{2})}, {"data", bytes("vertex main")}}), kWait);
    ASSERT_FALSE(platform::ipc::isErrorEvent(built)) << readFile(log_);
    EXPECT_EQ(built.get("error")->uintValue(9), 0u);
    ASSERT_TRUE(built.get("reply"));
    const std::string out(built.get("reply")->asData()->begin(), built.get("reply")->asData()->end());
    EXPECT_EQ(out.rfind("builtin:2:", 0), 0u) << out;

    Value refused = c->sendWithReplySync(
        Value(Value::Dictionary{{"pluginPath", Value("/System/Library/ShaderCompilerPlugins/none.so")},
                                {"data", bytes("x")}}),
        kWait);
    EXPECT_EQ(refused.get("error")->uintValue(9), 2u);
    EXPECT_EQ(refused.get("errorMessage")->stringValue(),
              "- Could not load compiler plugin at /System/Library/ShaderCompilerPlugins/none.so");

    c->sendWithReply(Value(Value::Dictionary{{"data", bytes("hang")}, {"client_name", Value("e2e-client")}}), nullptr,
                     [](const Value &) {});
    EXPECT_TRUE(waitUntil([&] { return logged("compiler service hung while serving e2e-client"); }, kWait))
        << readFile(log_);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged("ended with reason namespace 21 code 2: Compiler service plugin hung while serving e2e-client");
        },
        kWait))
        << readFile(log_);
    // Served again by a new process (on a new connection: the old one may
    // not have heard of the end yet).
    Value again = connect("com.ovrin.ShaderBuildHost")->sendWithReplySync(Value(Value::Dictionary{{"data", bytes("fragment main")}}), kWait);
    ASSERT_FALSE(platform::ipc::isErrorEvent(again)) << readFile(log_);
    EXPECT_EQ(again.get("error")->uintValue(9), 0u);
}

TEST_F(ShaderBuildHostsE2ETest, GpuShaderBuildHostCompilesAndAHangAbortsWithTheCrashReportMessage) {
    auto c = connect("com.ovrin.GpuShaderBuildHost");
    Value built = c->sendWithReplySync(
        Value(Value::Dictionary{{"compiler_options", bytes("-O3")}, {"architecture", Value(uint64_t{13})},
                                {"state", bytes("s")}, {"bitcode", bytes("b")}}),
        kWait);
    ASSERT_FALSE(platform::ipc::isErrorEvent(built)) << readFile(log_);
    EXPECT_TRUE(built.get("error")->boolValue(false));
    const std::string out(built.get("reply")->asData()->begin(), built.get("reply")->asData()->end());
    EXPECT_EQ(out.rfind("gpu:13:", 0), 0u) << out;

    c->sendWithReply(Value(Value::Dictionary{{"bitcode", bytes("hang")}}), nullptr, [](const Value &) {});
    EXPECT_TRUE(waitUntil([&] { return logged("Compiler service plugin hung"); }, kWait)) << readFile(log_);
    EXPECT_TRUE(waitUntil([&] { return logged("ended by signal 6"); }, kWait)) << readFile(log_);
}

}  // namespace
