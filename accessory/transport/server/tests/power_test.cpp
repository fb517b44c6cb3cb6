// Accessory power and the device's power state, against the registry
// daemon in this process: the test publishes the accessory managers and
// drives the system's sleep and the battery as the registry's control tool.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/devreg/control.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/named.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Value;
using namespace std::chrono_literals;
namespace dr = platform::devreg;

// Runs a control call off the main thread while the server's main queue runs.
Value pumpWhile(std::function<Value()> call) {
    // The call may have to wait for this process's own answer, which the main run loop delivers,
    // so making it on the main thread could leave both sides waiting.
    auto reply = std::async(std::launch::async, std::move(call));
    // A zero wait only polls the future, so the run loop keeps turning between checks.
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 30s));
    return reply.get();
}

// Without a level the change carries only the external-power flag; the level stays unset rather
// than becoming 0.
Value setExternalPower(bool on, std::optional<int64_t> level = std::nullopt) {
    dr::control::BatteryChange change;
    change.external = on;
    change.level = level;
    return dr::control::setBattery(change);
}

// A missing key or a value that is not an array counts as not held. Entries that are not numbers
// read as -1, which is no process's pid.
bool holds(const Value &reply, const char *key, pid_t pid) {
    const Value *list = reply.get(key);
    if (!list || !list->asArray()) return false;
    for (const Value &v : *list->asArray())
        if (v.intValue(-1) == pid) return true;
    return false;
}

class PowerTest : public ServerTest {
  protected:
    // Takes a Value rather than a bool so that a case can store the wrong type. The server's
    // change handler is called directly, so its effect can be checked without waiting for a
    // preferences notification.
    void setLowPowerMode(Value v) {
        ASSERT_TRUE(platform::prefs::setValue(kACPRadiosPreferencesDomain, "LowPowerMode", v));
        server_->radioPreferencesChanged(2);
    }
};

