// The power feature against a registry-published accessory-port manager and
// the registry's own power source: the updates an accessory asks for, what
// it tells of its power, the shared accessory power mode, the siphoning
// offer and the device battery.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "accessory/features/power.h"
#include "accessory/features/siphoning.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/port_power.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
namespace devreg = platform::devreg;
using namespace std::chrono_literals;

// One 0xAE01 as type → value.
using Update = std::map<uint16_t, uint32_t>;

// The port's power hardware: properties the helpers read, and every set
// they make, applied as the hardware would.
class AccessoryPortManager {
  public:
    AccessoryPortManager() {
        devreg::PublishSpec spec;
        spec.className = devreg::kAccessoryPortManagerClass;
        spec.superclasses = {"IOService"};
        spec.properties = state_;
        spec.userClients[0] = {};
        devreg::PublishedEntry::Handlers h;
        h.open = [](uint64_t, uint32_t, const devreg::EntryCaller &) { return devreg::kIOReturnSuccess; };
        h.close = [](uint64_t) {};
        h.setProperties = [this](const Value::Dictionary &props, const devreg::EntryCaller &) {
            std::lock_guard lock(mutex_);
            for (auto &[k, v] : props) {
                state_[k] = v;
                sets_.emplace_back(k, v);
            }
            entry_->updateProperties(props);
            return devreg::kIOReturnSuccess;
        };
        entry_ = devreg::PublishedEntry::publish(spec, h);
    }
    uint32_t service() const {
        return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                   devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass));
    }
    // The hardware changes on its own and says so.
    void change(const Value::Dictionary &props, uint32_t message) {
        {
            std::lock_guard lock(mutex_);
            for (auto &[k, v] : props) state_[k] = v;
        }
        entry_->updateProperties(props);
        entry_->sendMessage(message);
    }
    std::vector<std::pair<std::string, Value>> sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }

  private:
    std::mutex mutex_;
    Value::Dictionary state_ = {
        {devreg::kAccPortUSBCurrentLimit, Value(1500)},
        {devreg::kAccPortUSBCurrentLimitBase, Value(2100)},
        {devreg::kAccPortUSBChargingVoltage, Value(5000)},
        {devreg::kAccPortUSBCurrentOffset, Value(-100)},
        {devreg::kAccPortBatteryPackMode, Value(false)},
        {devreg::kAccPortActivePowerMode, Value(2)},
        {devreg::kAccPortPowerModeCurrentLimits, Value(Value::Array{Value(0), Value(100), Value(500), Value(1000),
                                                                    Value(2400)})},
    };
    std::vector<std::pair<std::string, Value>> sets_;
    std::shared_ptr<devreg::PublishedEntry> entry_;
};

// A camera-adapter hub in the registry: the hub, its port and the device
// behind the port, each with the properties given.
class SnapdockHub {
  public:
    explicit SnapdockHub(const char *className) {
        devreg::PublishSpec spec;
        spec.className = className;
        spec.superclasses = {"IOService"};
        hub_ = devreg::PublishedEntry::publish(spec, {});
    }
    SnapdockHub(const char *className, Value::Dictionary port, Value::Dictionary device) : SnapdockHub(className) {
        addPort(std::move(port), std::move(device));
    }
    void addPort(Value::Dictionary port, Value::Dictionary device) {
        devreg::PublishSpec spec;
        spec.className = "OvrinUSBHubPort";
        spec.superclasses = {"IOService"};
        spec.parentID = hub_->entryID();
        spec.properties = std::move(port);
        port_ = devreg::PublishedEntry::publish(spec, {});
        spec.className = "OvrinUSBDevice";
        spec.parentID = port_->entryID();
        spec.properties = std::move(device);
        device_ = devreg::PublishedEntry::publish(spec, {});
    }
    void changeDevice(const Value::Dictionary &props) { device_->updateProperties(props); }
    void sendHubMessage(uint32_t message) { hub_->sendMessage(message); }
    void sendPortMessage(uint32_t message) { port_->sendMessage(message); }
    void terminate() {
        device_.reset();
        port_.reset();
        hub_->terminate();
    }

  private:
    std::shared_ptr<devreg::PublishedEntry> hub_, port_, device_;
};

Value::Dictionary allocation(int mA) { return {{kAcp2USBBusCurrentAllocation, Value(mA)}}; }

class PowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary all;
        for (const char *e : {devreg::kModifyEntitlement, devreg::kPublishEntitlement, devreg::kControlEntitlement})
            all[e] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), all}}));
        platform::Error error;
        daemon_ = devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
        manager_ = std::make_unique<AccessoryPortManager>();
        port_ = std::make_shared<TestIdentityPort>(kAcp2PortTypeUSB);
        port_->service = manager_->service();
        ASSERT_NE(port_->service.load(), 0u);
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        // What the port registers on its manager.
        interestPort_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
        devreg::IONotificationPortSetDispatchQueue(interestPort_, platform::dispatch::Queue::createSerial("test.interest"));
        std::weak_ptr<TestIdentityPort> weak = port_;
        ASSERT_EQ(devreg::IOServiceAddInterestNotification(
                      interestPort_, port_->service, devreg::kIOGeneralInterest,
                      [weak](devreg::io_service_t service, uint32_t message, intptr_t argument) {
                          if (auto port = weak.lock()) __accessoryPortManagerInterest(port.get(), service, message, argument);
                      },
                      &interest_),
                  devreg::kIOReturnSuccess);
        ResetSnapdockHubNotifications();
    }
    void TearDown() override {
        connection_->tearDown();
        devreg::IONotificationPortDestroy(interestPort_);
        if (interest_) devreg::IOObjectRelease(interest_);
        PowerStopPowerSourceNotifications();
        ResetSnapdockHubNotifications();
        SetSnapdockPortSetupDelayForTesting(100ms);
        Acp2PowerUpdates::setTimingsForTesting({});
        manager_.reset();
        if (port_->service) devreg::IOObjectRelease(port_->service);
        daemon_->cancel();
    }

    int receive(uint16_t id, const std::function<void(Acp2Message &)> &fill = {}) {
        Acp2Message m(id);
        if (fill) fill(m);
        int result = -1;
        connection_->onMainQueue([&] {
            auto handler = connection_->ControlSession()->getMsgHandlerForID(id);
            result = handler(&m, connection_->ControlSession().get());
        });
        return result;
    }
    int start(std::initializer_list<uint16_t> types) {
        return receive(kAcp2MsgStartPowerUpdates, [&](Acp2Message &m) {
            for (uint16_t t : types) m.createParamWithID(t);
        });
    }
    // Waits for the power updates' queue, then reads what was sent.
    std::vector<Update> updates() {
        if (auto p = connection_->PowerUpdates()) p->queue()->sync([] {});
        std::vector<Update> out;
        for (auto &m : connection_->sent()) {
            if (m->getMsgID() != kAcp2MsgPowerUpdate) continue;
            Update u;
            Acp2MsgForEachParam(
                m.get(),
                [&](Acp2Param *p, uint16_t length, const uint8_t *data, void *) {
                    uint32_t v = 0;
                    for (uint16_t i = 0; i < length; ++i) v = v << 8 | data[i];
                    u[p->getGrpParamID()] = v;
                    return 0;
                },
                nullptr);
            out.push_back(u);
        }
        return out;
    }
    std::vector<Update> updatesAfterClear(const std::function<void()> &work) {
        (void)updates();
        connection_->clearSent();
        work();
        return updates();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<devreg::server::Daemon> daemon_;
    std::unique_ptr<AccessoryPortManager> manager_;
    std::shared_ptr<TestIdentityPort> port_;
    std::shared_ptr<TestIdentityConnection> connection_;
    devreg::IONotificationPortRef interestPort_;
    devreg::io_object_t interest_ = 0;
};

