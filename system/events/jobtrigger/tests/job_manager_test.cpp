// The background job manager with its monitor on the real platform pieces,
// in this process: the registry (power source), the network-configuration
// store, the broker (screen state, telephony), a recording event agent and
// the test clock for the windows and timers.

#include "system/events/jobtrigger/background_task_agent_job_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>

#include "platform/devreg/control.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/clock.h"
#include "platform/launch/background_task_agent.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/powerlog/powerlog.h"
#include "platform/sysconfig/dynamic_store.h"
#include "platform/sysconfig/dynamic_store_server.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/registration.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::launch;
using corvel::testing::waitUntil;
using sys::BackgroundTaskAgentJobManager;
using sys::BTADeviceState;

// The event agent's side, recording what the provider fires.
struct RecordingAgent {
    // Guards fired: tokenFire appends from whichever thread the provider fires on, while the
    // test's own thread reads.
    std::mutex mutex;
    // Serial, and handed out by getQueue as the provider's queue. A block run on it therefore
    // falls between two of the manager's steps, never in the middle of one.
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.test.provider");
    std::vector<std::pair<uint64_t, Value>> fired;

    // A plain pointer that owns nothing. The host's create callback captures nothing and finds the
    // test's agent here, and each install replaces the one before.
    static RecordingAgent *&current() {
        static RecordingAgent *agent = nullptr;
        return agent;
    }
    // Returns a copy made under the lock, so the caller can index it while more events come in.
    std::vector<std::pair<uint64_t, Value>> all() {
        std::lock_guard lock(mutex);
        return fired;
    }
    // Must run before nbx_event_provider_create, whose handle is whatever current() holds at that
    // moment. The handle is just the agent's address cast to the provider type, and the other
    // callbacks cast it back, so the agent has to outlive the provider.
    static void install(RecordingAgent *agent) {
        current() = agent;
        EventProviderHost host;
        host.create = [](const char *, nbx_event_callback_t, void *) {
            return reinterpret_cast<nbx_event_provider_t>(current());
        };
        host.getQueue = [](nbx_event_provider_t p) { return reinterpret_cast<RecordingAgent *>(p)->queue; };
        host.tokenFire = [](nbx_event_provider_t p, uint64_t token, const Value &payload) {
            auto *agent = reinterpret_cast<RecordingAgent *>(p);
            std::lock_guard lock(agent->mutex);
            // Appended in firing order, which is what lets lastFired() take the back element as
            // the newest event.
            agent->fired.emplace_back(token, payload);
        };
        host.getEventName = [](const char *, uint64_t token, char *buffer) {
            std::snprintf(buffer, kEventNameBufferSize, "event-%llu", static_cast<unsigned long long>(token));
            return true;
        };
        nbx_set_event_provider_host(host);
    }
};

