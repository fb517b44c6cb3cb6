// avchatbroker as the launcher starts it at a listener's first request: two
// listeners share one camera preview, which stops after both let go; a
// listener without the entitlement is not set up.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

#include "messaging/avchat/av_daemon.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using platform::Value;
namespace fs = std::filesystem;

// Drives the broker from this process over its grant port, with the launcher running it from its
// shipped description. SetUp writes the entitlement policy and the preference first, then starts
// the launcher and waits for both service sockets. Tests then call listener(), which sends the
// setup request and hands back the reply. They judge the outcome by the reply's "response" key and
// by counting lines in the launcher's log.
class AVChatBrokerE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        for (const char *program : {"corvel-notifyd", "avchatbroker"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        grant(true);
        // The preview stops a tenth of a second after its last listener lets
        // go, not 3 s: read as the broker begins, at the first connection to
        // its grant port (the wait below).
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(platform::prefs::pathForDomain("com.ovrin.avchatbroker"),
                                                          "preview-stop-delay", Value(0.1)));
        log_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(log_, LAUNCHD_PATH);
        for (const char *service : {"com.ovrin.corvel-notifyd", messaging::kIMAVDaemonGrantPortName})
            ASSERT_TRUE(corvel::testing::waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
    }
    // Runs even when an ASSERT cut SetUp short, so the launcher may not have been started; hence
    // the running() check.
    void TearDown() override {
        for (auto &c : clients_) c->cancel();
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }
    // The policy is keyed by this test binary's resolved path. With false the binary keeps an
    // entry, but an empty one.
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[messaging::kIMAVDaemonEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    // Blocks up to 30 s for the setup reply and overwrites *reply, so one Value can serve several
    // calls in turn. The connection is also kept in clients_, which holds it until TearDown
    // cancels it.
    std::shared_ptr<platform::ipc::Connection> listener(const std::string &id, Value *reply) {
        auto c = platform::ipc::Connection::createForService(messaging::kIMAVDaemonGrantPortName, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        clients_.push_back(c);
        *reply = c->sendWithReplySync(Value::Dictionary{{"setup-request", Value(true)}, {"portName", Value(id)},
                                                        {"setupInfo", Value::dictionary()}},
                                      30s);
        return c;
    }
    // Counts over the whole log so far, not since the last call, so waiting for "> 0" only works
    // for text that has not been logged earlier in the test.
    size_t logged(const std::string &text) const { return corvel::testing::occurrences(corvel::testing::readFile(log_), text); }

    // Declared first and so destroyed last: the directory holding the log outlives the launcher
    // and the connections.
    TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> clients_;
};

TEST_F(AVChatBrokerE2E, TwoListenersShareOnePreview) {
    Value reply;
    auto first = listener("first", &reply);
    EXPECT_TRUE(reply.get("response")) << reply.description();
    auto second = listener("second", &reply);
    EXPECT_TRUE(reply.get("response"));
    // These sends carry no reply, so the log is the only sign that the broker has acted on them.
    first->send(Value::Dictionary{{"invocation", Value("startPreview")}});
    second->send(Value::Dictionary{{"invocation", Value("startPreview")}});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logged("We have 2 listener(s) wanting preview") > 0; }, 20s))
        << corvel::testing::readFile(log_);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logged("It took ") > 0; }, 20s));
    EXPECT_EQ(logged("START PREVIEW"), 2u) << "asked twice";
    EXPECT_EQ(logged("It took "), 1u) << "one preview, one first frame";
    first->send(Value::Dictionary{{"invocation", Value("stopPreview")}});
    second->send(Value::Dictionary{{"invocation", Value("stopPreview")}});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logged("STOP PREVIEW") > 0; }, 20s));
}

TEST_F(AVChatBrokerE2E, UnentitledListenerIsNotSetUp) {
    // Replaces the policy SetUp wrote, before this test's first setup request is sent.
    grant(false);
    Value reply;
    auto c = listener("stranger", &reply);
    // get() yields a pointer, so this checks that the key is absent, not that its value is false.
    EXPECT_FALSE(reply.get("response")) << reply.description();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return logged("*Not* granting listener port: stranger") > 0; }, 20s));
}

}  // namespace
