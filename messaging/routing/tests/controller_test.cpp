/*
 * Runs the routing, expiry and watchdog operations against a real messages database and checks the
 * result and the callback interval given to the handler. The controller cases add messages of
 * chosen ages, run an operation through call and look up the result by message GUID; an absent
 * result and an empty one are distinct outcomes. The scans also store watermarks, which the cases
 * read back from the preferences. The service cases put a listener and a client in this one
 * process and send requests as command dictionaries, where the interval comes back in whole
 * seconds.
 */
#include "messaging/routing/tests/routing_fixture.h"

#include <cmath>
#include <future>
#include <limits>

#include "messaging/routing/textrouting_service.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"

namespace messaging {
namespace {

using testing::secondsAgo;
namespace cd = platform::chatdb;
using platform::Value;

using ControllerTest = testing::RoutingTest;

TEST_F(ControllerTest, RouteForOneFailedMessageByError) {
    // Only ten seconds old, the fixture's default, yet it routes with interval 0; the pending scan
    // in the next test still holds back a message of 100 s.
    addMessage("m");
    addMessage("sms", {}, {"+15551230000"}, [](auto &r) { r.service = "SMS"; });
    // The error decides the other two values: 22 routes with flags 0, while 8 and 6 route with the
    // update of the downgrade properties turned off.
    struct {
        uint32_t error;
        int64_t flags;
        bool update;
    } cases[] = {{22, 0, true}, {5, 0x80000, true}, {8, 0x80000, false}, {6, 0x80000, false}, {12, 0x80000, true}};
    for (const auto &c : cases) {
        auto [result, interval] = call([&](auto &controller, auto handler) {
            controller.chooseRouteForMessageWithErrorInChatHandler("m", c.error, "chat-m", handler);
        });
        ASSERT_TRUE(result) << c.error;
        const Value *entry = result->get("m");
        ASSERT_TRUE(entry) << c.error;
        EXPECT_EQ(entry->get(IMDMessageServicesServiceKey)->stringValue(), "SMS");
        EXPECT_EQ(entry->get(IMDMessageServicesFlagsKey)->intValue(), c.flags) << c.error;
        EXPECT_EQ(entry->get(IMDMessageServicesUpdateDowngradePropertiesKey)->boolValue(), c.update) << c.error;
        EXPECT_EQ(interval, 0);
    }
    // An "SMS" message, a missing one, or a missing chat: no route. An
    // empty chat GUID finds the message's first chat.
    for (const auto &[guid, chat] : std::vector<std::pair<std::string, std::string>>{
             {"sms", "chat-sms"}, {"nope", "chat-m"}, {"m", "no-such-chat"}}) {
        // The init captures copy the two names because C++17 does not let a lambda capture
        // structured bindings directly.
        auto routed = call([&, g = guid, ch = chat](auto &controller, auto handler) {
            controller.chooseRouteForMessageWithErrorInChatHandler(g, 5, ch, handler);
        });
        // Only "m" is expected to route, even with a chat GUID that no added chat has.
        if (guid == "m")
            EXPECT_TRUE(routed.first) << guid;
        else
            EXPECT_FALSE(routed.first) << guid;
    }
    // The same message, error and chat routed in the first loop, so this setting alone takes the
    // result away.
    setting(platform::chatcore::kIMCarrierSettingsDomain, "SMSFallbackEnabled", Value(false));
    EXPECT_FALSE(call([](auto &controller, auto handler) {
                     controller.chooseRouteForMessageWithErrorInChatHandler("m", 5, "chat-m", handler);
                 }).first);
}

TEST_F(ControllerTest, PendingRoutesCheckEveryCandidate) {
    // With no bag file and no override the wait is 300 s: 400 s is past it, and 100 s leaves 300 -
    // 100 = 200, the interval expected below.
    addMessage("ready", {}, {"+15551230000"}, [](auto &m) { m.date = secondsAgo(400); });
    addMessage("later", {}, {"+15551230001"}, [](auto &m) { m.date = secondsAgo(100); });
    auto [result, interval] = call([](auto &controller, auto handler) { controller.checkForPendingRoutingWithHandler(handler); });
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->get("ready")->get(IMDMessageServicesFlagsKey)->intValue(), 0x80000);
    EXPECT_TRUE(result->get("ready")->get(IMDMessageServicesUpdateDowngradePropertiesKey)->boolValue());
    EXPECT_NEAR(interval, 200, 5);