// Stands up the whole surroundings of one manager for each test: servers for the registry, the
// store and calls, the recording agent and a clock that moves only when told. Two kinds of waiting
// follow from that. What comes from the servers arrives in real time and is polled with waitUntil;
// what hangs on a timer arrives only through advance(). A test that changes the device must see
// the change reach the monitor before it moves the clock, or the timer would start from the wrong
// moment.
class JobManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary entitlements{{devreg::kControlEntitlement, Value(true)},
                                       {sysconfig::kDynamicStoreWriteEntitlement, Value(true)}};
        // The policy goes by executable path, so the test's own binary gets the rights to change
        // the battery and write the store. It is written before either server is created.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::read_symlink("/proc/self/exe").string(), entitlements}}));
        Error error;
        registry = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry) << error.description();
        store = sysconfig::serveDynamicStore(&error);
        ASSERT_TRUE(store) << error.description();
        // The state the manager finds at its start: Wi-Fi of quality 100, and a battery at 80
        // without external power. Set before the manager exists, so no test has to wait out a
        // first change.
        setNetwork("en0", false, 100);
        setBattery(80, false);
        telephony::serveCallsInProcessForTesting(std::make_shared<telephony::CallService>());
        // Installed before the manager, so that the timers and dates the manager uses come from
        // this clock from the outset.
        clock = dispatch::TestClock::install();
        RecordingAgent::install(&agent);
        // The event handler does nothing, since tests hand their jobs straight to newJobWithToken.
        manager = BackgroundTaskAgentJobManager::initWithZuzuDudovIzeruProvider(
            nbx_event_provider_create(kBackgroundTaskAgentEventStream, [](int, uint64_t, const Value *, void *) {}, nullptr));
        ASSERT_TRUE(manager);
        // The first network reading is made as the manager starts, with no stabilisation wait: the
        // clock has not moved, yet the stored 100 already reads as quality 2.
        onQueue([&] { EXPECT_EQ(manager->monitor()->primaryLinkQuality(), 2); });
    }
    // Also runs when SetUp stopped at a failed assertion, hence the null checks. The manager goes
    // first, then the things it uses.
    void TearDown() override {
        if (manager) onQueue([&] { manager.reset(); });
        // The queue is serial, so when this empty block returns everything queued before it has
        // run, while the host and the clock are still in place.
        agent.queue->sync([] {});
        nbx_set_event_provider_host({});
        // The power log writes behind; done before the root goes.
        powerlog::flush();
        clock.reset();
        if (store) store->end();
        if (registry) registry->cancel();
        telephony::serveCallsInProcessForTesting(nullptr);
    }

    // Runs the block on the provider's queue and returns when it is done. Manager and monitor
    // state is read this way so that no pass changes it halfway through a check.
    void onQueue(const std::function<void()> &block) { agent.queue->sync(block); }
    // Moves the test clock, then lets the provider's queue run what came due.
    // The queue is held through the move, by a block of ours that runs once
    // everything before it has: the clock hands due work to the queue and
    // moves on without waiting, so a pass could read the date at its timer's
    // deadline (a rounding short of the window's bound) and arm the timer for
    // the rest only after the clock reached the move's end, counted from
    // there and never due in this move. Held, every pass reads the move's
    // end. A pass may still arm a timer due at once; the clock's firer hands
    // it over, and a move of zero waits for that.
    void advance(std::chrono::nanoseconds d) {
        // The block sets holding once it occupies the queue, and release lets it go. The block
        // owns its end of release through a shared future but refers to holding on this stack, so
        // it must have finished before advance returns; the syncs below see to that.
        std::promise<void> holding, release;
        agent.queue->async([&holding, released = release.get_future().share()] {
            holding.set_value();
            released.wait();
        });
        // Without this wait the clock could move before the queue is really held.
        holding.get_future().wait();
        clock->advance(d);
        release.set_value();
        // Runs the work the move made due, and with it any timer that work arms.
        agent.queue->sync([] {});
        // A zero move adds no time but waits for timers armed due at once to be handed to the
        // queue; the sync after it runs them.
        clock->advance(std::chrono::nanoseconds::zero());
        agent.queue->sync([] {});
    }
    // Writes what the monitor reads about the primary link, in one block on the store's queue: the
    // global entity naming interface and service, then the interface's quality. For a cellular
    // link the service also gets an empty cellular entity, where the key's presence is the whole
    // message. Wi-Fi and cellular use different service names, so that entity never belongs to the
    // Wi-Fi service.
    void setNetwork(const std::string &ifname, bool cellular, int quality) {
        store->queue->sync([&] {
            using namespace platform::sysconfig;
            const std::string service = cellular ? "svc-cell" : "svc-wifi";
            store->server->setValue(
                SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv4),
                Value::Dictionary{{kSCDynamicStorePropNetPrimaryInterface, Value(ifname)},
                                  {kSCDynamicStorePropNetPrimaryService, Value(service)}});
            if (cellular)
                store->server->setValue(
                    SCDynamicStoreKeyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, service, kSCEntNetCellular),
                    Value::Dictionary{});
            store->server->setValue(
                SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, ifname, kSCEntNetLinkQuality),
                Value::Dictionary{{kSCPropNetLinkQuality, Value(quality)}});
        });
    }
    // The primary interface's link quality as its owner writes it, of any type.
    void setLinkQuality(const std::string &ifname, const Value &quality) {
        store->queue->sync([&] {
            using namespace platform::sysconfig;
            store->server->setValue(
                SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, ifname, kSCEntNetLinkQuality),
                Value::Dictionary{{kSCPropNetLinkQuality, quality}});
        });
    }
    int32_t linkQuality() {
        int32_t quality = -1;
        onQueue([&] { quality = manager->monitor()->primaryLinkQuality(); });
        return quality;
    }
    // With a maximum capacity of 100 the level is also the percentage. The monitor learns of it
    // later, so a test that depends on the new level polls for it.
    static void setBattery(int64_t level, bool external) {
        devreg::control::BatteryChange change;
        change.level = level;
        change.maxCapacity = 100;
        change.external = external;
        ASSERT_EQ(devreg::control::setBattery(change).get("status")->intValue(), 0);
    }
    static void setScreenBlanked(bool blanked) {
        int token = -1;
        ASSERT_EQ(notify::registerCheck(sys::kBTAScreenBlankedNotification, &token), notify::kStatusOK);
        // The state is set before the post, so whoever the post wakes finds the new value already
        // there.
        notify::setState(token, blanked ? 1 : 0);
        notify::post(sys::kBTAScreenBlankedNotification);
        notify::cancel(token);
    }
    // The test clock's date, which stands still between moves; tests can therefore compare times
    // for exact equality.
    double now() const { return dispatch::currentDateSinceReferenceDate(); }
    // Every request gets the same client name, the one that shows up in the timer's identifier
    // "BTA-client".
    Value job(Value::Dictionary entries) {
        entries[kBackgroundTaskAgentClientName] = Value("client");
        return Value(std::move(entries));
    }
    // Returns once the manager has taken the job. A rejection is fired within this call, while an
    // accepted job is judged by a pass that comes due later, which is why tests follow with
    // advance(200ms).
    void add(const Value &request, uint64_t token) {
        onQueue([&] { manager->newJobWithToken(request, token); });
    }
    // Tells a test that a store change has reached the monitor and restarted its timer, something
    // the test clock cannot show.
    uint64_t changesSeen() {
        uint64_t n = 0;
        onQueue([&] { n = manager->monitor()->networkChangesSeen(); });
        return n;
    }
    size_t firedCount() { return agent.all().size(); }
    // Needs at least one event, since back() of an empty vector is undefined; tests assert
    // firedCount() first.
    Value lastFired() { return agent.all().back().second; }
    int64_t status(const Value &j) { return j.get(kBackgroundTaskAgentJobStatus)->intValue(); }

    // Members are destroyed in reverse order, so the root directory outlasts everything below it,
    // and the agent outlasts the manager, whose provider handle is the agent's address.
    corvel::testing::TempRoot root;
    std::shared_ptr<devreg::server::Daemon> registry;
    std::unique_ptr<sysconfig::DynamicStoreService> store;
    std::unique_ptr<dispatch::TestClock> clock;
    RecordingAgent agent;
    std::shared_ptr<BackgroundTaskAgentJobManager> manager;
};

