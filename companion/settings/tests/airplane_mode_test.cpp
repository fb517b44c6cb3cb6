// Airplane-mode mirroring on the test clock: the education alert, the phone
// nearby or not, the relay's send result, the time-out, switch-off while
// pending and the phone's own request.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>

#include "companion/settings/tests/settings_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

namespace {

// Runs a real settings server against a recording relay, stub device callbacks and a test clock,
// so that the outcome of a mirror shows up as entries in plain lists and counters. A test switches
// through the public entry point, plays the relay's send result or moves the clock, then drains
// the server's two queues before it looks. Work passes between the relay queue and the
// airplane-mode queue, so the order of draining matters. The callbacks' lists are shared with the
// test thread under one mutex.
class NearbyRelay : public RecordingRelay {
  public:
    // Builds the device anew on each call and reads the flag then, so a test can make the phone
    // leave after SetUp has created the server.
    std::vector<std::shared_ptr<RLYDevice>> devices() const override {
        return {RLYDevice::createWithDictionary(Value(Value::Dictionary{{protocol::kDeviceID, Value(kPhoneID)},
                                                                        {protocol::kDeviceActive, Value(true)},
                                                                        {protocol::kDeviceDefault, Value(true)},
                                                                        {protocol::kDeviceNearby, Value(nearby.load())}}))};
    }
    std::atomic<bool> nearby{true};
};

// The clock is installed by a member initialiser, so it is in place before SetUp creates the
// server and any timer is made on it.
class AirplaneModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callbacks are filled in before the server is created from this port. They take the
        // mutex because the server's queues run them while the test thread reads the lists.
        device.setAirplaneModeWithoutMirroring = [this](bool on) {
            std::lock_guard lock(mutex);
            radios.push_back(on);
        };
        device.displayAirplaneModeMirroringUserEducationAlert = [this] { ++educations; };
        // One entry per key, as domain, space, key. The set is sorted, so a push of several keys
        // gives the same order each time.
        device.synchronizeUserDefaultsDomainKeys = [this](const std::string &domain, const std::set<std::string> &keys) {
            std::lock_guard lock(mutex);
            for (const auto &k : keys) pushes.push_back(domain + " " + k);
        };
        device.displayAlertFailedRemoteAirplaneMode = [this] { ++failures; };
        auto options = testServerOptions(relay, device);
        server = TSSQuibServer::create(options);
        ASSERT_TRUE(server);
    }

    // Relies on the completion running before the call returns: it is checked without waiting, and
    // it writes to locals captured by reference.
    void switchTo(bool on) {
        std::atomic<bool> completed{false};
        // A start value that no test's radio count reaches, so a completion that never ran fails
        // the comparison below too.
        size_t radiosAtCompletion = 99;
        const size_t before = radioChanges().size();
        server->enableAirplaneModeCompletionHandler(on, [&](const std::optional<Error> &error) {
            EXPECT_FALSE(error);
            radiosAtCompletion = radioChanges().size();
            completed = true;
        });
        EXPECT_TRUE(completed.load());
        // The client hears back before any radio change.
        EXPECT_EQ(radiosAtCompletion, before);
        // An empty sync returns once the blocks queued before it have run. The airplane-mode queue
        // goes first here, so what it hands to the relay queue is done as well.
        server->airplaneModeQueue()->sync([] {});
        server->rlyQueue()->sync([] {});
    }
    // Hands out a copy made under the lock. The mutex is not recursive, so a test must not hold it
    // while calling this or switchTo, which calls it as well.
    std::vector<bool> radioChanges() {
        std::lock_guard lock(mutex);
        return radios;
    }
    // The reverse order of switchTo: a send result is taken on the relay queue and queues its
    // switch-on on the airplane-mode queue, so draining the other way round could miss that
    // switch-on.
    void settle() {
        server->rlyQueue()->sync([] {});
        server->airplaneModeQueue()->sync([] {});
    }
    // Plays the relay's callback on the queue the server expects it on. A success carries no
    // error, a failure carries one.
    void result(const std::string &identifier, bool success) {
        server->rlyQueue()->sync([&] {
            server->messageIdentifierDidSendWithSuccessError(
                identifier, success, success ? std::nullopt : std::optional<Error>(Error(RLYErrorDomain, 1)));
        });
        settle();
    }

    corvel::testing::TempRoot root;
    std::unique_ptr<dispatch::TestClock> clock = dispatch::TestClock::install();
    std::shared_ptr<NearbyRelay> relay = std::make_shared<NearbyRelay>();
    TSSDevicePort device;
    std::shared_ptr<TSSQuibServer> server;
    std::mutex mutex;
    std::vector<bool> radios;
    std::vector<std::string> pushes;
    std::atomic<int> educations{0}, failures{0};
};

