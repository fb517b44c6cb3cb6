// Accessory power and the device's power state, on the simulated registry.

#include <gtest/gtest.h>

#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/notify/named.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Value;
using namespace std::chrono_literals;

class PowerTest : public ServerTest {
  protected:
    void setLowPowerMode(Value v) {
        ASSERT_TRUE(platform::prefs::setValue(kACPRadiosPreferencesDomain, "LowPowerMode", v));
        server_->radioPreferencesChanged(2);
    }
};

TEST_F(PowerTest, PowerPerServiceFollowsTheTopManagerAndLowPowerMode) {
    devreg::AccessoryManagerDescription top;
    top.primaryPort = 256;
    const devreg::Service bus = registry().addAccessoryManager(top);
    devreg::AccessoryManagerDescription child;
    child.primaryPort = 7;
    child.upstream = bus;
    const devreg::Service below = registry().addAccessoryManager(child);
    const devreg::Service failing = registry().addAccessoryManager({});
    registry().setFailures(failing, 0xE00002C7, 0);
    const devreg::Service refusing = registry().addAccessoryManager({});
    registry().setFailures(refusing, 0, 0xE00002D8);

    struct Case {
        const char *name;
        devreg::Service service;
        int32_t mode;
        devreg::Status status;
        int32_t powerAfter;
    } cases[] = {
        {"power on", primary(), kACPAccPowerOn, 0, kACPAccPowerOn},
        {"power off", primary(), kACPAccPowerOff, 0, kACPAccPowerOff},
        {"under port 256 power stays on", below, kACPAccPowerOff, 0, 0},
        {"under port 256 power goes on", below, kACPAccPowerOn, 0, kACPAccPowerOn},
        {"open fails", failing, kACPAccPowerOn, 0xE00002C7, 0},
        {"configure fails", refusing, kACPAccPowerOn, 0xE00002D8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_->EnableAccessoryPowerForPortService(c.service, c.mode), c.status);
        EXPECT_EQ(registry().powerMode(c.service), c.powerAfter);
    }
    EXPECT_EQ(registry().openConnections(), 0u);

    // Low-power mode: accessories lose power and get none back until it ends.
    // Only a boolean true counts.
    setLowPowerMode(Value(int64_t(1)));
    EXPECT_FALSE(server_->lowPowerModeEnabled());
    setLowPowerMode(Value(true));
    EXPECT_TRUE(server_->lowPowerModeEnabled());
    EXPECT_EQ(registry().powerMode(primary()), kACPAccPowerOff);
    EXPECT_EQ(server_->EnableAccessoryPowerForPortService(primary(), kACPAccPowerOn), 0u);
    EXPECT_EQ(registry().powerMode(primary()), kACPAccPowerOff);
    setLowPowerMode(Value(int64_t(1)));
    EXPECT_FALSE(server_->lowPowerModeEnabled());
    EXPECT_EQ(registry().powerMode(primary()), kACPAccPowerOn);
}

TEST_F(PowerTest, SleepSwitchesThePrimaryPortOffOnlyWhenNoDaemonIsAvailable) {
    server_->registerForSystemPower();
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);

    registry().postSystemPowerMessage(devreg::kDevRegMessageCanSystemSleep);
    registry().postSystemPowerMessage(devreg::kDevRegMessageSystemWillSleep);
    ASSERT_TRUE(pumpUntil([&] { return registry().powerMode(primary()) == kACPAccPowerOff; }));
    EXPECT_EQ(registry().pendingPowerChanges(), 0u);  // both allowed
    registry().postSystemPowerMessage(devreg::kDevRegMessageSystemHasPoweredOn);
    ASSERT_TRUE(pumpUntil([&] { return registry().powerMode(primary()) == kACPAccPowerOn; }));

    // A port that keeps power during sleep keeps it.
    devreg::AccessoryManagerDescription keeps;
    keeps.primaryPort = 1;
    keeps.keepsPowerDuringSleep = true;
    registry().removeService(primary());
    const devreg::Service service = registry().addAccessoryManager(keeps);
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);
    registry().postSystemPowerMessage(devreg::kDevRegMessageSystemWillSleep);
    ASSERT_EQ(registry().pendingPowerChanges(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return registry().pendingPowerChanges() == 0; }));
    EXPECT_EQ(registry().powerMode(service), kACPAccPowerOn);
    EXPECT_EQ(countPower(service, kACPAccPowerOff), 0u);

    // With accylinkd available, sleep leaves power alone.
    int token = 0;
    ASSERT_EQ(platform::notify::registerCheck(kAccylinkdAvailabilityNotification, &token), 0u);
    ASSERT_EQ(platform::notify::setState(token, 1), 0u);
    server_->SetPrimaryPortPower(kACPAccPowerOn, false);
    const size_t offsBefore = countPower(service, kACPAccPowerOff);
    server_->handleSystemPowerMessage(devreg::kDevRegMessageSystemWillSleep, 0);
    EXPECT_EQ(countPower(service, kACPAccPowerOff), offsBefore);
    platform::notify::setState(token, 0);
    platform::notify::cancel(token);
}