TEST_F(PowerTest, StartSendsTheFirstUpdatesOfTheAskedTypesOnly) {
    struct Case {
        std::initializer_list<uint16_t> types;
        std::vector<Update> first;
    };
    const Case cases[] = {
        // Charger current and voltage travel together, asked with 8 alone.
        {{8}, {{{8, 2100}, {9, 5000}}}},
        {{8, 9, 12}, {{{8, 2100}, {9, 5000}}, {{12, 20}}}},
        // The send is keyed on 8: 9 alone never sends.
        {{9}, {}},
        {{10}, {{{10, 100}}}},
        // Unknown identifiers are skipped, the rest apply.
        {{13, 40, 10}, {{{10, 100}}}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        connection_->tearDown();
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        EXPECT_EQ(start(c.types), 0);
        EXPECT_EQ(updates(), c.first) << "types " << c.types.size();
    }
    EXPECT_EQ(connection_->PowerUpdates()->paramCount(13), 0u);
}

TEST_F(PowerTest, AnAskedTypeFollowsThePortAndAChangeIsSentOnce) {
    ASSERT_EQ(start({0, 1, 8, 7}), 0);
    auto sent = updatesAfterClear([&] {
        manager_->change({{devreg::kAccPortUSBCurrentLimit, Value(900)}, {devreg::kAccPortUSBCurrentLimitBase, Value(1000)}},
                         devreg::kAccPortMessageUSBCurrentChanged);
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return updates().size() >= 2; }));
    });
    EXPECT_EQ(sent, (std::vector<Update>{{{8, 1000}, {9, 5000}}, {{0, 900}}}));
    // The same message again changes nothing, so nothing is sent.
    sent = updatesAfterClear([&] {
        manager_->change({}, devreg::kAccPortMessageUSBCurrentChanged);
        manager_->change({{devreg::kAccPortBatteryPackMode, Value(true)}}, devreg::kAccPortMessageBatteryPackModeChanged);
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return !updates().empty(); }));
    });
    EXPECT_EQ(sent, (std::vector<Update>{{{1, 0}}}));
}

TEST_F(PowerTest, WhatTheAccessoryTellsOfItsPowerReachesThePort) {
    EXPECT_EQ(receive(kAcp2MsgPowerSourceUpdate,
                      [](Acp2Message &m) {
                          m.createParamWithIDAndDataU16(0, 1000);
                          m.createParamWithIDAndDataBool(1, 0);
                          m.createParamWithIDAndDataU16(4, 300);
                      }),
              0);
    // Without parameter 0, or with a value of 0x8000 or more, nothing changes.
    EXPECT_EQ(receive(kAcp2MsgAccessoryPowerUpdate), 0);
    EXPECT_EQ(receive(kAcp2MsgAccessoryPowerUpdate, [](Acp2Message &m) { m.createParamWithIDAndDataU16(0, 0x8000); }), 0);
    EXPECT_EQ(receive(kAcp2MsgAccessoryPowerUpdate, [](Acp2Message &m) { m.createParamWithIDAndDataU16(0, 250); }), 0);
    const std::vector<std::pair<std::string, Value>> expected = {
        {devreg::kAccPortUSBCurrentLimitBase, Value(1000)},
        {devreg::kAccPortBatteryPackMode, Value(true)},
        {devreg::kAccPortUSBCurrentOffset, Value(-300)},
        {devreg::kAccPortAccessoryUsedCurrent, Value(250)},
    };
    EXPECT_EQ(manager_->sets(), expected);
    // A value of the wrong type is the handler's error; nothing is set.
    EXPECT_NE(receive(kAcp2MsgPowerSourceUpdate, [](Acp2Message &m) { m.createParamWithIDAndDataU8(0, 1); }), 0);
    EXPECT_EQ(manager_->sets().size(), expected.size());
}

TEST_F(PowerTest, AWiredAccessoryThatPowersNothingIsOfferedNoCurrent) {
    ASSERT_TRUE(connection_->IdentificationInfo());  // declared power source type 0
    EXPECT_EQ(startPowerUpdatesIfSupported(connection_), 0);
    EXPECT_EQ(manager_->sets(),
              (std::vector<std::pair<std::string, Value>>{{devreg::kAccPortUSBCurrentLimitBase, Value(0)}}));
    // A wireless port keeps what it offers.
    auto wireless = std::make_shared<TestIdentityPort>(kAcp2PortTypeBluetooth);
    wireless->service = port_->service.load();
    auto other = TestIdentityConnection::create(wireless, 1, Acp2MsgHandlerTable());
    ASSERT_TRUE(other->IdentificationInfo());
    EXPECT_EQ(startPowerUpdatesIfSupported(other), 0);
    EXPECT_EQ(manager_->sets().size(), 1u);
    other->tearDown();
}