// The stored flag is what keeps the second switch-on quiet. With the phone away, no mirror is left
// pending between the two calls.
TEST_F(AirplaneModeTest, TheFirstSwitchOnExplainsMirroringOnce) {
    relay->nearby = false;
    switchTo(true);
    EXPECT_EQ(educations.load(), 1);
    EXPECT_TRUE(prefs::copyValue("com.ovrin.tikosystemsettings", "AirplaneModeEducation").boolValue());
    switchTo(true);
    EXPECT_EQ(educations.load(), 1);
    // The flag goes to the phone once, through the preference-sync manager.
    std::lock_guard lock(mutex);
    EXPECT_EQ(pushes, std::vector<std::string>{"com.ovrin.tikosystemsettings AirplaneModeEducation"});
}

// The device is still active and default here; being out of reach alone is enough to skip the
// mirror.
TEST_F(AirplaneModeTest, WithoutThePhoneNearbyAirplaneModeComesOnAtOnceAndNothingIsSent) {
    relay->nearby = false;
    switchTo(true);
    EXPECT_EQ(radioChanges(), std::vector<bool>{true});
    EXPECT_EQ(relay->count(), 0u);
}

TEST_F(AirplaneModeTest, TheSendResultDecidesTheMoment) {
    switchTo(true);
    ASSERT_EQ(relay->count(), 1u);
    auto sent = relay->last();
    EXPECT_EQ(sent.type, 0);
    TSSAirplaneModeMsg message;
    ASSERT_TRUE(message.readFromData(sent.data));
    EXPECT_TRUE(message.enabled());
    EXPECT_EQ(*sent.options.at(RLYSendMessageOptionQueueOneIdentifierKey).asString(), "airplaneMode");
    EXPECT_TRUE(sent.options.at(RLYSendMessageOptionRequireBluetoothKey).boolValue());
    EXPECT_FALSE(sent.options.at(RLYSendMessageOptionWantsClientAcknowledgementKey).boolValue());
    // The time-out used when no preference is stored. The two seconds below stay inside it, so
    // neither a result nor the timer has decided yet.
    EXPECT_EQ(sent.options.at(RLYSendMessageOptionTimeoutKey).realValue(), 10.0);

    clock->advance(2s);
    settle();
    EXPECT_TRUE(radioChanges().empty());
    result("msg-1", true);
    EXPECT_EQ(radioChanges(), std::vector<bool>{true});
    // The timer went with the result: nothing fails later.
    clock->advance(20s);
    settle();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(radioChanges(), std::vector<bool>{true});
}

// A mirror that fails does not hold up the watch's own switch: the alert is shown and the radios
// change all the same.
TEST_F(AirplaneModeTest, AFailedSendOrNoResultShowsTheFailureAndSwitchesOn) {
    switchTo(true);
    result("msg-1", false);
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(radioChanges(), std::vector<bool>{true});
    // An unknown identifier is not the mirror's.
    bool mine = true;
    // The return value tells whether the identifier belonged to a pending mirror. The flag starts
    // out true, so the check fails if the call never ran.
    server->rlyQueue()->sync([&] { mine = server->messageIdentifierDidSendWithSuccessErrorForAirplaneMode("msg-9", true, std::nullopt); });
    EXPECT_FALSE(mine);

    // A stored time-out; -5 stands for 10 seconds.
    struct Case {
        Value stored;
        std::chrono::seconds wait;
    } cases[] = {{Value(int64_t{3}), 3s}, {Value(int64_t{-5}), 10s}, {Value("soon"), 10s}};
    // For a stored 3 the clock moves 2 seconds with no failure, then 1 more and the failure count
    // rises by one. The negative number and the text both fall back to 10 seconds, tested at 9 and
    // 10.
    for (const auto &c : cases) {
        ASSERT_TRUE(prefs::setValue("com.ovrin.tikosystemsettings", "mirror-airplane-timout", c.stored));
        // Failures add up over the cases and the failed send above, so each case compares with the
        // count just before it.
        const int failed = failures.load();
        switchTo(true);
        clock->advance(c.wait - 1s);
        settle();
        EXPECT_EQ(failures.load(), failed) << c.stored.description();
        clock->advance(1s);
        settle();
        EXPECT_TRUE(waitUntil([&] { settle(); return failures.load() == failed + 1; })) << c.stored.description();
    }
}