    setting(platform::chatcore::kIMCarrierSettingsDomain, "SMSEnabled", Value(false));
    auto off = call([](auto &controller, auto handler) { controller.checkForPendingRoutingWithHandler(handler); });
    // With SMS off the scan still hands over a result, an empty dictionary, unlike the
    // single-message call, which gives none when fallback is off.
    ASSERT_TRUE(off.first);
    EXPECT_TRUE(off.first->empty());
}

TEST_F(ControllerTest, ExpireStates) {
    setting(platform::chatcore::kIMCarrierSettingsDomain, "ExpiringDuration", Value(100));
    setting(platform::chatcore::kIMCarrierSettingsDomain, "ExpiredDuration", Value(1000));
    auto shape = [](int64_t state, double age) {
        // Captured by value, since the returned function runs after state and age have gone out of
        // scope.
        return [=](cd::MessageRecord &m) {
            m.expireState = state;
            m.date = secondsAgo(age);
        };
    };
    // The ages are set against the durations 100 and 1000: 40 s leaves 60 to wait, 400 s is past
    // the first only, and 5000 s is past both. "beyond" is as old as "gone", but its state 3 gives
    // neither a result nor a callback.
    addMessage("beyond", {}, {"+1"}, shape(3, 5000));
    addMessage("fresh", {}, {"+1"}, shape(1, 40));
    addMessage("expiring", {}, {"+1"}, shape(1, 400));
    auto gone = addMessage("gone", {}, {"+1"}, shape(2, 5000));

    auto beyond = call([](auto &c, auto h) { c.checkExpireStateForMessageHandler("beyond", h); });
    EXPECT_FALSE(beyond.first);
    EXPECT_EQ(beyond.second, 0);
    auto fresh = call([](auto &c, auto h) { c.checkExpireStateForMessageHandler("fresh", h); });
    EXPECT_FALSE(fresh.first);
    EXPECT_NEAR(fresh.second, 60, 5);

    auto all = call([](auto &c, auto h) { c.checkExpireStateWithHandler(h); });
    ASSERT_TRUE(all.first);
    // The two entries are "expiring" and "gone"; "fresh" shows only through the interval of about
    // 60.
    EXPECT_EQ(all.first->size(), 2u);
    EXPECT_EQ(all.first->get("expiring")->get(IMDMessageServicesExpireStateKey)->intValue(), 2);
    EXPECT_FALSE(all.first->get("expiring")->get(IMDMessageServicesExpireStateShouldDeleteKey)->boolValue());
    EXPECT_TRUE(all.first->get("gone")->get(IMDMessageServicesExpireStateShouldDeleteKey)->boolValue());
    EXPECT_NEAR(all.second, 60, 5);
    EXPECT_EQ(platform::prefs::copyValue(kExpireWatermark.domain, kExpireWatermark.key).intValue(), gone.rowID);
}

TEST_F(ControllerTest, WatchdogWithTheDefaultDuration) {
    // A stored 0 does not mean an immediate timeout: the ages below rely on 900 s being used in
    // its place.
    setting(kChatrelDaemonDomain, "MessageWatchdogDuration", Value(0));
    auto shape = [](double age) {
        return [=](cd::MessageRecord &m) {
            m.isSent = false;
            m.date = secondsAgo(age);
        };
    };
    // Delay only makes this message older, so one second past the duration is margin enough.
    auto late = addMessage("late", {}, {"+1"}, shape(901));
    // 899 s old has a second left (the reply rounds it up to 1); a little
    // younger here, so a slow run does not age it past the duration.
    addMessage("soon", {}, {"+1"}, shape(895));
    // Date 0 gives no age to measure, so the message neither fails nor asks for a callback.
    addMessage("undated", {}, {"+1"}, [](auto &m) {
        m.isSent = false;
        m.date = 0;
    });
    auto one = call([](auto &c, auto h) { c.checkWatchdogForMessageHandler("late", h); });
    ASSERT_TRUE(one.first);
    EXPECT_TRUE(one.first->get("late")->get(IMDMessageServicesWatchdogShouldFailSendKey)->boolValue());
    auto soon = call([](auto &c, auto h) { c.checkWatchdogForMessageHandler("soon", h); });
    EXPECT_FALSE(soon.first);
    EXPECT_GT(soon.second, 0);
    EXPECT_LE(soon.second, 5);
    auto undated = call([](auto &c, auto h) { c.checkWatchdogForMessageHandler("undated", h); });
    EXPECT_FALSE(undated.first);
    EXPECT_EQ(undated.second, 0);

    auto all = call([](auto &c, auto h) { c.checkWatchdogWithHandler(h); });
    ASSERT_TRUE(all.first);
    EXPECT_EQ(all.first->size(), 1u);
    // The expected watermark is the row of "late", the first one added and not the newest; "soon"
    // has yet to run out.
    EXPECT_EQ(platform::prefs::copyValue(kWatchdogWatermark.domain, kWatchdogWatermark.key).intValue(), late.rowID);
}

// A false result means no value, so no callback is asked for, rather than a callback after 0 s.
// Any positive wait, even 1e-12, becomes at least 1 and so is not lost in rounding.
TEST(TextRoutingCallbackIntervalTest, RoundsUpAndLeavesOutZero) {
    EXPECT_EQ(TextRoutingCallbackInterval(12.2), 13);
    EXPECT_EQ(TextRoutingCallbackInterval(0.3), 1);
    EXPECT_EQ(TextRoutingCallbackInterval(5), 5);
    EXPECT_FALSE(TextRoutingCallbackInterval(0));
    EXPECT_FALSE(TextRoutingCallbackInterval(-2));
    EXPECT_FALSE(TextRoutingCallbackInterval(std::nan("")));
    EXPECT_EQ(TextRoutingCallbackInterval(1e-12), 1);
    // A wait past any the clock takes is held to the longest, a century.
    for (double endless : {1e300, std::numeric_limits<double>::infinity()}) {
        const auto interval = TextRoutingCallbackInterval(endless);
        ASSERT_TRUE(interval) << endless;
        // The bounds bracket a century without fixing its leap days. The int64_t factor matters:
        // 99 * 365 * 86400 is 3122064000, more than a 32-bit int holds.
        EXPECT_GT(*interval, int64_t{99} * 365 * 86400) << endless;
        EXPECT_LE(*interval, int64_t{101} * 366 * 86400) << endless;
    }
}

TEST_F(ControllerTest, WatermarkAboveTheSequenceNumberResetsOnce) {
    IMDStoreWatermark(kWatchdogWatermark, 500);
    EXPECT_EQ(IMDLoadWatermark(kWatchdogWatermark, 0), 500);  // no sequence number: left alone
    // The load above used up this key's check although it had no sequence number; without this
    // call the next load would return 500.
    IMDResetWatermarkChecksForTesting();
    EXPECT_EQ(IMDLoadWatermark(kWatchdogWatermark, 300), 0);
    EXPECT_EQ(platform::prefs::copyValue(kWatchdogWatermark.domain, kWatchdogWatermark.key).intValue(), 0);
    IMDStoreWatermark(kWatchdogWatermark, 500);
    EXPECT_EQ(IMDLoadWatermark(kWatchdogWatermark, 300), 500);  // once per process
}

// The service in this process: its rounding, unknown commands and the
// entitlement at every event.
class TextRoutingServiceTest : public testing::RoutingTest {
  protected:
    // The ASSERT macros return from this function only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(bool entitled) {
        auto &root = corvel::testing::processTempRoot();
        std::map<std::string, Value::Dictionary> policy;
        std::error_code ec;
        // Client and service share this process, so the policy entry is keyed by the test's own
        // executable path.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        policy[self] = {};
        if (entitled) policy[self][kTextRoutingClientEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        // Counts exit requests in place of ending the test process. The callback holds its own
        // reference, so the counter stays valid however long the service keeps the callback.
        exits_ = std::make_shared<std::atomic<int>>(0);
        auto exits = exits_;
        service_ = TextRoutingService::create(
            {.mainQueue = queue_, .idleDelay = std::chrono::milliseconds(50), .exit = [exits](int) { ++*exits; }});
        listener_ = platform::ipc::Listener::create(kTextRoutingServiceName, queue_);
        ASSERT_TRUE(listener_);
        service_->serve(listener_);
        client_ = platform::ipc::Connection::createForService(kTextRoutingServiceName, nullptr);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
    }
    void TearDown() override {
        // A failed start can leave either pointer null. Both ends are cancelled first, then the
        // queue is drained, so blocks already queued finish before the service is released.
        if (client_) client_->cancel();
        if (listener_) listener_->cancel();
        queue_->sync([] {});
        service_.reset();
        RoutingTest::TearDown();
    }
    // Blocks the test thread while the service answers on its own queue; the two must differ or
    // the reply could not be produced.
    Value ask(Value::Dictionary request) {
        return client_->sendWithReplySync(Value(std::move(request)), std::chrono::seconds(20));
    }