TEST_F(PowerTest, APortWithoutItsManagerReadsZeroAndRefusesEverySet) {
    auto bare = std::make_shared<TestIdentityPort>(kAcp2PortTypeUSB);
    EXPECT_EQ(PowerGetAvailableCurrent(*bare), 0);
    EXPECT_EQ(PowerGetChargerCurrent(*bare), 0);
    EXPECT_EQ(PowerGetReserveCurrent(*bare), 0);
    EXPECT_EQ(PowerGetAccessoryChargingCurrent(*bare), 0);
    EXPECT_FALSE(PowerGetDeviceBatteryChargingState(*bare));
    EXPECT_EQ(PowerSetAvailableCurrent(*bare, 5), kAcp2PowerSetFailed);
    EXPECT_EQ(PowerSetReserveCurrent(*bare, 5), kAcp2PowerSetFailed);
    EXPECT_EQ(PowerSetAccessoryChargingCurrent(*bare, 5), kAcp2PowerSetFailed);
    // A manager that has gone answers the same.
    manager_.reset();
    EXPECT_EQ(PowerSetAvailableCurrent(*port_, 5), kAcp2PowerSetFailed);
    EXPECT_EQ(PowerGetChargerVoltage(*port_), 0);
    EXPECT_EQ(PowerDefaultCurrentForPort(TestIdentityPort(kAcp2PortTypeStellanUART)), 500);
    EXPECT_EQ(PowerDefaultCurrentForPort(TestIdentityPort(kAcp2PortTypeUSB)), 100);
}

TEST_F(PowerTest, TheAccessoryPowerModeFollowsTheCombinedNeed) {
    ASSERT_EQ(start({2}), 0);
    EXPECT_EQ(updates(), (std::vector<Update>{{{2, 1}}}));  // the mode at once
    auto modes = [&](const std::function<void()> &work) { return updatesAfterClear(work); };
    EXPECT_EQ(modes([&] { PowerSetAccessoryPowerNeed(connection_, 1, true); }), (std::vector<Update>{{{2, 2}}}));
    // Location joins, then the session leaves: the combined need stays.
    EXPECT_EQ(modes([&] {
                  PowerSetAccessoryPowerNeed(connection_, 0, true);
                  PowerSetAccessoryPowerNeed(connection_, 1, false);
              }),
              std::vector<Update>{});
    EXPECT_EQ(modes([&] { PowerSetAccessoryPowerNeed(connection_, 0, false); }), (std::vector<Update>{{{2, 1}}}));
    // A new set without type 2 turns the accessory back to low power once.
    PowerSetAccessoryPowerNeed(connection_, 1, true);
    EXPECT_EQ(modes([&] { start({10}); }), (std::vector<Update>{{{2, 1}}}));
    EXPECT_EQ(modes([&] { PowerSetAccessoryPowerNeed(connection_, 1, false); }), std::vector<Update>{});
}

TEST_F(PowerTest, ARisingSiphoningOfferIsSentAfterTheDebounceAndALowerOneAfterItHeld) {
    auto clock = platform::dispatch::TestClock::install();
    ASSERT_EQ(start({3}), 0);
    auto power = connection_->PowerUpdates();
    auto advance = [&](std::chrono::milliseconds d) {
        clock->advance(d);
        power->queue()->sync([] {});
    };
    // A notification heard before time moves on.
    auto notified = [&] {
        platform::notify::Center::defaultCenter().post(kAcp2PowerInfoChangeSiphoningCurrent);
        power->queue()->sync([] {});
    };
    // The hub's change reached the requirement and its notification the
    // power updates.
    auto hubSettled = [&](uint16_t requirement) {
        ASSERT_TRUE(corvel::testing::waitUntil(
            [&] { return GetUSBHubSiphoningCurrentRequirement(nullptr) == requirement; }));
        power->queue()->sync([] {});
    };
    advance(300ms);  // the evaluation the start queued: no hub, offer 0
    EXPECT_EQ(updates(), (std::vector<Update>{{{3, 0}}}));
    connection_->clearSent();

    // A USB 2.0 hub: 100 allocated, 300 more wanted → 550.
    SnapdockHub hub(kAcp2USB20SnapdockHubClass, allocation(100), {{kAcp2USBDesiredChargingCurrent, Value(300)}});
    hubSettled(550);
    advance(150ms);
    // A second notification pushes the evaluation back.
    notified();
    advance(150ms);
    EXPECT_TRUE(updates().empty());
    advance(60ms);
    EXPECT_EQ(updates(), (std::vector<Update>{{{3, 550}}}));
    EXPECT_TRUE(power->usbAccessoryDetected());
    EXPECT_FALSE(power->usbAccessorySiphoningNotRequired());
    connection_->clearSent();

    hub.changeDevice({{kAcp2USBDesiredChargingCurrent, Value(900)}});
    hub.sendHubMessage(kAcp2SnapdockMessageTotalCurrentChanged);
    hubSettled(900);
    advance(210ms);
    EXPECT_EQ(updates(), (std::vector<Update>{{{3, 900}}}));
    connection_->clearSent();

    hub.changeDevice({{kAcp2USBDesiredChargingCurrent, Value(300)}});
    hub.sendHubMessage(kAcp2SnapdockMessageTotalCurrentChanged);
    hubSettled(550);
    advance(210ms);
    advance(4900ms);
    EXPECT_TRUE(updates().empty());
    advance(200ms);
    EXPECT_EQ(updates(), (std::vector<Update>{{{3, 550}}}));
}

