// The simulated accessory-port manager against a daemon in this process:
// what a set may change, what follows from it, and the messages watchers get.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/devreg/accessory_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/simulated_accessory_port.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::devreg;
using corvel::testing::waitUntil;

// Publishes a simulated accessory port, changes it through the registry's client calls and checks
// its properties and the interest messages that come back. Setup runs in dependency order: the
// entitlement policy, the daemon, the port, the service lookup by class and port number, then the
// interest handler. That handler runs on a serial queue, so messages are kept under a mutex and
// tests read them as copies. One test sends sets that must be refused whole; the other walks a
// chain of accepted sets in which each step starts from the state the last one left.
class SimulatedAccessoryPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy entry is keyed by the resolved path of the running test binary, because the
        // client calls come from the same process that hosts the daemon.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{kModifyEntitlement, Value(true)}, {kPublishEntitlement, Value(true)}}}}));
        Error error;
        daemon_ = server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
        port_ = SimulatedAccessoryPort::publish();
        ASSERT_TRUE(port_);
        Value matching = IOServiceMatching(kAccessoryPortManagerClass);
        matching.set(kAccPortPortNumber, Value(1));
        service_ = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
        ASSERT_NE(service_, 0u);
        notifications_ = IONotificationPortCreate(kIOMasterPortDefault);
        IONotificationPortSetDispatchQueue(notifications_, dispatch::Queue::createSerial("test.interest"));
        ASSERT_EQ(IOServiceAddInterestNotification(
                      notifications_, service_, kIOGeneralInterest,
                      [this](io_service_t, uint32_t message, intptr_t) {
                          std::lock_guard lock(mutex_);
                          messages_.push_back(message);
                      },
                      &interest_),
                  kIOReturnSuccess);
    }
    void TearDown() override {
        // The interest handler captures this fixture, so the port that delivers to it goes first,
        // while the mutex and the message list still exist.
        if (notifications_) IONotificationPortDestroy(notifications_);
        if (interest_) IOObjectRelease(interest_);
        if (service_) IOObjectRelease(service_);
        port_.reset();
        if (daemon_) daemon_->cancel();
    }
    // The fallback -99 equals none of the numbers the tests expect, so a missing property fails
    // the comparison instead of reading as a plausible 0.
    int64_t number(const char *key) { return IORegistryEntryCreateCFProperty(service_, key).intValue(-99); }
    std::vector<uint32_t> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<server::Daemon> daemon_;
    std::unique_ptr<SimulatedAccessoryPort> port_;
    io_service_t service_ = 0;
    IONotificationPortRef notifications_ = nullptr;
    io_object_t interest_ = 0;
    std::mutex mutex_;
    std::vector<uint32_t> messages_;
};

// A set with anything the hardware does not take changes nothing at all.
TEST_F(SimulatedAccessoryPortTest, SetsOutsideWhatThePortTakesChangeNothing) {
    struct Case {
        const char *what;
        Value::Dictionary set;
    } cases[] = {
        {"a read-only property", {{kAccPortUSBCurrentLimit, Value(2000)}}},
        {"an unknown property", {{"Wattage", Value(5)}}},
        {"a mode out of range", {{kAccPortUSBMode, Value(5)}}},
        {"power mode 0", {{kAccPortAccessoryPowerMode, Value(0)}}},
        {"a current past 16 bits", {{kAccPortUSBCurrentLimitBase, Value(70000)}}},
        {"a flag as a number", {{kAccPortBatteryPackMode, Value(1)}}},
        {"one good key beside a bad one",
         {{kAccPortUSBCurrentLimitBase, Value(1000)}, {kAccPortUSBConnectType, Value(4)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Value props = Value::dictionary();
        for (const auto &[key, value] : c.set) props.set(key, value);
        EXPECT_NE(IORegistryEntrySetCFProperties(service_, props), kIOReturnSuccess);
        // Comparing the whole dictionary also catches side effects on other keys. In the two-key
        // case, a set applied key by key would leave the base at 1000 and show up here.
        EXPECT_EQ(port_->properties(), SimulatedAccessoryPort::primaryPortProperties());
    }
    EXPECT_EQ(number(kAccPortUSBCurrentLimit), 500);
    EXPECT_TRUE(messages().empty());
}

// What a set changes follows as the hardware would, and watchers hear it.
TEST_F(SimulatedAccessoryPortTest, ASetUpdatesWhatFollowsFromItAndTellsWatchers) {
    struct Case {
        const char *key;
        Value value;
        const char *followKey;
        int64_t follows;
        uint32_t message;
    } cases[] = {
        {kAccPortUSBCurrentLimitBase, Value(2100), kAccPortUSBCurrentLimit, 2100, kAccPortMessageUSBCurrentChanged},
        {kAccPortUSBCurrentOffset, Value(-100), kAccPortUSBCurrentLimit, 2000, kAccPortMessageUSBCurrentChanged},
        {kAccPortUSBMode, Value(2), kAccPortUSBConnectType, 4, kAccPortMessageUSBConnectChanged},
        {kAccPortUSBMode, Value(0), kAccPortUSBConnectType, 2, kAccPortMessageUSBConnectChanged},
        {kAccPortAccessoryPowerMode, Value(1), kAccPortAccessoryPowerMode, 1, kAccPortMessageAccessoryPowerChanged},
    };
    size_t expected = 0;
    // The rows depend on their order: the base of 2100 gives a limit of 2100, and the offset of
    // -100 then brings it to 2100 - 100 = 2000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(IORegistryEntrySetCFProperty(service_, c.key, c.value), kIOReturnSuccess);
        // Read with no wait, so the change must be visible by the time the set returns; only the
        // message is waited for.
        EXPECT_EQ(number(c.followKey), c.follows);
        ++expected;
        // Waiting in each round makes back() the message of this row and not of an earlier one.
        ASSERT_TRUE(waitUntil([&] { return messages().size() >= expected; }));
        EXPECT_EQ(messages().back(), c.message);
    }
    // Disconnecting keeps the role; setting what is already there tells nobody.
    ASSERT_EQ(IORegistryEntrySetCFProperty(service_, kAccPortUSBMode, Value(4)), kIOReturnSuccess);
    EXPECT_EQ(number(kAccPortUSBConnectType), 2);
    // The fallback is true, so a missing property fails the check as well.
    EXPECT_FALSE(IORegistryEntryCreateCFProperty(service_, kAccPortUSBConnectActive).boolValue(true));
    ASSERT_EQ(IORegistryEntrySetCFProperty(service_, kAccPortAccessoryPowerMode, Value(1)), kIOReturnSuccess);
    // This set marks the end of the quiet one before it. Five rows and the disconnect make six
    // messages, and this makes the seventh; had the repeated power mode been announced, its
    // message would sit just before this one and the tail would differ.
    ASSERT_EQ(IORegistryEntrySetCFProperty(service_, kAccPortBatteryPackMode, Value(true)), kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return messages().size() >= expected + 2; }));
    // One snapshot supplies both iterators below, since every call to messages() returns a
    // separate vector.
    const std::vector<uint32_t> all = messages();
    const std::vector<uint32_t> tail(all.end() - 2, all.end());
    EXPECT_EQ(tail, (std::vector<uint32_t>{kAccPortMessageUSBConnectChanged, kAccPortMessageBatteryPackModeChanged}));
}

}  // namespace
