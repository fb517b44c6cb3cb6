// avchatbroker's listeners over its grant port in this process: setups,
// the shared preview and its delayed stop, suspensions, disconnects, the
// idle exit and unentitled peers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "messaging/avchat/av_daemon.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_support.h"

using namespace messaging;
using namespace std::chrono_literals;
using platform::Value;

namespace {

using corvel::testing::runMainUntil;

class AVChatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        grant(true);
        IMAVDaemonSettings settings;
        settings.previewStopDelay = previewStopDelay_;
        settings.idleExitDelay = 300ms;
        settings.exitProcess = [this](int status) { exits_.push_back(status); };
        daemon_ = IMAVDaemon::create(settings);
        daemon_->start();
    }
    void TearDown() override {
        for (auto &c : clients_) c->cancel();
        daemon_.reset();
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[kIMAVDaemonEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::canonical("/proc/self/exe").string(), mine}}));
    }
    // A listener's connection after its setup; the reply's "response".
    std::shared_ptr<platform::ipc::Connection> listener(const std::string &id, Value *response = nullptr) {
        auto c = platform::ipc::Connection::createForService(kIMAVDaemonGrantPortName, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        clients_.push_back(c);
        std::promise<Value> replied;
        c->sendWithReply(Value::Dictionary{{"setup-request", Value(true)}, {"portName", Value(id)},
                                           {"setupInfo", Value::dictionary()}},
                         nullptr, [&](const Value &reply) { replied.set_value(reply); });
        auto future = replied.get_future();
        EXPECT_TRUE(runMainUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
        const Value reply = future.get();
        if (response) *response = reply.get("response") ? *reply.get("response") : Value();
        return c;
    }
    void call(const std::shared_ptr<platform::ipc::Connection> &c, const char *invocation) {
        c->send(Value::Dictionary{{"invocation", Value(invocation)}});
    }
    bool previewRunning() const {
        auto preview = daemon_->localPreview();
        return preview && preview->conferencePreview()->isPreviewRunning();
    }

    corvel::testing::TempRoot root_;
    std::chrono::milliseconds previewStopDelay_ = 3s;
    std::shared_ptr<IMAVDaemon> daemon_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> clients_;
    std::vector<int> exits_;
};

// The stop waits for its delay; this case shortens it to see the stop.
class AVChatQuickStopTest : public AVChatTest {
  protected:
    AVChatQuickStopTest() { previewStopDelay_ = 200ms; }
};

TEST_F(AVChatTest, TwoListenersShareThePreview) {
    Value response;
    auto first = listener("first", &response);
    EXPECT_TRUE(response.isDictionary() && response.empty()) << "the setup response is empty";
    auto second = listener("second");
    ASSERT_TRUE(runMainUntil([&] { return daemon_->listenerCount() == 2; }));
    call(first, "startPreview");
    call(second, "startPreview");
    ASSERT_TRUE(runMainUntil([&] {
        return previewRunning() && daemon_->localPreview()->listenersRunningPreview().size() == 2;
    }));
    EXPECT_EQ(daemon_->localPreview()->conferencePreview()->startCount(), 1u);
    call(first, "stopPreview");
    ASSERT_TRUE(runMainUntil([&] { return daemon_->localPreview()->listenersRunningPreview().size() == 1; }));
    EXPECT_TRUE(previewRunning());

    platform::log::MemorySink sink;
    daemon_->logState();
    EXPECT_TRUE(sink.contains("Listener ID: first"));
    EXPECT_TRUE(sink.contains("Listeners running local preview: (second)"));
}

TEST_F(AVChatQuickStopTest, PreviewStopsAfterTheLastLetsGoUnlessOneStartsAgain) {
    auto first = listener("first");
    auto second = listener("second");
    call(first, "startPreview");
    call(second, "startPreview");
    ASSERT_TRUE(runMainUntil([&] { return previewRunning(); }));
    call(first, "stopPreview");
    call(second, "stopPreview");
    call(second, "startPreview");  // before the delay: the preview runs on
    ASSERT_TRUE(runMainUntil([&] { return daemon_->localPreview()->listenersRunningPreview().size() == 1; }));
    EXPECT_TRUE(previewRunning());
    EXPECT_EQ(daemon_->localPreview()->conferencePreview()->startCount(), 1u);
    call(second, "stopPreview");
    ASSERT_TRUE(runMainUntil([&] { return !previewRunning(); }));
}

TEST_F(AVChatTest, SuspendedProcessLosesItsListenersAndTheAgentEndsWhenIdle) {
    auto first = listener("first");
    auto second = listener("second");
    call(first, "startPreview");
    ASSERT_TRUE(runMainUntil([&] { return previewRunning() && daemon_->listenerCount() == 2; }));
    daemon_->_pidSuspended(getpid());
    EXPECT_EQ(daemon_->listenerCount(), 0u);
    EXPECT_TRUE(daemon_->localPreview()->listenersRunningPreview().empty()) << "its preview request goes with it";
    ASSERT_TRUE(runMainUntil([&] { return !exits_.empty(); }));
    EXPECT_EQ(exits_.front(), 0);
}

TEST_F(AVChatTest, DisconnectRemovesTheListenerAndListenersKeepTheAgent) {
    auto first = listener("first");
    auto second = listener("second");
    ASSERT_TRUE(runMainUntil([&] { return daemon_->listenerCount() == 2; }));
    first->cancel();
    ASSERT_TRUE(runMainUntil([&] { return daemon_->listenerCount() == 1; }));
    platform::log::MemorySink sink;
    daemon_->shutdown();
    EXPECT_TRUE(sink.contains("Not terminating, we still have listeners"));
    EXPECT_TRUE(exits_.empty());
}

TEST_F(AVChatTest, UnentitledGrantAddsNothing) {
    grant(false);
    platform::log::MemorySink sink;
    Value response;
    auto c = listener("stranger", &response);
    EXPECT_TRUE(response.isNull());
    EXPECT_EQ(daemon_->listenerCount(), 0u);
    EXPECT_TRUE(sink.contains("[WARN] Not entitled, *Not* granting listener port: stranger"));
    call(c, "startPreview");
    EXPECT_FALSE(previewRunning());
}

}  // namespace