// Each bound is tried from both sides where it matters: a start may lie 299 s back but not 301,
// and a window may last 3024300 s but not one more. The end is also measured from now. A start at
// t + 1000 with an end at t + 3024301 makes a window of only 3023301 s, within the limit, and is
// still rejected because its end is too far off.
TEST_F(JobManagerTest, RequestsAreValidatedAndGivenTheirDefaults) {
    const double t = now();
    struct Case {
        const char *what;
        Value::Dictionary request;
        // Also decides the status expected in the request: not satisfied yet when accepted,
        // rejected otherwise.
        bool accepted;
    } cases[] = {
        {"start 299 s ago", {{kBackgroundTaskAgentJobWindowStartTime, Value(t - 299)}}, true},
        {"start 301 s ago", {{kBackgroundTaskAgentJobWindowStartTime, Value(t - 301)}}, false},
        {"longest window",
         {{kBackgroundTaskAgentJobWindowStartTime, Value(t)}, {kBackgroundTaskAgentJobWindowEndTime, Value(t + 3024300)}},
         true},
        {"window too long",
         {{kBackgroundTaskAgentJobWindowStartTime, Value(t)}, {kBackgroundTaskAgentJobWindowEndTime, Value(t + 3024301)}},
         false},
        {"end before start",
         {{kBackgroundTaskAgentJobWindowStartTime, Value(t + 10)}, {kBackgroundTaskAgentJobWindowEndTime, Value(t + 5)}},
         false},
        {"end too far from now",
         {{kBackgroundTaskAgentJobWindowStartTime, Value(t + 1000)},
          {kBackgroundTaskAgentJobWindowEndTime, Value(t + 3024301)}},
         false},
        {"level 1", {{kBackgroundTaskAgentPowerOptLevel, Value(1)}}, true},
        {"level 3", {{kBackgroundTaskAgentPowerOptLevel, Value(3)}}, false},
        {"level 1.5", {{kBackgroundTaskAgentPowerOptLevel, Value(1.5)}}, false},
        {"battery 100", {{kBackgroundTaskAgentRequiredBatteryLevel, Value(100.0)}}, true},
        {"battery 100.5", {{kBackgroundTaskAgentRequiredBatteryLevel, Value(100.5)}}, false},
        {"battery -1", {{kBackgroundTaskAgentRequiredBatteryLevel, Value(-1.0)}}, false},
        {"cellular without network", {{kBackgroundTaskAgentCellularAllowed, Value(true)}}, false},
        {"cellular with network",
         {{kBackgroundTaskAgentCellularAllowed, Value(true)}, {kBackgroundTaskAgentNetworkRequired, Value(true)}},
         true},
        {"negative screen time", {{kBackgroundTaskAgentScreenBlankedTime, Value(-1.0)}}, false},
        {"negative power time", {{kBackgroundTaskAgentPowerPluggedinTime, Value(-0.5)}}, false},
    };
    for (auto &c : cases) {
        // A fresh copy, because validation writes the status and the defaults into the request it
        // is given.
        Value request = job(c.request);
        bool accepted = false;
        onQueue([&] { accepted = manager->validateAndAddDefaults(request); });
        EXPECT_EQ(accepted, c.accepted) << c.what;
        EXPECT_EQ(status(request), c.accepted ? kBackgroundTaskAgentJobNotSatisfied : kBackgroundTaskAgentJobRejected)
            << c.what;
    }

    // The defaults of an empty request.
    Value empty = job({});
    onQueue([&] { ASSERT_TRUE(manager->validateAndAddDefaults(empty)); });
    EXPECT_EQ(empty.get(kBackgroundTaskAgentJobWindowStartTime)->realValue(), t);
    EXPECT_FALSE(empty.get(kBackgroundTaskAgentJobWindowEndTime)) << "no end: never expires";
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentPowerOptLevel), Value(2));
    // Windows follow wall-clock jumps unless the job says otherwise, so a job that leaves this out
    // counts among the adjust-time jobs.
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentJobWindowAdjustTime), Value(true));
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentNetworkRequired), Value(false));
    // A condition nobody asked for starts out as met, so it cannot hold the job back.
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentJobStatusNetwork), Value(true));
    // NaN stands for no time asked. It equals nothing, itself included, so it has to be tested
    // with isnan.
    EXPECT_TRUE(std::isnan(empty.get(kBackgroundTaskAgentScreenBlankedTime)->realValue()));
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentJobStatusBatteryLevel), Value(true));
    EXPECT_EQ(*empty.get(kBackgroundTaskAgentJobExpired), Value(false));

    // A rejected request is fired back at once and not kept.
    add(job({{kBackgroundTaskAgentPowerOptLevel, Value(3)}}), 7);
    // Counted without moving the clock: the rejection was fired inside newJobWithToken, not by a
    // later pass.
    ASSERT_EQ(firedCount(), 1u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobRejected);
    EXPECT_EQ(*lastFired().get(kBackgroundTaskAgentMessage), Value(true));
    EXPECT_TRUE(manager->jobList().empty());
}