    std::shared_ptr<TextRoutingService> service_;
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::shared_ptr<platform::ipc::Connection> client_;
    std::shared_ptr<std::atomic<int>> exits_;
};

TEST_F(TextRoutingServiceTest, AnswersWithRoundedIntervalsAndExitsWhenIdle) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    addMessage("soon", {}, {"+1"}, [](auto &m) {
        m.isSent = false;
        m.date = secondsAgo(900 - 12.2);
    });
    Value reply = ask({{"command", "watchdog"}, {"GUID", "soon"}});
    EXPECT_FALSE(reply.contains(IMDMessageServicesWatchdogDictionaryKey));
    // 12.2 s left (less the time the request took), in whole seconds.
    const Value *interval = reply.get(IMDMessageServicesCallbackIntervalKey);
    ASSERT_TRUE(interval) << reply.description();
    // 12.2 s rounds up to 13, and 11 still results while more than 10 s remain, so the request may
    // take up to about 2.2 s.
    EXPECT_GE(interval->intValue(), 11);
    EXPECT_LE(interval->intValue(), 13);

    Value unknown = ask({{"command", "teleport"}});
    EXPECT_FALSE(unknown.contains(platform::ipc::kErrorKey));
    EXPECT_FALSE(unknown.contains(IMDMessageServicesCallbackIntervalKey));

    addMessage("ready", {}, {"+15551230000"}, [](auto &m) { m.date = secondsAgo(400); });
    // Error 0 with a GUID does not ask about that message alone: the reply lists "ready", which
    // the request never names.
    Value routes = ask({{"command", "route"}, {"GUID", "soon"}, {"error", 0}});
    ASSERT_TRUE(routes.get(IMDMessageServicesRoutingDictionaryKey)) << routes.description();
    EXPECT_TRUE(routes.get(IMDMessageServicesRoutingDictionaryKey)->contains("ready"));
    // The idle delay is 50 ms and exit only counts, so a pause between the requests above may
    // already have raised the counter; more than one is fine.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return exits_->load() > 0; }));
}

TEST_F(TextRoutingServiceTest, UnentitledPeersAreCut) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    // The refusal arrives as an error reply, whereas the unknown command above got a reply without
    // the error key.
    Value reply = ask({{"command", "expire"}});
    EXPECT_TRUE(reply.contains(platform::ipc::kErrorKey)) << reply.description();
}

}  // namespace
}  // namespace messaging