TEST_F(PowerTest, TheSiphoningOfferNeedsAChargerThatCanFeedIt) {
    auto power = connection_->PowerUpdates();
    struct Case {
        uint16_t current, voltage, required, offer;
    };
    const Case cases[] = {
        {1500, 5000, 900, 900},   // 1500 mA at 5 V covers it
        {1500, 5000, 1500, 0},    // not below what is available
        {999, 5000, 100, 0},      // too weak a charger
        {2000, 2500, 900, 900},   // 1000 mA available at 5 V
        {2000, 2000, 900, 0},     // 800 mA available at 5 V
        {1500, 0, 100, 0},
    };
    for (const Case &c : cases) {
        manager_->change({{devreg::kAccPortUSBCurrentLimitBase, Value(c.current)},
                          {devreg::kAccPortUSBChargingVoltage, Value(c.voltage)}},
                         0);
        power->processPowerInfoChangeNotification(kAcp2PowerInfoChangeChargerPower);
        EXPECT_EQ(power->calculateSiphoningCurrent(c.required), c.offer) << c.current << " " << c.voltage;
    }
}

TEST_F(PowerTest, RegistryPublishedHubsGiveTheRequirementTheRawNeedAndTheUnitLoad) {
    using Hubs = std::vector<std::shared_ptr<SnapdockHub>>;
    auto usb20 = [](int alloc, int failed, int extra) {
        return std::make_shared<SnapdockHub>(
            kAcp2USB20SnapdockHubClass, allocation(alloc),
            Value::Dictionary{{kAcp2USBFailedRequestedPower, Value(failed)},
                              {kAcp2USBDesiredChargingCurrent, Value(extra)}});
    };
    auto usb30 = [](int alloc) {
        return std::make_shared<SnapdockHub>(kAcp2USB30SnapdockHubClass, allocation(alloc), Value::Dictionary{});
    };
    struct Case {
        const char *what;
        std::function<Hubs()> hubs;
        bool overcurrent;
        uint16_t requirement, raw, unitLoad;
    };
    const Case cases[] = {
        {"no hub", [] { return Hubs{}; }, false, 0, 0, 0},
        {"USB 3.0 400 allocated", [&] { return Hubs{usb30(400)}; }, false, 900, 400, 150},
        {"USB 2.0 wanting more", [&] { return Hubs{usb20(100, 0, 300)}; }, false, 550, 300, 100},
        {"USB 2.0 failed request", [&] { return Hubs{usb20(200, 600, 0)}; }, false, 600, 600, 100},
        // Nothing allocated under overcurrent: the stand-in values.
        {"overcurrent", [&] { return Hubs{usb20(0, 0, 0)}; }, true, 550, 500, 100},
        // A hub whose port has no device behind it reads 0.
        {"no device", [] {
             auto hub = std::make_shared<SnapdockHub>(kAcp2USB20SnapdockHubClass);
             return Hubs{hub};
         }, false, 0, 0, 0},
        // A hub of another class is not watched.
        {"other class", [] {
             return Hubs{std::make_shared<SnapdockHub>("OvrinUSB20Hub", allocation(700), Value::Dictionary{})};
         }, false, 0, 0, 0},
    };
    // The last case's hubs are gone from the registry.
    auto noHubs = [] {
        for (const char *cls : {kAcp2USB20SnapdockHubClass, kAcp2USB30SnapdockHubClass, "OvrinUSB20Hub"}) {
            devreg::io_service_t s =
                devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IOServiceMatching(cls));
            if (s) {
                devreg::IOObjectRelease(s);
                return false;
            }
        }
        return true;
    };
    for (const Case &c : cases) {
        ResetSnapdockHubNotifications();
        ASSERT_TRUE(corvel::testing::waitUntil(noHubs));
        Hubs hubs = c.hubs();
        InitSnapdockHubNotifications();
        if (c.overcurrent) SetOvercurrentSiphoning();
        EXPECT_EQ(GetUSBHubSiphoningCurrentRequirement(nullptr), c.requirement) << c.what;
        EXPECT_EQ(GetUSBHubRealRequiredCurrent(), c.raw) << c.what;
        EXPECT_EQ(GetUSBHubUnitLoad(), c.unitLoad) << c.what;
    }
    // Allocation found again clears the overcurrent.
    ResetSnapdockHubNotifications();
    auto hub = usb20(100, 0, 0);
    InitSnapdockHubNotifications();
    SetOvercurrentSiphoning();
    EXPECT_EQ(GetUSBHubSiphoningCurrentRequirement(nullptr), 550);
    EXPECT_FALSE(PowerIsOvercurrent());
    // A hub that goes leaves no requirement behind.
    hub->terminate();
    ASSERT_TRUE(corvel::testing::waitUntil([] { return GetUSBHubSiphoningCurrentRequirement(nullptr) == 0; }));
}