// The evaluation takes the device state as an argument, so these hand-made states replace the
// monitor's. Each is copied from another and changed in few fields, so that a wrong verdict points
// to the field that differs.
TEST_F(JobManagerTest, ConditionsAgainstTheDeviceState) {
    BTADeviceState battery;  // on battery, good Wi-Fi
    battery.currentBatteryLevel = 80;
    battery.primaryLinkQuality = 2;
    BTADeviceState weak = battery;
    weak.primaryLinkQuality = 1;
    // Built on weak, not on battery: the link stays at quality 1 and only the external power turns
    // the verdict of a level 2 job from false to true.
    BTADeviceState plugged = weak;
    plugged.currentPowerPluggedinTime = 10;
    BTADeviceState blank20 = battery;
    blank20.currentScreenBlankedTime = 20;
    BTADeviceState roamingCellular = battery;
    roamingCellular.isRoaming = true;
    roamingCellular.primaryLinkIsCellular = true;
    BTADeviceState roamingWifi = battery;
    roamingWifi.isRoaming = true;

    const Value network = job({{kBackgroundTaskAgentNetworkRequired, Value(true)}});
    const Value networkLevel1 =
        job({{kBackgroundTaskAgentNetworkRequired, Value(true)}, {kBackgroundTaskAgentPowerOptLevel, Value(1)}});
    // Allows cellular but says nothing of roaming. Against roamingCellular it fails for the
    // roaming alone, while the plain network request may not use that link at all.
    const Value networkCellular =
        job({{kBackgroundTaskAgentNetworkRequired, Value(true)}, {kBackgroundTaskAgentCellularAllowed, Value(true)}});
    const Value blank60 = job({{kBackgroundTaskAgentScreenBlankedTime, Value(60.0)}});
    const Value battery90 = job({{kBackgroundTaskAgentRequiredBatteryLevel, Value(90.0)}});

    struct Case {
        const char *what;
        const Value &request;
        const BTADeviceState &state;
        // timeWait is true only when the passing of time is all that is missing. Blank for 20 s of
        // 60 leaves 60 - 20 = 40 s to wait. With the screen on there is nothing to count down, as
        // the screen must go blank first, so no wait is given.
        bool satisfied, timeWait;
        double wait;
        bool batteryNotice;
    } cases[] = {
        {"good link on battery", network, battery, true, false, -1, false},
        {"quality 1 on battery, level 2", network, weak, false, false, -1, false},
        {"quality 1 plugged in, level 2", network, plugged, true, false, -1, false},
        {"quality 1 on battery, level 1", networkLevel1, weak, true, false, -1, false},
        {"roaming cellular, roaming not allowed", networkCellular, roamingCellular, false, false, -1, false},
        {"roaming on Wi-Fi", network, roamingWifi, true, false, -1, false},
        {"cellular not allowed", network, roamingCellular, false, false, -1, false},
        {"blank 20 of 60", blank60, blank20, false, true, 40, false},
        {"screen on, 60 needed", blank60, battery, false, false, -1, false},
        {"battery 80 of 90", battery90, battery, false, false, -1, true},
    };
    for (const auto &c : cases) {
        // Validated first because the evaluation reads the defaults it fills in; copied because
        // the table's requests are const and shared between rows.
        Value request = c.request;
        sys::BTAJobEvaluation r;
        onQueue([&] {
            ASSERT_TRUE(manager->validateAndAddDefaults(request));
            r = manager->evalJobConditionsWithCurrentDeviceState(request, c.state);
        });
        EXPECT_EQ(r.isSatisfied, c.satisfied) << c.what;
        EXPECT_EQ(r.isOnlyTimeWaitNeeded, c.timeWait) << c.what;
        // The wait is compared only here, so the -1 in the other rows is a filler that is not
        // checked.
        if (c.timeWait) {
            EXPECT_EQ(r.waitTime, c.wait) << c.what;
        }
        EXPECT_EQ(r.isBatteryLevelNotificationNeeded, c.batteryNotice) << c.what;
        if (c.batteryNotice) {
            // The one row that expects a notice asks for 90, and the level to watch for must be
            // that one, not the present 80.
            EXPECT_EQ(r.notificationBatteryLevel, 90) << c.what;
        }
    }
}

