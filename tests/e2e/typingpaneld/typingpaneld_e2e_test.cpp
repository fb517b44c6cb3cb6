// typingpaneld as the shell and keyboard clients meet it: the launcher
// starts it at a client's first connection; its arbiter asks the shell (this
// test's shell service) for the keyboard scene with its client settings and
// answers the creation; a destroyed scene makes it ask once more; SIGUSR2
// logs the arbiter's description; a missing arbiter library or class aborts
// with its report. The link alone, before any scene, does nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/keyboard/keyboard_arbiter.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/scene_workspace.h"
#include "platform/shell/shell_server.h"
#include "system/services/typingpaneld/typingpaneld_link.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace shell = platform::shell;

namespace {

constexpr auto kWait = 60s;

class TypingpaneldE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), {{shell::kControlEntitlement, Value(true)}}},
                    {fs::canonical(TYPINGPANELD_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "typingpaneld")}}));
        auto listener = platform::ipc::Listener::create(shell::kShellServiceName,
                                                        platform::dispatch::Queue::createSerial("test.shell"));
        ASSERT_TRUE(listener);
        shell_ = shell::ShellServer::createWithListener(listener);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "typingpaneld", std::string(DELIVERABLES_DIR) + "/typingpaneld/launch.plist", TYPINGPANELD_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil(
            [&] {
                return corvel::testing::socketAccepting(platform::paths::runtimeDir() + "/" +
                                                        platform::keyboard::kArbiterServiceName);
            },
            kWait))
            << readFile(log_);
    }
    void TearDown() override {
        if (client_) client_->cancel();
        corvel::testing::stopLauncher(launcher_, 20s);
        if (shell_) shell_->cancel();
    }
    Value arbiterState() {
        if (!client_) {
            client_ = platform::ipc::Connection::createForService(platform::keyboard::kArbiterServiceName, nullptr);
            client_->setEventHandler([](const Value &) {});
            client_->activate();
        }
        return client_->sendWithReplySync(Value(Value::Dictionary{{"requestType", Value("arbiterState")}}), kWait);
    }
    Value::Array scenes() {
        auto reply = shell::sceneControl({{"requestType", Value("sceneList")}});
        const Value *list = reply ? reply->get("scenes") : nullptr;
        return list && list->asArray() ? *list->asArray() : Value::Array{};
    }
    // The scene once the arbiter holds it and has answered its creation.
    bool heldScene(int64_t attempts) {
        return waitUntil(
            [&] {
                Value state = arbiterState();
                if (!state.get("available") || !state.get("available")->boolValue()) return false;
                if (state.get("attempts")->intValue() != attempts) return false;
                auto list = scenes();
                return list.size() == 1 && list[0].get("responses")->asArray()->size() == 1;
            },
            kWait);
    }
    bool logged(const std::string &text) { return readFile(log_).find(text) != std::string::npos; }

    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::ShellServer> shell_;
    ChildProcess launcher_;
    std::string log_;
    std::shared_ptr<platform::ipc::Connection> client_;
};

TEST_F(TypingpaneldE2ETest, TheArbiterKeepsItsSceneAsksAgainOnceWhenItIsDestroyedAndDescribesItselfOnSIGUSR2) {
    ASSERT_TRUE(heldScene(1)) << readFile(log_);
    auto list = scenes();
    EXPECT_EQ(list[0].get("identifier")->stringValue(), "com.ovrin.keyboard.arbiter-scene");
    EXPECT_TRUE(list[0].get("clientSettings")->get("keyboardArbiterClient")->boolValue());
    EXPECT_EQ(list[0].get("responses")->asArray()->front().stringValue(), "creation");

    auto destroyed = shell::sceneControl(
        {{"requestType", Value("sceneDestroy")}, {"identifier", Value("com.ovrin.keyboard.arbiter-scene")}});
    ASSERT_TRUE(destroyed && destroyed->get("result")->boolValue());
    ASSERT_TRUE(heldScene(2)) << readFile(log_);
    EXPECT_EQ(scenes()[0].get("clientSettings")->get("connectionAttempt")->intValue(), 2);
    EXPECT_TRUE(waitUntil([&] { return logged("Keyboard arbiter asks for its scene (attempt 2)"); }, kWait));
    // Asked once, not again.
    EXPECT_FALSE(logged("(attempt 3)"));

    Value state = arbiterState();
    const pid_t pid = static_cast<pid_t>(state.get("pid")->intValue());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged("; link = <<UItypingpaneldLink: ") && logged("scene = <FDSScene com.ovrin.keyboard.arbiter-scene>>; attempts = 2>");
        },
        kWait))
        << readFile(log_);
}

TEST(TypingpaneldStart, AMissingArbiterLibraryOrClassAbortsWithItsReport) {
    corvel::testing::TempRoot root;
    const struct {
        std::string library, report;
    } cases[] = {{root.path() + "/missing.so", "missing.so: cannot open shared object file"},
                 {NOT_AN_ARBITER_LIBRARY, "Unable to find class UIKeyboardArbiter"}};
    for (const auto &c : cases) {
        const std::string out = root.path() + "/typingpaneld.out";
        auto process = ChildProcess::startWithOutputIn(out, TYPINGPANELD_PATH, {},
                                                       {{platform::keyboard::kArbiterLibraryVariable, c.library}});
        auto status = process.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
        EXPECT_NE(readFile(out).find(c.report), std::string::npos) << readFile(out);
    }
}

TEST(TypingpaneldLink, BeforeASceneItIsUnavailableAndDoesNothing) {
    auto link = std::make_shared<sys::UItypingpaneldLink>();
    EXPECT_FALSE(link->isAvailable());
    EXPECT_FALSE(link->serviceName());
    link->attach(std::make_shared<shell::FDSSceneLayer>(7));
    link->detach(std::make_shared<shell::FDSSceneLayer>(7));
    link->updateSceneSettings();
    bool answered = false, created = true;
    link->createSceneWithCompletion([&](bool c) {
        answered = true;
        created = c;
    });
    EXPECT_TRUE(answered);
    EXPECT_FALSE(created);
    EXPECT_FALSE(link->isAvailable());
    EXPECT_EQ(link->description().find("workspace = (null); scene = (null)>") != std::string::npos, true)
        << link->description();
    // A signal without a closure is only logged.
    platform::log::MemorySink sink;
    sys::handleSignal(SIGUSR1);
    EXPECT_TRUE(sink.contains("Unexpected signal " + std::to_string(SIGUSR1)));
}

}  // namespace