// A stored time-out of ages waits for the send result: it never wraps into
// one already past that fails the mirror at once.
TEST_F(AirplaneModeTest, AStoredTimeOutOfAgesWaitsForTheResult) {
    // 2^40 seconds is about 34,800 years, or 1.1e21 nanoseconds, while a signed 64-bit count ends
    // near 9.2e18. The second value is too large even in milliseconds.
    const int64_t cases[] = {int64_t{1} << 40, std::numeric_limits<int64_t>::max()};
    int sent = 0;
    for (const int64_t stored : cases) {
        ASSERT_TRUE(prefs::setValue("com.ovrin.tikosystemsettings", "mirror-airplane-timout", Value(stored)));
        switchTo(true);
        ++sent;
        ASSERT_EQ(relay->count(), size_t(sent));
        clock->advance(24h * 365);
        settle();
        EXPECT_EQ(failures.load(), 0) << stored;
        // Earlier rounds have each left one switch-on. In the second round the count is 1 while
        // the mirror waits and 2 after its result.
        EXPECT_EQ(radioChanges().size(), size_t(sent - 1)) << stored;
        result("msg-" + std::to_string(sent), true);
        EXPECT_EQ(radioChanges().size(), size_t(sent)) << stored;
    }
}

// Each switch-on starts a mirror with its own message, so the switch-off has two to cancel. The 30
// seconds run past both time-outs.
TEST_F(AirplaneModeTest, ASwitchOffCancelsEveryPendingMirror) {
    switchTo(true);
    switchTo(true);
    ASSERT_EQ(relay->count(), 2u);
    switchTo(false);
    EXPECT_EQ(radioChanges(), std::vector<bool>{false});
    clock->advance(30s);
    settle();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(radioChanges(), std::vector<bool>{false});
    // Results that come after are no longer the mirror's.
    result("msg-1", true);
    result("msg-2", false);
    EXPECT_EQ(radioChanges(), std::vector<bool>{false});
}

// A send result taken on the relay's queue just before a switch-off is
// served there: its switch-on, queued behind the switch-off, is given up.
TEST_F(AirplaneModeTest, AResultOvertakenByASwitchOffLeavesAirplaneModeOff) {
    int sent = 0;
    // A failed result matters as much as a good one, since it too would switch on, and show an
    // alert besides.
    for (const bool success : {true, false}) {
        switchTo(true);
        ++sent;
        ASSERT_EQ(relay->count(), size_t(sent));
        // Hold the airplane-mode queue so the switch-off waits behind it.
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        std::atomic<bool> holding{false};
        server->airplaneModeQueue()->async([held, &holding] {
            holding = true;
            held.wait();
        });
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        // Called directly, because switchTo drains the airplane-mode queue and would wait forever
        // behind the held block.
        server->enableAirplaneModeCompletionHandler(false, nullptr);
        // The mirror still counts as pending, as the switch-off has not run yet, so the result is
        // accepted here.
        server->rlyQueue()->sync([&] {
            EXPECT_TRUE(server->messageIdentifierDidSendWithSuccessErrorForAirplaneMode(
                "msg-" + std::to_string(sent), success,
                success ? std::nullopt : std::optional<Error>(Error(RLYErrorDomain, 1))));
        });
        // Must come before settle, which syncs on the held queue. The switch-off now runs first
        // and the switch-on behind it finds itself overtaken.
        release.set_value();
        settle();
        ASSERT_FALSE(radioChanges().empty());
        EXPECT_FALSE(radioChanges().back()) << success;
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(AirplaneModeTest, ThePhonesRequestSwitchesOnASecondLaterAndGetsNothingBack) {
    TSSAirplaneModeMsg off;
    off.setEnabled(false);
    // A request to switch off and the cut-off message change nothing, so the single entry at the
    // end comes from the request to switch on.
    deliver(server, *relay, incoming(0, off.data(), ""));
    TSSAirplaneModeMsg on;
    on.setEnabled(true);
    deliver(server, *relay, incoming(0, on.data(), ""));
    deliver(server, *relay, incoming(0, Bytes{0x08}, ""));  // cut off
    settle();
    EXPECT_TRUE(radioChanges().empty());
    clock->advance(999ms);
    settle();
    EXPECT_TRUE(radioChanges().empty());
    clock->advance(1ms);
    EXPECT_TRUE(waitUntil([&] { return radioChanges() == std::vector<bool>{true}; }));
    // The phone's own request is neither mirrored back to it nor explained to the user.
    EXPECT_EQ(relay->count(), 0u);
    EXPECT_EQ(educations.load(), 0);
}

TEST_F(AirplaneModeTest, OnlyTheActivePhonesRequestSwitchesOn) {
    TSSAirplaneModeMsg on;
    on.setEnabled(true);
    // Another paired device, and a message that names no sender.
    deliver(server, *relay, incoming(0, on.data(), "", "phone-2"));
    deliver(server, *relay, incoming(0, on.data(), "", ""));
    // Twice the one-second delay of an accepted request, so an empty list means the messages were
    // dropped and not just waiting.
    clock->advance(2s);
    settle();
    EXPECT_TRUE(radioChanges().empty());
    deliver(server, *relay, incoming(0, on.data(), ""));
    clock->advance(1s);
    EXPECT_TRUE(waitUntil([&] { return radioChanges() == std::vector<bool>{true}; }));
}

}  // namespace