// Fired when its window opens and once more, expired, at its end; then
// gone, and never fired again.
TEST_F(JobManagerTest, ASatisfiedJobFiresAtItsWindowAndOnceMoreWhenItExpires) {
    const double t = now();
    add(job({{kBackgroundTaskAgentJobWindowStartTime, Value(t + 60)},
             {kBackgroundTaskAgentJobWindowEndTime, Value(t + 600)},
             {kBackgroundTaskAgentPowerOptLevel, Value(1)}}),
        1);
    // Long enough for the pass that follows an add, far short of the opening at 60 s. That pass
    // finds nothing but time missing and arms the timer.
    advance(200ms);
    EXPECT_EQ(firedCount(), 0u) << "the window has not opened";
    ASSERT_TRUE(manager->hardTimer());
    EXPECT_EQ(manager->hardTimer()->serviceIdentifier(), "BTA-client");
    // Now at t + 60.2, just inside the window.
    advance(60s);
    ASSERT_EQ(firedCount(), 1u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);
    EXPECT_EQ(*lastFired().get(kBackgroundTaskAgentJobExpired), Value(false));
    // Now at t + 660.2, past the end at t + 600.
    advance(600s);
    ASSERT_EQ(firedCount(), 2u);
    EXPECT_EQ(*lastFired().get(kBackgroundTaskAgentJobExpired), Value(true));
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);
    EXPECT_TRUE(manager->jobList().empty());
    advance(2h);
    EXPECT_EQ(firedCount(), 2u);
    EXPECT_FALSE(manager->hardTimer()) << "no jobs, no timers";
}