TEST_F(PowerTest, PowerPerServiceFollowsTheTopManagerAndLowPowerMode) {
    // This manager is only the parent of the next one: it makes 256 the port at the top of that
    // chain, while the manager being switched has port 7 itself.
    auto bus = publishManager({.primaryPort = 256});
    auto below = publishManager({.primaryPort = 7, .parentID = bus->entryID()});
    // The two failures come at different stages: this manager rejects the open, the next accepts
    // it and then rejects the power call, so only the second has a connection to close after an
    // error.
    auto failing = publishManager({.primaryPort = 8, .openFailure = dr::kIOReturnUnsupported});
    auto refusing = publishManager({.primaryPort = 9, .configureFailure = dr::kIOReturnNotReady});

    // The rows run in order on shared managers, and powerAfter is the mode left behind by that
    // row, so moving a row changes what later ones start from.
    struct Case {
        const char *name;
        std::shared_ptr<Manager> manager;
        int32_t mode;
        dr::IOReturn status;
        int32_t powerAfter;
    } cases[] = {
        {"power on", primary_, kACPAccPowerOn, 0, kACPAccPowerOn},
        {"power off", primary_, kACPAccPowerOff, 0, kACPAccPowerOff},
        {"under port 256 power stays on", below, kACPAccPowerOff, 0, 0},
        {"under port 256 power goes on", below, kACPAccPowerOn, 0, kACPAccPowerOn},
        {"open fails", failing, kACPAccPowerOn, dr::kIOReturnUnsupported, 0},
        {"configure fails", refusing, kACPAccPowerOn, dr::kIOReturnNotReady, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An injected failure has to come back unchanged. The off request under port 256 returns 0
        // as well, so success does not tell that the mode was changed.
        EXPECT_EQ(server_->EnableAccessoryPowerForPortService(service(c.manager), c.mode), c.status);
        EXPECT_EQ(c.manager->powerMode(), c.powerAfter);
    }
    // Every connection it opened is closed again.
    EXPECT_TRUE(pumpUntil([&] {
        // The fixture lists each manager it published here, the failing ones included, so one
        // connection left open on an error path keeps the sum above 0 until the time-out.
        size_t open = 0;
        for (const auto &m : managers_) open += m->openConnections();
        return open == 0;
    }));

    // Low-power mode: accessories lose power and get none back until it ends.
    // Only a boolean true counts.
    setLowPowerMode(Value(int64_t(1)));
    EXPECT_FALSE(server_->lowPowerModeEnabled());
    setLowPowerMode(Value(true));
    EXPECT_TRUE(server_->lowPowerModeEnabled());
    EXPECT_EQ(primary_->powerMode(), kACPAccPowerOff);
    // The request reports success although the port stays off, so a caller cannot take status 0 as
    // proof of power.
    EXPECT_EQ(server_->EnableAccessoryPowerForPortService(service(primary_), kACPAccPowerOn), 0);
    EXPECT_EQ(primary_->powerMode(), kACPAccPowerOff);
    // The integer 1 is not a boolean true, so writing it over true ends the mode. The port then
    // comes back on without another enable call.
    setLowPowerMode(Value(int64_t(1)));
    EXPECT_FALSE(server_->lowPowerModeEnabled());
    EXPECT_EQ(primary_->powerMode(), kACPAccPowerOn);
}

// Three rounds on primary port 1: an ordinary connector, one that keeps its power, and an ordinary
// one while accylinkd is available. Each round needs its own manager in place before the port is
// switched on.
TEST_F(PowerTest, SleepSwitchesThePrimaryPortOffOnlyWhenNoDaemonIsAvailable) {
    // Without this registration the server would not be among those asked to acknowledge the sleep
    // below.
    server_->registerForSystemPower();
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);

    Value reply = pumpWhile([] { return dr::control::requestSleep(false, 10.0); });
    EXPECT_EQ(reply.get("status")->intValue(-1), dr::kIOReturnSuccess);
    EXPECT_TRUE(holds(reply, "acknowledged", getpid()));
    // Checked without pumping any further: the port must already be off once the sleep call has
    // returned. The switch-on after waking may come later and is waited for.
    EXPECT_EQ(primary_->powerMode(), kACPAccPowerOff);
    pumpWhile([] { return dr::control::requestWake(); });
    ASSERT_TRUE(pumpUntil([&] { return primary_->powerMode() == kACPAccPowerOn; }));

    // A connector that keeps power during sleep keeps it.
    primary_->terminate();
    // The first connector is terminated before this one is published, leaving a single manager on
    // port 1. The assertion on its mode below proves that the server found the new one.
    auto keeps = publishManager({.primaryPort = 1, .keepsPowerDuringSleep = true});
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);
    ASSERT_EQ(keeps->powerMode(), kACPAccPowerOn);
    reply = pumpWhile([] { return dr::control::requestSleep(false, 10.0); });
    EXPECT_TRUE(holds(reply, "acknowledged", getpid()));
    // The history is counted instead of reading the current mode, because a short switch-off
    // followed by a switch-on would leave the mode looking untouched.
    EXPECT_EQ(countPower(keeps, kACPAccPowerOff), 0u);
    pumpWhile([] { return dr::control::requestWake(); });

    // With accylinkd available, sleep leaves power alone.
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(kAccylinkdAvailabilityNotification, &token), 0u);
    ASSERT_EQ(platform::notify::setState(token, 1), 0u);
    auto other = publishManager({.primaryPort = 1});
    keeps->terminate();
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);
    ASSERT_EQ(other->powerMode(), kACPAccPowerOn);
    // The message goes straight to the handler, so the simulated device does not go to sleep and
    // needs no wake afterwards.
    server_->handleSystemPowerMessage(dr::kIOMessageSystemWillSleep, 0);
    EXPECT_EQ(countPower(other, kACPAccPowerOff), 0u);
    // The notify broker serves the whole test program, so the state is set back while the token is
    // still valid; left at 1 it could make accylinkd look available to later tests.
    platform::notify::setState(token, 0);
    platform::notify::cancel(token);
}

