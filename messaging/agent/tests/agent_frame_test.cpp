// The messaging agents' frame: the signal table, signals caught for real,
// the grant port's life and the registry of in-flight work.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>

#include "messaging/agent/agent_frame.h"
#include "messaging/agent/credential_loader.h"
#include "messaging/agent/grant_port_server.h"
#include "messaging/agent/loader_registry.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/launch/system_shutdown.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/relay/messaging_log.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace messaging;
using namespace std::chrono_literals;
using platform::Value;

namespace {

class CountingAgent : public IMAgent {
  public:
    void shutdown() override { ++shutdowns; }
    void logState() override { ++states; }
    void _pidSuspended(pid_t) override {}
    std::atomic<int> shutdowns{0}, states{0};
};

void setLoggingChannel(const std::string &channel, bool on) {
    const std::string path = platform::paths::resolve(std::string("/var/mobile/Library/Preferences/") +
                                                      platform::relay::kIMLoggingDomain + ".plist");
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value::Dictionary{{channel, Value(on)}},
                                                     platform::plist::Format::Xml));
}

// Runs the main run loop (the test's thread is the main thread) until the
// condition holds.
bool runMainUntil(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::dispatch::RunLoop::main().runFor(5ms);
    }
    return true;
}

class AgentFrameTest : public ::testing::Test {
  protected:
    void SetUp() override { corvel::testing::processTempRoot(); }
};

TEST_F(AgentFrameTest, SignalTable) {
    CountingAgent agent;
    IMAgentFrameOptions options;
    options.warningPrefix = "[WARN] ";
    platform::log::MemorySink sink;
    std::atomic<int> notified{0};
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(IMAVDaemonShutdownNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++notified; });

    for (int signal : {SIGHUP, SIGQUIT, SIGTERM}) IMAgentHandleSignal(signal, agent, options);
    EXPECT_EQ(agent.shutdowns, 3);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(sink.count("Quit - notifying about shutdown"), 3u);
    EXPECT_EQ(sink.count("Quit - goodbye!"), 3u);

    IMAgentHandleSignal(SIGUSR1, agent, options);
    EXPECT_EQ(agent.states, 1);

    IMAgentHandleSignal(SIGINT, agent, options);
    EXPECT_TRUE(sink.contains("[WARN] Unhandled signal: 2"));
    EXPECT_EQ(agent.shutdowns, 3);
    platform::notify::Center::defaultCenter().removeObserver(token);
}

TEST_F(AgentFrameTest, Signal31ReadsTheLoggingSettingsAgain) {
    CountingAgent agent;
    IMAgentFrameOptions options;
    setLoggingChannel("FrameTestChannel", false);
    IMAgentHandleSignal(SIGUSR2, agent, options);
    EXPECT_FALSE(platform::relay::IMShouldLog("FrameTestChannel"));
    setLoggingChannel("FrameTestChannel", true);
    EXPECT_FALSE(platform::relay::IMShouldLog("FrameTestChannel")) << "read only when asked to";
    platform::log::MemorySink sink;
    IMAgentHandleSignal(SIGUSR2, agent, options);
    EXPECT_TRUE(sink.contains("Reloading Logging Settings"));
    EXPECT_TRUE(platform::relay::IMShouldLog("FrameTestChannel"));
}

// Real signals, caught and handed to the main queue; after 13 a signal 2
// no longer ends the process.
TEST_F(AgentFrameTest, CaughtSignalsReachTheMainQueue) {
    std::mutex mutex;
    std::vector<int> seen;
    IMAgentInstallSignalHandling([&](int signal) {
        std::lock_guard lock(mutex);
        seen.push_back(signal);
    });
    auto saw = [&](int signal) {
        std::lock_guard lock(mutex);
        return std::count(seen.begin(), seen.end(), signal) > 0;
    };
    ::raise(SIGUSR1);
    ASSERT_TRUE(runMainUntil([&] { return saw(SIGUSR1); }));
    ::raise(SIGPIPE);
    ASSERT_TRUE(runMainUntil([&] { return saw(SIGPIPE); }));
    ::raise(SIGINT);
    ASSERT_TRUE(runMainUntil([&] { return saw(SIGINT); }));
    IMAgentInstallSignalHandling(nullptr);
}