// The monitor reports only changes that some job depends on, as its counters say, so a count left
// behind by a replaced job would go on causing reports and one taken off twice would silence them.
// The first job counts for network and screen; the second, under the same token, must leave
// neither.
TEST_F(JobManagerTest, ASecondAddReplacesTheJobAndItsCountersAndRemovalUndoesThem) {
    add(job({{kBackgroundTaskAgentNetworkRequired, Value(true)}, {kBackgroundTaskAgentScreenBlankedTime, Value(10.0)}}), 3);
    add(job({{kBackgroundTaskAgentPowerOptLevel, Value(1)}, {kBackgroundTaskAgentAllowedDuringRoaming, Value(true)}}), 3);
    advance(200ms);
    ASSERT_EQ(firedCount(), 1u) << "the replacement, satisfied at once";
    onQueue([&] {
        const auto &m = *manager->monitor();
        EXPECT_EQ(manager->jobList().size(), 1u);
        EXPECT_EQ(m.numNetworkJobs(), 0);
        EXPECT_EQ(m.numScreenBlankedJobs(), 0);
        EXPECT_EQ(m.numPowerPluggedinJobs(), 0);
        // Zero because the replacement allows roaming. The voice call count below is 1 because a
        // job that does not mention calls is not allowed during them.
        EXPECT_EQ(m.numRoamJobs(), 0);
        EXPECT_EQ(m.numVoiceCallJobs(), 1);
        EXPECT_EQ(m.numAdjustTimeJobs(), 1);
        // Cancelled and checked within one block, so the counters must be back by the time the
        // call returns.
        manager->cancelJobWithToken(3);
        EXPECT_EQ(m.numVoiceCallJobs(), 0);
        EXPECT_EQ(m.numAdjustTimeJobs(), 0);
        EXPECT_TRUE(manager->jobList().empty());
    });
    advance(1s);
    EXPECT_EQ(firedCount(), 1u) << "removal fires nothing";
}

// A window that opens ages from now (as far as a number goes) is kept and
// gone over by every pass, with no timer to wait for it.
TEST_F(JobManagerTest, AWindowOpeningAgesFromNowIsKeptWithoutATimer) {
    // All finite, so they are valid starts, yet far beyond the roughly 9.2e9 s that a 64-bit count
    // of nanoseconds can hold. None has an end, so the limit on a window's length does not apply.
    const double ages[] = {1e300, now() + 1e16, std::numeric_limits<double>::max()};
    uint64_t token = 20;
    for (double start : ages)
        for (int level : {1, 2})
            add(job({{kBackgroundTaskAgentJobWindowStartTime, Value(start)},
                     {kBackgroundTaskAgentPowerOptLevel, Value(level)}}),
                token++);
    advance(200ms);
    // Three starts times two power levels, under tokens 20 to 25. Both levels are tried so that
    // both the hard and the soft timer are covered.
    EXPECT_EQ(manager->jobList().size(), 6u);
    EXPECT_EQ(firedCount(), 0u);
    EXPECT_FALSE(manager->hardTimer());
    EXPECT_FALSE(manager->softTimer());
    // Forces one more pass over the kept jobs, which must neither fire nor drop them.
    onQueue([&] { manager->processJobListImmediately(); });
    advance(2h);
    EXPECT_EQ(manager->jobList().size(), 6u);
    EXPECT_EQ(firedCount(), 0u);
}