TEST_F(PowerTest, AHubsPortIsLookedForUntilFoundAndNoLongerOnceTheHubIsGone) {
    SetSnapdockPortSetupDelayForTesting(2ms);
    SnapdockHub hub(kAcp2USB20SnapdockHubClass);
    InitSnapdockHubNotifications();
    EXPECT_EQ(GetUSBHubSiphoningCurrentRequirement(nullptr), 0);
    // The port comes later; its messages are heard once the set-up finds it.
    hub.addPort(allocation(100), {{kAcp2USBDesiredChargingCurrent, Value(300)}});
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        hub.sendPortMessage(kAcp2SnapdockMessageClientOpening);
        return GetUSBHubSiphoningCurrentRequirement(nullptr) == 550;
    }));
    // An overcurrent on the port is heard too.
    hub.sendPortMessage(kAcp2SnapdockMessageOvercurrent);
    EXPECT_TRUE(corvel::testing::waitUntil([] { return PowerIsOvercurrent(); }));

    // A hub without a port that goes away stops the retries.
    ResetSnapdockHubNotifications();
    SnapdockHub portless(kAcp2USB30SnapdockHubClass);
    InitSnapdockHubNotifications();
    EXPECT_GE(SnapdockPortSetupsPendingForTesting(), 1);
    portless.terminate();
    ASSERT_TRUE(corvel::testing::waitUntil([] { return SnapdockPortSetupsPendingForTesting() == 0; }));
}

TEST_F(PowerTest, AReserveOfZeroClearsTheOvercurrentBeforeItIsWritten) {
    ASSERT_EQ(receive(kAcp2MsgPowerSourceUpdate, [](Acp2Message &m) { m.createParamWithID(5); }), 0);
    EXPECT_TRUE(PowerIsOvercurrent());
    ASSERT_EQ(receive(kAcp2MsgPowerSourceUpdate, [](Acp2Message &m) { m.createParamWithIDAndDataU16(4, 0); }), 0);
    EXPECT_FALSE(PowerIsOvercurrent());
    EXPECT_EQ(manager_->sets().back().first, devreg::kAccPortUSBCurrentOffset);
}

TEST_F(PowerTest, TheDeviceBatteryComesFromTheRegistrysPowerSource) {
    ASSERT_EQ(devreg::control::setBattery({.level = 80, .maxCapacity = 100, .charging = true, .external = true})
                  .get("status")->intValue(-1),
              0);
    ASSERT_EQ(start({4, 5, 6}), 0);
    // The first registration reads the source and, forced, sends all three.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return updates().size() >= 3; }));
    EXPECT_EQ(updates(), (std::vector<Update>{{{4, 1}}, {{5, 1}}, {{6, 80}}}));
    EXPECT_EQ(PowerGetBatteryChargingState(), 1);
    // Full on the charger: charged, not charging.
    auto sent = updatesAfterClear([&] {
        devreg::control::BatteryChange full;
        full.level = 100;
        devreg::control::setBattery(full);
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return updates().size() >= 2; }));
    });
    EXPECT_EQ(sent, (std::vector<Update>{{{5, 2}}, {{6, 100}}}));
    EXPECT_TRUE(PowerIsExternalChargerConnected());
    EXPECT_EQ(PowerGetBatteryChargeLevel(), 100);
    // A second start posts the battery and charger notifications again;
    // unchanged values are not sent again.
    sent = updatesAfterClear([&] { PowerStartPowerSourceNotifications(); });
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace accessory