TEST_F(AgentFrameTest, ShuttingDownSystemMakesNoAgent) {
    platform::log::MemorySink sink;
    platform::log::Handle log("com.ovrin.Messaging", "Test");
    EXPECT_FALSE(IMAgentSystemIsShuttingDown(log, "%@ System is shutting down, not creating daemon", "X"));
    platform::launch::setSystemShuttingDown(true);
    EXPECT_TRUE(IMAgentSystemIsShuttingDown(log, "%@ System is shutting down, not creating daemon",
                                            "RLYCredentialsDaemon"));
    platform::launch::setSystemShuttingDown(false);
    EXPECT_TRUE(sink.contains("RLYCredentialsDaemon System is shutting down, not creating daemon"));
}

struct GrantPortFixture {
    std::atomic<int> exits{0};
    std::atomic<int> exitStatus{0};
    std::atomic<int> events{0};
    std::shared_ptr<IMGrantPortServer> server;

    explicit GrantPortFixture(std::string portName) {
        IMGrantPortServer::Configuration configuration;
        configuration.portName = std::move(portName);
        configuration.exitProcess = [this](int status) {
            exitStatus = status;
            ++exits;
        };
        configuration.peerEventHandler = [this](const std::shared_ptr<platform::ipc::Connection> &peer,
                                                const Value &event) {
            if (!event.isDictionary() || platform::ipc::isErrorEvent(event)) return;
            ++events;
            Value reply = platform::ipc::createReply(event);
            reply.set("ok", true);
            peer->send(reply);
        };
        server = IMGrantPortServer::create(std::move(configuration));
    }
};

TEST_F(AgentFrameTest, GrantPortAcceptsOnceAndServesPeers) {
    GrantPortFixture fixture("com.ovrin.test.agentframe.grant");
    platform::log::MemorySink sink;
    fixture.server->acceptIncomingGrantRequests();
    fixture.server->acceptIncomingGrantRequests();
    EXPECT_EQ(sink.count("Accepting Incoming Grant Requests"), 1u);
    ASSERT_TRUE(fixture.server->isAccepting());

    auto client = platform::ipc::Connection::createForService("com.ovrin.test.agentframe.grant", nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    const Value reply = client->sendWithReplySync(Value::Dictionary{{"command", Value(1)}}, 10s);
    EXPECT_TRUE(reply.get("ok") && reply.get("ok")->boolValue()) << reply.description();
    EXPECT_TRUE(sink.contains("Incoming peer auth grant request"));
    client->cancel();

    // Its death before a deny ends the process; after, it is expected.
    fixture.server->listenerFailed(platform::ipc::kErrorConnectionInvalid.value());
    EXPECT_EQ(fixture.exits, 1);
    EXPECT_EQ(fixture.exitStatus, -1);
    fixture.server->denyIncomingGrantRequests();
    EXPECT_TRUE(fixture.server->shuttingDown());
    EXPECT_FALSE(fixture.server->isAccepting());
    fixture.server->listenerFailed(platform::ipc::kErrorConnectionInvalid.value());
    EXPECT_EQ(fixture.exits, 1);
}

TEST_F(AgentFrameTest, GrantPortThatCannotBeMadeExits) {
    GrantPortFixture fixture("bad name with spaces");
    platform::log::MemorySink sink;
    fixture.server->acceptIncomingGrantRequests();
    EXPECT_EQ(fixture.exits, 1);
    EXPECT_EQ(fixture.exitStatus, -1);
    EXPECT_TRUE(sink.contains("Could not create server with name: bad name with spaces"));
}

TEST_F(AgentFrameTest, RegistryIgnoresEmptyAndRepeatedLoaders) {
    IMLoaderRegistry<RLYCredentialLoader> registry(platform::log::Handle("com.ovrin.Messaging", "Test"));
    auto loader = std::make_shared<RLYCredentialLoader>(Value::Dictionary{}, nullptr);
    auto other = std::make_shared<RLYCredentialLoader>(Value::Dictionary{}, nullptr);
    EXPECT_NE(loader->uniqueID(), other->uniqueID());
    EXPECT_FALSE(registry.add(nullptr));
    EXPECT_TRUE(registry.add(loader));
    EXPECT_FALSE(registry.add(loader));
    EXPECT_TRUE(registry.add(other));
    EXPECT_EQ(registry.find(loader->uniqueID()), loader);
    EXPECT_EQ(registry.find(""), nullptr);
    EXPECT_EQ(registry.remove({loader->uniqueID(), "unknown"}), 1u);
    EXPECT_EQ(registry.find(loader->uniqueID()), nullptr);
    EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
