// PlaceEventsPlugin's provider with a recording event agent and the location
// daemon's registration service in this process (its program, this test,
// holds the daemon's entitlement): wakes fire the client's latest token,
// the provider registers again after the daemon went away and came back,
// and the watchdog goes out every minute.

#include "system/events/placeevents/place_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/archive/value_objects.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/listener.h"
#include "platform/location/geofix_registration.h"
#include "platform/launch/tests/recording_event_agent.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::launch;
using platform::launch::testing::RecordingEventAgent;
using corvel::testing::waitUntil;
namespace location = platform::location;

std::string selfExecutable() { return std::filesystem::canonical("/proc/self/exe").string(); }

class PlaceEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto &root = corvel::testing::processTempRoot();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{selfExecutable(), {{location::kGeofixServiceEntitlement, Value(true)}}}}));
        agent_.install();
    }
    void TearDown() override {
        sys::destroyPlaceEvents(events_);
        events_.reset();
        if (server_) server_->cancel();
        agent_.queue->sync([] {});
        RecordingEventAgent::uninstall();
    }
    std::shared_ptr<location::GeofixRegistrationServer> serve() {
        auto listener = ipc::Listener::create(location::kGeofixRegistrationService, nullptr);
        return listener ? location::GeofixRegistrationServer::createWithListener(listener, nullptr) : nullptr;
    }
    void start() {
        events_ = sys::createPlaceEvents(dispatch::RunLoop::main());
        ASSERT_TRUE(agent_.context);
    }
    void add(uint64_t token, Value descriptor) {
        agent_.queue->sync([&] { sys::geofixd_events_callback(kEventProviderActionAdd, token, &descriptor, agent_.context); });
    }
    Value client(const char *name) { return Value::Dictionary{{sys::kPlaceEventsClientNameKey, Value(name)}}; }

    RecordingEventAgent agent_{sys::kPlaceEventsStream, "com.ovrin.test.placeevents"};
    std::shared_ptr<sys::PlaceEvents> events_;
    std::shared_ptr<location::GeofixRegistrationServer> server_;
};

TEST_F(PlaceEventsTest, AWakeFiresTheClientsLatestTokenAndNothingForOthers) {
    server_ = serve();
    ASSERT_TRUE(server_);
    start();
    log::MemorySink sink;
    add(5, client("com.ovrin.test.walker"));
    add(9, client("com.ovrin.test.walker"));
    add(11, Value::Dictionary{{"Other", Value("x")}});
    add(12, client("com.ovrin.test.runner"));
    agent_.queue->sync([&] { sys::geofixd_events_callback(kEventProviderActionRemove, 12, nullptr, agent_.context); });
    EXPECT_TRUE(sink.contains("received an unknown event from daemon"));
    ASSERT_TRUE(waitUntil([&] { return server_->registeredAgents() == 1; }));

    EXPECT_EQ(server_->wakeClient("com.ovrin.test.walker"), 1u);
    ASSERT_TRUE(waitUntil([&] { return agent_.count(9) == 1; }));
    EXPECT_EQ(server_->wakeClient("com.ovrin.test.nobody"), 1u);
    // A removed token's client is still woken: its entry stays until the name registers again.
    EXPECT_EQ(server_->wakeClient("com.ovrin.test.runner"), 1u);
    EXPECT_EQ(server_->sendAutopauseStatus(), 1u);
    ASSERT_TRUE(waitUntil([&] { return agent_.count(12) == 1; }));
    agent_.queue->sync([] {});
    EXPECT_EQ(agent_.count(5), 0u);
    EXPECT_EQ(agent_.count(9), 1u);
    EXPECT_FALSE(sink.contains("unexpected")) << "the autopause status needs no action";
}

TEST_F(PlaceEventsTest, WakeMessagesTheProviderCannotTakeFireNothing) {
    start();
    add(3, client("com.ovrin.test.walker"));  // no daemon yet: the connect fails
    EXPECT_TRUE(waitUntil([&] { return !sys::geofixdEventsConnected(*events_); }));
    log::MemorySink sink;
    auto wake = *location::wakeClientMessage("com.ovrin.test.walker");
    Value noInfo = location::connectionMessage(location::kCLConnectionMessageWakeClient);
    Value garbage = noInfo;
    garbage[location::kCLConnectionMessageInfoKey] = Value(Bytes{1, 2, 3});
    Value notAString = noInfo;
    notAString[location::kCLConnectionMessageInfoKey] =
        Value(*archive::archiveValue(Value::Dictionary{{location::kCLConnectionMessageClientNameKey, Value(7)}}));
    const struct {
        Value message;
        bool fromDaemon;
        const char *logged;
    } cases[] = {
        {wake, false, "not the location daemon"},
        {noInfo, true, "the received data object is invalid."},
        {garbage, true, "failed to get kCLConnectionMessageClientNameKey from payload"},
        {notAString, true, "kCLConnectionMessageWakeClient"},
        {Value::Dictionary{{"other", Value(1)}}, true, "with out a 'kCLConnectionMessageNameKey' key"},
        {location::connectionMessage("kCLConnectionMessageSomethingNew"), true, "Received a unexpected kCLConnectionMessageSomethingNew message"},
    };
    for (const auto &c : cases) {
        sink.clear();
        agent_.queue->sync([&] { sys::geofixdEventsHandleMessage(*events_, c.message, c.fromDaemon); });
        EXPECT_TRUE(sink.contains(c.logged)) << c.logged;
    }
    agent_.queue->sync([&] { sys::geofixdEventsHandleMessage(*events_, wake, true); });
    EXPECT_EQ(agent_.count(3), 1u) << "the same message from the daemon wakes the client";
}

TEST_F(PlaceEventsTest, TheProviderRegistersAgainWhenTheDaemonComesBack) {
    server_ = serve();
    ASSERT_TRUE(server_);
    start();
    add(1, client("com.ovrin.test.walker"));
    ASSERT_TRUE(waitUntil([&] { return server_->registeredAgents() == 1; }));
    server_->cancel();
    server_ = serve();
    ASSERT_TRUE(server_);
    // Back before the provider tried again, it registers on the new
    // connection at once; after, at the daemon's start notice.
    ASSERT_TRUE(waitUntil([&] {
        if (server_->registeredAgents() == 1) return true;
        notify::post(location::kGeofixStartedNotification);
        return false;
    }));
    EXPECT_EQ(server_->wakeClient("com.ovrin.test.walker"), 1u);
    ASSERT_TRUE(waitUntil([&] { return agent_.count(1) == 1; }));
}

TEST_F(PlaceEventsTest, AWatchdogGoesToTheDaemonEveryMinute) {
    server_ = serve();
    ASSERT_TRUE(server_);
    auto clock = dispatch::TestClock::install();
    start();
    add(1, client("com.ovrin.test.walker"));
    ASSERT_TRUE(waitUntil([&] { return server_->registeredAgents() == 1; }));
    clock->advance(59s);
    clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return server_->watchdogs() == 1; }));
    clock->advance(60s);
    ASSERT_TRUE(waitUntil([&] { return server_->watchdogs() == 2; }));
    sys::destroyPlaceEvents(events_);
    events_.reset();
}

}  // namespace
