// The push trigger against the push service run in process.

#include "accounts/agent/push_agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/agent/agent_services.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/push/push_service.h"
#include "tests/support/test_support.h"

namespace accounts {
namespace {

using platform::Value;

// The condition is tested before each 10 ms slice of the main queue, for at most 1000 slices or
// about ten seconds. The last test after the loop lets a change made by the final slice still
// count.
bool runMainUntil(const std::function<bool()> &condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(PushAgentSwitchTest, MissingOrMalformedMeansOn) {
    corvel::testing::TempRoot root;
    // With nothing stored yet, the switch reads as on.
    EXPECT_TRUE(__OvrinIDReadPushAgentEnabled());
    struct Case {
        Value value;
        bool enabled;
    } cases[] = {{Value(false), false}, {Value(true), true}, {Value("no"), true}, {Value(0), true}};
    // Of these values only a real boolean false turns the agent off. The number 0 and the text
    // "no" have the wrong type, so they read as on.
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue(kOvrinIDAuthPrefsDomain, "pushAgentEnabled", c.value));
        EXPECT_EQ(__OvrinIDReadPushAgentEnabled(), c.enabled) << c.value.description();
    }
}

class PushAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        // Client and service share this process, so the policy names the running executable once
        // and gives it both the control and the connection entitlement.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{self, Value::Dictionary{{platform::push::kPushControlEntitlement, Value(true)},
                                             {platform::push::kPushConnectionEntitlement, Value(true)}}}}));
        listener = platform::ipc::Listener::create(platform::push::kPushServiceName, nullptr);
        ASSERT_TRUE(listener);
        service = platform::push::PushService::create(listener);
        listener->activate();
    }
    void TearDown() override {
        if (auto agent = __OvrinIDPushAgent()) {
            agent->invalidate();
            // The main queue has to run for the agent to let go of its connection. The service is
            // cancelled after this wait, not while the agent may still be connected to it.
            runMainUntil([&] { return !agent->pushConnection(); });
        }
        service->cancel();
        removeMyInfoCacheEntry(std::nullopt);
        platform::log::setStderrEnabled(true);
    }

    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<platform::push::PushService> service;
};

TEST_F(PushAgentTest, AMessageEmptiesTheAccountInformationCache) {
    __OvrinIDStartPushAgent();
    auto agent = __OvrinIDPushAgent();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(runMainUntil([&] { return sink.contains("Received push token"); }));
    EXPECT_TRUE(sink.contains("Activate push agent"));
    EXPECT_TRUE(sink.contains("Received public push token '<private>'"));
    EXPECT_TRUE(sink.contains("Received push token '<private>', topic '<private>', identifier '<private>'"));
    bool enabledTopic = false;
    // The block only runs when the wait below runs the main queue. It reads the agent's connection
    // there, and the flag it sets is what that wait tests.
    platform::dispatch::Queue::main()->async([&] {
        enabledTopic = agent->pushConnection() &&
                       agent->pushConnection()->enabledTopics() == std::vector<std::string>{kOvrinIDPushTopic} &&
                       agent->pushConnection()->namedDelegatePort() == kOvrinIDPushPort &&
                       agent->pushConnection()->environment() == platform::push::kEnvironmentProduction;
    });
    ASSERT_TRUE(runMainUntil([&] { return enabledTopic; }));

    addMyInfoCacheEntry("a@example.com", Value(Value::Dictionary{{"FirstName", Value("A")}}));
    platform::Error error;
    std::optional<int64_t> delivered;
    // The join comes before delivered and error are read, so neither needs a lock.
    std::thread sender([&] { delivered = platform::push::sendMessage("com.example.unrelated", {}, &error); });
    sender.join();
    EXPECT_EQ(delivered, 0) << "only the enabled topic reaches the agent";
    sender = std::thread([&] { delivered = platform::push::sendMessage(kOvrinIDPushTopic, {}, &error); });
    sender.join();
    EXPECT_EQ(delivered, 1) << error.description();
    // The unrelated message reached nobody, so the loss of this entry comes from the second
    // message. Its handling runs while the main queue is being run here.
    ASSERT_TRUE(runMainUntil([] { return !copyMyInfoCacheEntry("a@example.com"); }));
    EXPECT_TRUE(sink.contains("Received push notification topic 'com.ovrin.acmsauthagent'"));

    agent->invalidate();
    ASSERT_TRUE(runMainUntil([&] { return sink.contains("Invalidated push agent"); }));
}

}  // namespace
}  // namespace accounts