// The link quality in the store is whatever the network's owner wrote: a
// number no quality of the table has leaves a link of unknown quality.
TEST_F(JobManagerTest, ALinkQualityNoTableValueHasIsALinkOfUnknownQuality) {
    // Each would go wrong if simply converted to a 32-bit integer. 4294967347 is 2^32 + 51 and,
    // cut to 32 bits, would pass for 51; for values out of range, NaN and infinity the conversion
    // is undefined.
    const double values[] = {1e12, -1e300, 4294967347.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (double q : values) {
        // Taken before the write, since the change may arrive at any moment after it.
        uint64_t seen = changesSeen();
        setLinkQuality("en0", Value(q));
        ASSERT_TRUE(waitUntil([&] { return changesSeen() > seen; })) << q;
        // Exactly the stabilisation time, counted from the change just seen, so the reading is
        // made in this move.
        advance(5s);
        EXPECT_EQ(linkQuality(), 1) << q;
        seen = changesSeen();
        // Back to a good value after each bad one, so that the next 1 has to come from a new
        // reading and not from one left over.
        setLinkQuality("en0", Value(100));
        ASSERT_TRUE(waitUntil([&] { return changesSeen() > seen; })) << q;
        advance(5s);
        EXPECT_EQ(linkQuality(), 2) << q;
    }
}

TEST_F(JobManagerTest, BlankForTwentyOfSixtySecondsWaitsFortyOnAWakingTimer) {
    setScreenBlanked(true);
    // The blank time starts when the monitor hears of it, so the clock must not move before then.
    ASSERT_TRUE(waitUntil([&] {
        bool blank = false;
        onQueue([&] { blank = manager->monitor()->isScreenBlanked(); });
        return blank;
    }));
    advance(20s);
    add(job({{kBackgroundTaskAgentScreenBlankedTime, Value(60.0)}, {kBackgroundTaskAgentPowerOptLevel, Value(1)}}), 4);
    advance(200ms);
    ASSERT_TRUE(manager->hardTimer());
    // 20 s had passed before the add and 0.2 s more before the pass, so 60 - 20.2 = 39.8 s remain.
    EXPECT_NEAR(manager->hardTimer()->timeInterval(), 39.8, 0.01);
    // At 1.0 the whole interval must pass: firing early would find the screen not yet blank for 60
    // s.
    EXPECT_EQ(manager->hardTimer()->minimumEarlyFireProportion(), 1.0);
    EXPECT_FALSE(manager->hardTimer()->disableSystemWaking());
    EXPECT_EQ(firedCount(), 0u);
    advance(40s);
    ASSERT_EQ(firedCount(), 1u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);
}

TEST_F(JobManagerTest, ABatteryLevelNeededIsWatchedAndItsCrossingReportedOnce) {
    setBattery(30, false);
    ASSERT_TRUE(waitUntil([&] {
        double level = 0;
        onQueue([&] { level = manager->monitor()->batteryLevel(); });
        return level == 30;
    }));
    add(job({{kBackgroundTaskAgentRequiredBatteryLevel, Value(50.0)}, {kBackgroundTaskAgentPowerOptLevel, Value(1)}}), 5);
    advance(200ms);
    // The pass left the job waiting for 50, and the monitor now watches for that level.
    onQueue([&] { EXPECT_EQ(manager->monitor()->batteryNotificationThreshold(), 50); });
    // Exactly the level asked for: reaching it is enough.
    setBattery(50, false);
    ASSERT_TRUE(waitUntil([&] {
        double threshold = 0;
        onQueue([&] { threshold = manager->monitor()->batteryNotificationThreshold(); });
        // 101 is above any percentage, so no level can reach it and nothing is being watched. Its
        // return shows that the monitor has seen the crossing.
        return threshold == 101;
    }));
    advance(200ms);
    ASSERT_EQ(firedCount(), 1u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);
    // Still 101 after the pass, as the satisfied job asks for no further notice.
    onQueue([&] { EXPECT_EQ(manager->monitor()->batteryNotificationThreshold(), 101); });
}

TEST_F(JobManagerTest, NetworkChangesSettleIntoOneReadingFiveSecondsAfterTheLast) {
    // Atomic because the observer may run on another thread than the test.
    std::atomic<int> readings{0};
    auto observer = notify::Center::defaultCenter().addObserver(
        std::string(sys::kBTANetworkHasStabilized), nullptr, nullptr, [&](const notify::Notification &) { ++readings; });
    add(job({{kBackgroundTaskAgentNetworkRequired, Value(true)}}), 6);
    advance(200ms);
    ASSERT_EQ(firedCount(), 1u) << "good Wi-Fi, on battery";
    // Three changes, 2 s apart: the cellular link, then its quality twice.
    const size_t expected[] = {2, 1, 1};
    // The first call changes the global entity and brings a new interface's quality, two changes
    // in all. The later ones change only the quality, to 99 and then 98; what they rewrite
    // unchanged is not counted.
    uint64_t seen = changesSeen();
    for (int i = 0; i < 3; ++i) {
        setNetwork("pdp_ip0", true, 100 - i);
        seen += expected[i];
        ASSERT_TRUE(waitUntil([&] { return changesSeen() == seen; })) << i;
        // No move after the last change, so the times below count from it.
        if (i < 2) advance(2s);
    }
    // 4.9 s after the last change but 8.9 s after the first: a timer that was not restarted by
    // each change would have fired by now.
    advance(4900ms);
    EXPECT_EQ(readings.load(), 0);
    advance(200ms);
    ASSERT_TRUE(waitUntil([&] { return readings.load() == 1; }));
    advance(200ms);
    // A cellular primary link for a job that allows no cellular: unsatisfied.
    ASSERT_EQ(firedCount(), 2u);
    // A job already told it was satisfied is also told when that ends.
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobNotSatisfied);
    notify::Center::defaultCenter().removeObserver(observer);
}