TEST_F(PowerTest, ASecondToggleReplacesThePendingSwitchOn) {
    const devreg::Service a = registry().addAccessoryManager({});
    const devreg::Service b = registry().addAccessoryManager({});
    const devreg::Service c = registry().addAccessoryManager({});
    server_->toggleAccessoryPowerForPortService(a);
    EXPECT_EQ(registry().powerMode(a), kACPAccPowerOff);
    ASSERT_TRUE(pumpUntil([&] { return registry().powerMode(a) == kACPAccPowerOn; }, 5s));

    const auto start = std::chrono::steady_clock::now();
    server_->toggleAccessoryPowerForPortService(b);
    server_->toggleAccessoryPowerForPortService(c);
    ASSERT_TRUE(pumpUntil([&] { return registry().powerMode(c) == kACPAccPowerOn; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kACPAccPowerRestoreDelayMs));
    EXPECT_EQ(registry().powerMode(b), kACPAccPowerOff);
    EXPECT_EQ(countPower(a, kACPAccPowerOn), 1u);
}

TEST_F(PowerTest, PortDetectionStartsOnce) {
    server_->startIOAccMgrPortDetectTimer(20);
    ASSERT_TRUE(pumpUntil([&] { return countPower(primary(), kACPAccPowerOn) == 1; }));
    server_->startIOAccMgrPortDetectTimer(1);
    pumpFor(150ms);
    EXPECT_EQ(countPower(primary(), kACPAccPowerOn), 1u);
}

TEST_F(PowerTest, PortDetectDelay) {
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
}

TEST_F(PowerTest, DeviceUUIDSurvivesFiveMinutesWithoutPorts) {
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
    server_->updateDeviceUUIDStateAt(t0 + 1000 + kACPDeviceUUIDLifetimeMs);
    EXPECT_EQ(server_->deviceUUIDStr(), first);
    // While ports stay, time does not matter.
    server_->updateDeviceUUIDStateAt(t0 + 100 * kACPDeviceUUIDLifetimeMs);
    EXPECT_EQ(server_->deviceUUIDStr(), first);

    server_->setAcpdPortListContainsItems(false);
    server_->updateDeviceUUIDStateAt(t0 + 200 * kACPDeviceUUIDLifetimeMs);
    server_->setAccylinkdPortListContainsItems(true);
    server_->updateDeviceUUIDStateAt(t0 + 201 * kACPDeviceUUIDLifetimeMs + 1);
    auto second = server_->deviceUUIDStr();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
}

TEST_F(PowerTest, IdleSleepIsPreventedWhileAccessoriesAreOnExternalPower) {
    const devreg::Service battery = registry().addPowerSource({{"ExternalConnected", false}});
    server_->watchPowerSources();
    server_->setAccylinkdPortListContainsItems(true);
    EXPECT_FALSE(server_->hasSleepAssertion());

    registry().updatePowerSource(battery, {{"ExternalConnected", true}, {"CurrentCapacity", 50}});
    ASSERT_TRUE(pumpUntil([&] { return server_->hasSleepAssertion(); }));
    auto held = registry().assertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["AssertType"], Value("NoIdleSleepAssertion"));
    EXPECT_EQ(held[0]["AssertLevel"], Value(255));
    EXPECT_EQ(held[0]["AssertName"], Value("com.ovrin.accycarrierd.acc-connected"));
    EXPECT_EQ(held[0]["AllowsDeviceRestart"], Value(true));

    server_->preventIdleSleep(true);  // already held: nothing new
    EXPECT_EQ(registry().assertions().size(), 1u);

    registry().updatePowerSource(battery, {{"ExternalConnected", false}});
    ASSERT_TRUE(pumpUntil([&] { return !server_->hasSleepAssertion(); }));
    EXPECT_TRUE(registry().assertions().empty());
}

}  // namespace