TEST_F(PowerTest, ASecondToggleReplacesThePendingSwitchOn) {
    // The switch-on delays pass on the test clock, moved by the test alone.
    auto clock = platform::dispatch::TestClock::install();
    const std::chrono::milliseconds delay(kACPAccPowerRestoreDelayMs);
    auto a = publishManager({.primaryPort = 11});
    auto b = publishManager({.primaryPort = 12});
    auto c = publishManager({.primaryPort = 13});
    server_->toggleAccessoryPowerForPortService(service(a));
    EXPECT_EQ(a->powerMode(), kACPAccPowerOff);
    clock->advance(delay);
    // The ordinary pumpUntil would move the test clock while it waits, which would spoil the exact
    // delays measured here.
    ASSERT_TRUE(pumpUntilAtThisTime([&] { return a->powerMode() == kACPAccPowerOn; }, 5s));

    const auto start = platform::dispatch::monotonicNow();
    server_->toggleAccessoryPowerForPortService(service(b));
    // There is one pending switch-on for the server, not one per port: this toggle drops the one
    // for b, which therefore stays off to the end.
    server_->toggleAccessoryPowerForPortService(service(c));
    // Not a moment before the delay: a switch-on due by then has run once
    // the power queue is past it.
    clock->advance(delay - 1ms);
    ASSERT_TRUE(pumpPast(server_->accPowerQueue()));
    EXPECT_EQ(c->powerMode(), kACPAccPowerOff);
    clock->advance(1ms);
    ASSERT_TRUE(pumpUntilAtThisTime([&] { return c->powerMode() == kACPAccPowerOn; }, 5s));
    // Measured on the test clock, the two advances add up to exactly the delay: (delay - 1 ms) + 1
    // ms.
    EXPECT_GE(platform::dispatch::monotonicNow() - start, delay);
    EXPECT_EQ(b->powerMode(), kACPAccPowerOff);
    EXPECT_EQ(countPower(a, kACPAccPowerOn), 1u);
}

TEST_F(PowerTest, PortDetectionStartsOnce) {
    server_->startIOAccMgrPortDetectTimer(20);
    ASSERT_TRUE(pumpUntil([&] { return countPower(primary_, kACPAccPowerOn) == 1; }));
    // The shorter delay would fire well within the wait below if a second start were accepted; the
    // count staying at 1 shows that it is ignored.
    server_->startIOAccMgrPortDetectTimer(1);
    pumpFor(150ms);
    EXPECT_EQ(countPower(primary_, kACPAccPowerOn), 1u);
}

TEST_F(PowerTest, PortDetectDelay) {
    // Up to 60 s since boot the preference decides, with negative values taken as 0: -3 at 10 s
    // gives 0. At 61 s the answer is 1250 whatever the preference says.
    struct Case {
        int64_t preference;
        std::chrono::milliseconds sinceBoot;
        uint32_t delay;
    } cases[] = {
        {0, 10s, 0}, {500, 10s, 500}, {-3, 10s, 0}, {500, 60s, 500}, {500, 61s, 1250}, {0, 3600s, 1250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preference);
        EXPECT_EQ(ACPTransportServer::portDetectDelay(c.preference, c.sinceBoot), c.delay);
    }
    // A delay after boot set otherwise replaces only the one past boot.
    struct SetCase {
        // At 60 s an afterBoot of 0 is ignored and the preference 500 stands. At 61 s the same 0
        // is a real setting, giving 0 and not 1250.
        int64_t preference;
        std::chrono::milliseconds sinceBoot;
        uint32_t afterBoot;
        uint32_t delay;
    } set[] = {
        {500, 60s, 0, 500}, {500, 61s, 0, 0}, {0, 3600s, 20, 20}, {500, 3600s, 3000, 3000},
    };
    for (const SetCase &c : set) {
        SCOPED_TRACE(c.afterBoot);
        EXPECT_EQ(ACPTransportServer::portDetectDelay(c.preference, c.sinceBoot, c.afterBoot), c.delay);
    }
}