// Roaming that starts while a job forbids it on a cellular link is told at
// once; roaming that ends, with the next network reading.
TEST_F(JobManagerTest, RoamingStartsAtOnceAndEndsWithTheNextNetworkReading) {
    setNetwork("pdp_ip0", true, 100);
    ASSERT_TRUE(waitUntil([&] { return changesSeen() >= 2; })) << "the global entity and the new link quality";
    // Lets the cellular link settle, so that the job is judged against it from the start.
    advance(5s);
    onQueue([&] { ASSERT_TRUE(manager->monitor()->primaryLinkIsCellular()); });
    add(job({{kBackgroundTaskAgentNetworkRequired, Value(true)}, {kBackgroundTaskAgentCellularAllowed, Value(true)}}), 10);
    advance(200ms);
    ASSERT_EQ(firedCount(), 1u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);

    // Through the registration notification the monitor follows, which comes
    // on the main queue: calling the handler as well would make its late
    // delivery a second change, moving the reading past the clock's advance.
    ASSERT_TRUE(telephony::CTRegistrationSetStatus(telephony::kCTRegistrationStatusRegisteredRoaming));
    ASSERT_TRUE(waitUntil([&] {
        // Runs what is due without adding time, so however long the polling takes, the
        // stabilisation timer is no nearer to firing.
        advance(0ms);
        bool roaming = false;
        onQueue([&] { roaming = manager->monitor()->isRoaming(); });
        return roaming;
    }));
    advance(200ms);
    ASSERT_EQ(firedCount(), 2u) << "told at once";
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobNotSatisfied);

    // The end of roaming is counted as a network change, so exactly one more must appear, and its
    // 5 s start there.
    const uint64_t before = changesSeen();
    ASSERT_TRUE(telephony::CTRegistrationSetStatus(telephony::kCTRegistrationStatusRegisteredHome));
    ASSERT_TRUE(waitUntil([&] {
        advance(0ms);
        return changesSeen() == before + 1;
    })) << "a network reading scheduled";
    advance(200ms);
    EXPECT_EQ(firedCount(), 2u) << "waits for the network reading";
    advance(5s);
    advance(200ms);
    ASSERT_EQ(firedCount(), 3u);
    EXPECT_EQ(status(lastFired()), kBackgroundTaskAgentJobSatisfied);
}

// Job 8 leaves window adjustment at its default and job 9 turns it off, so one jump must move the
// first and leave the second alone.
TEST_F(JobManagerTest, AWallClockJumpMovesAdjustTimeWindowsAndAnUnreadableClockMovesNothing) {
    const double t = now();
    add(job({{kBackgroundTaskAgentJobWindowStartTime, Value(t + 100)}, {kBackgroundTaskAgentJobWindowEndTime, Value(t + 200)}}),
        8);
    add(job({{kBackgroundTaskAgentJobWindowStartTime, Value(t + 100)},
             {kBackgroundTaskAgentJobWindowAdjustTime, Value(false)}}),
        9);
    // Moves the wall clock only. The offset from the monotonic clock grows by the same 3600 s, and
    // that growth is the shift given to the windows.
    clock->setCurrentDate(clock->date() + 3600s);
    onQueue([&] { manager->monitor()->significantTimeChange(); });
    // A copy, kept to compare with the list after the second, unreadable clock.
    auto jobs = manager->jobList();
    // 100 + 3600 = 3700. The monotonic clock is read in whole seconds plus 0.5, so each reading
    // may be half a second out and the difference of two a whole one, hence the tolerance.
    EXPECT_NEAR(jobs[8].get(kBackgroundTaskAgentJobWindowStartTime)->realValue(), t + 3700, 2);
    EXPECT_NEAR(jobs[8].get(kBackgroundTaskAgentJobWindowEndTime)->realValue(), t + 3800, 2);
    EXPECT_EQ(jobs[9].get(kBackgroundTaskAgentJobWindowStartTime)->realValue(), t + 100);

    double offset = 0;
    onQueue([&] {
        offset = manager->monitor()->systemToMonotonicTimeOffset();
        // -1 says that the clock could not be read. Taken as a real reading it would give a false
        // offset and move every adjustable window by the difference.
        manager->monitor()->significantTimeChangeWithMonotonicClock(-1);
        EXPECT_EQ(manager->monitor()->systemToMonotonicTimeOffset(), offset) << "the offset is kept";
    });
    EXPECT_EQ(manager->jobList()[8].get(kBackgroundTaskAgentJobWindowStartTime)->realValue(),
              jobs[8].get(kBackgroundTaskAgentJobWindowStartTime)->realValue())
        << "no shift";
}

}  // namespace
