// DeviceFactsEventsPlugin's provider with a recording event agent: tokens
// are fired with the questions whose answers changed in the facts file,
// bad "Queries" leave a token unserved, and a locale change is told
// system-wide.

#include "system/events/devicefactsevents/device_facts_events.h"

#include <gtest/gtest.h>

#include "platform/devicefacts/bulk_updates.h"
#include "platform/locale/locale_change.h"
#include "platform/launch/tests/recording_event_agent.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::launch;
using platform::launch::testing::RecordingEventAgent;
using corvel::testing::waitUntil;

// Each use of the provider's registrations goes through the agent's serial queue, as the plugin
// expects, while the test body runs on its own thread.
class DeviceFactsEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        agent_.install();
        // The agent has to be installed by now, because creating the state also creates the
        // provider.
        events_ = sys::createDeviceFactsEvents();
        // The callback returns at once on a null context, so without this check the tests would
        // exercise nothing.
        ASSERT_TRUE(agent_.context);
    }
    void TearDown() override {
        // Destroyed on the queue so that it cannot overlap a callback, and while the agent is
        // still installed.
        agent_.queue->sync([&] { sys::destroyDeviceFactsEvents(events_); });
        RecordingEventAgent::uninstall();
    }
    // The call is synchronous: its log lines and map changes are complete on return and can be
    // checked without waiting.
    void callback(int action, uint64_t token, const Value *descriptor = nullptr) {
        agent_.queue->sync([&] { sys::gestalt_plugin_callback(action, token, descriptor, agent_.context); });
    }
    void add(uint64_t token, Value descriptor) { callback(kEventProviderActionAdd, token, &descriptor); }
    size_t registrations() {
        size_t n = 0;
        agent_.queue->sync([&] { n = sys::deviceFactsEventsRegistrations(*events_); });
        return n;
    }

    RecordingEventAgent agent_{sys::kDeviceFactsEventsStream, "com.ovrin.test.devicefactsevents"};
    sys::DeviceFactsEvents *events_ = nullptr;
};

// The first two cases share a descriptor because the line number sits between the file name and
// the message, so each half is matched separately. The array holding only 3 is logged for its
// element and then goes on as an empty list, which must not leave a registration either.
TEST_F(DeviceFactsEventsTest, BadQueriesAreLoggedAndLeaveTheTokenUnserved) {
    log::MemorySink sink;
    const struct {
        Value descriptor;
        const char *logged;
    } cases[] = {
        {Value::Dictionary{}, "device_facts_events.cpp:"},
        {Value::Dictionary{}, ": no queries specified"},
        {Value::Dictionary{{"Queries", Value("RegionCode")}}, ": queries value is not an array"},
        {Value::Dictionary{{"Queries", Value(Value::Array{})}}, "bulk-update registration failed"},
        {Value::Dictionary{{"Queries", Value(Value::Array{Value(3)})}}, "illegal query at index 0"},
    };
    uint64_t token = 100;
    for (const auto &c : cases) {
        sink.clear();
        // The counter is raised before use, so the cases get tokens 101 to 105, and 104 is the
        // empty array.
        add(++token, c.descriptor);
        EXPECT_TRUE(sink.contains(c.logged)) << c.logged;
    }
    EXPECT_EQ(registrations(), 0u);
    callback(kEventProviderActionRemove, 104);  // its registration failed: nothing to cancel
    sink.clear();
    callback(7, 1);
    EXPECT_TRUE(sink.contains(": unknown action 7"));
}

TEST_F(DeviceFactsEventsTest, AChangeFiresTheTokensThatAskedWithTheChangedQuestions) {
    log::MemorySink sink;
    // RegionCode appears twice and 5 is not a string, so one error is expected, at index 2, and
    // two questions remain.
    add(1, Value::Dictionary{{"Queries", Value(Value::Array{Value("RegionCode"), Value("RegionCode"), Value(5),
                                                            Value("DeviceName")})}});
    EXPECT_EQ(sink.count("illegal query at index"), 1u);
    EXPECT_TRUE(sink.contains("illegal query at index 2"));
    add(2, Value::Dictionary{{"Queries", Value(Value::Array{Value("SerialNumber")})}});
    EXPECT_EQ(registrations(), 2u);

    ASSERT_TRUE(devicefacts::setAnswer("ColorSchemeCode", Value("sky")));  // asked by nobody
    ASSERT_TRUE(devicefacts::setAnswer("DeviceName", Value("Wrist of the test")));
    // The update block runs on a global queue, so the fire has to be awaited.
    ASSERT_TRUE(waitUntil([&] { return agent_.of(1).size() == 1; }));
    EXPECT_EQ(agent_.of(1)[0], Value(Value::Dictionary{{"ChangedQuestions", Value(Value::Array{Value("DeviceName")})}}));
    ASSERT_TRUE(devicefacts::setAnswer("DeviceName", Value("Wrist of the test")));  // the same answer
    callback(kEventProviderActionRemove, 1);
    // Only token 1 asked for RegionCode, and it has just been removed. Token 2's fire for
    // SerialNumber is the event to wait for before checking that token 1 still has its single
    // fire.
    ASSERT_TRUE(devicefacts::setAnswer("RegionCode", Value("LL/A")));
    ASSERT_TRUE(devicefacts::setAnswer("SerialNumber", Value("TEST0000001")));
    ASSERT_TRUE(waitUntil([&] { return agent_.of(2).size() == 1; }));
    EXPECT_EQ(agent_.of(1).size(), 1u) << "unchanged answers and a removed token fire nothing";
    EXPECT_EQ(registrations(), 1u);
    // Each key set above gets nullopt, so the answers do not carry over into other tests.
    for (const char *key : {"ColorSchemeCode", "DeviceName", "RegionCode", "SerialNumber"}) devicefacts::setAnswer(key, std::nullopt);
}

TEST_F(DeviceFactsEventsTest, ALocaleChangeIsToldSystemWide) {
    // Atomic because the handler raises it on its own queue while the test thread polls it.
    std::atomic<int> told{0};
    int token = -1;
    ASSERT_EQ(notify::registerDispatch(sys::kFactwellLocaleChangedNotification, &token, dispatch::Queue::createSerial("t"),
                                       [&](int) { ++told; }),
              notify::kStatusOK);
    EXPECT_FALSE(sys::deviceFactsEventsLocale(*events_).empty());
    ASSERT_EQ(locale::postCurrentLocaleDidChange(), 0u);
    // The change passes through the observer's global queue and then the notification's own queue,
    // so it arrives some time after the post returns.
    EXPECT_TRUE(waitUntil([&] { return told.load() >= 1; }));
    // The handler refers to the local counter, so it is cancelled before the counter goes out of
    // scope.
    notify::cancel(token);
}

}  // namespace