TEST_F(PowerTest, DeviceUUIDSurvivesFiveMinutesWithoutPorts) {
    // Times are passed in as milliseconds, so the lifetime is tested without waiting; only the
    // differences from this base matter.
    constexpr uint64_t t0 = 1'700'000'000'000ull;
    EXPECT_FALSE(server_->deviceUUIDStr());
    server_->setAccylinkdPortListContainsItems(true);
    server_->updateDeviceUUIDStateAt(t0);
    auto first = server_->deviceUUIDStr();
    ASSERT_TRUE(first);
    EXPECT_TRUE(Value::Uuid::fromString(*first));

    server_->setAccylinkdPortListContainsItems(false);
    server_->updateDeviceUUIDStateAt(t0 + 1000);
    server_->setAcpdPortListContainsItems(true);
    // The gap without ports runs from t0 + 1000 and is exactly one lifetime, which still keeps the
    // UUID. The ports return through the other list, so either list is enough to hold it.
    server_->updateDeviceUUIDStateAt(t0 + 1000 + kACPDeviceUUIDLifetimeMs);
    EXPECT_EQ(server_->deviceUUIDStr(), first);
    // While ports stay, time does not matter.
    server_->updateDeviceUUIDStateAt(t0 + 100 * kACPDeviceUUIDLifetimeMs);
    EXPECT_EQ(server_->deviceUUIDStr(), first);

    server_->setAcpdPortListContainsItems(false);
    server_->updateDeviceUUIDStateAt(t0 + 200 * kACPDeviceUUIDLifetimeMs);
    server_->setAccylinkdPortListContainsItems(true);
    // The ports went at 200 lifetimes and return at 201 lifetimes plus 1 ms, a gap just one
    // millisecond too long, so a new UUID is made.
    server_->updateDeviceUUIDStateAt(t0 + 201 * kACPDeviceUUIDLifetimeMs + 1);
    auto second = server_->deviceUUIDStr();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

TEST_F(PowerTest, IdleSleepIsPreventedWhileAccessoriesAreOnExternalPower) {
    // Asks the registry which assertions this process holds, as a check independent of the
    // server's own hasSleepAssertion.
    auto held = [] {
        std::vector<Value> mine;
        Value reply = dr::control::copyAssertions();
        if (const Value *list = reply.get("assertions"); list && list->asArray())
            for (const Value &a : *list->asArray())
                if (a.get("AssertPID") && a.get("AssertPID")->intValue(-1) == getpid()) mine.push_back(a);
        return mine;
    };
    // External power is off before the watch starts, so the ports alone are seen not to cause an
    // assertion.
    ASSERT_EQ(setExternalPower(false).get("status")->intValue(-1), dr::kIOReturnSuccess);
    server_->watchPowerSources();
    server_->setAccylinkdPortListContainsItems(true);
    EXPECT_FALSE(server_->hasSleepAssertion());

    setExternalPower(true, 50);
    ASSERT_TRUE(pumpUntil([&] { return server_->hasSleepAssertion(); }));
    auto mine = held();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(*mine[0].get("AssertType"), Value("NoIdleSleepAssertion"));
    EXPECT_EQ(mine[0].get("AssertLevel")->intValue(0), 255);
    EXPECT_EQ(*mine[0].get("AssertName"), Value("com.ovrin.accycarrierd.acc-connected"));

    server_->preventIdleSleep(true);  // already held: nothing new
    EXPECT_EQ(held().size(), 1u);

    // The port list still contains items here, so losing external power is by itself enough to
    // release the assertion.
    setExternalPower(false);
    ASSERT_TRUE(pumpUntil([&] { return !server_->hasSleepAssertion(); }));
    EXPECT_TRUE(held().empty());
}

}  // namespace
