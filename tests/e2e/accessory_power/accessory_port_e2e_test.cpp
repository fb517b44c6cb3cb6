// A wired port reaches its accessory-port manager across the real
// processes: corvel-devregd runs the registry, corvel-accportsim publishes
// the primary port's manager, accylinkd runs as a process, and the test is
// accycarrierd (it hands accylinkd the port's bytes with the port manager's
// number) and the accessory behind the port. The system's sleep then
// switches the accessory's power off on the manager, unless the port keeps
// it during sleep.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/devreg/accessory_port.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
namespace devreg = platform::devreg;

devreg::io_service_t primaryPortManager() {
    Value matching = devreg::IOServiceMatching(devreg::kAccessoryPortManagerClass);
    matching.set(devreg::kAccPortPortNumber, Value(1));
    return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, matching);
}

uint64_t entryID(devreg::io_service_t entry) {
    uint64_t id = 0;
    if (entry) devreg::IORegistryEntryGetRegistryEntryID(entry, &id);
    return id;
}

class AccessoryPortEndToEndTest : public AccessoryEndToEndTest {
  protected:
    AccessoryPortEndToEndTest()
        : AccessoryEndToEndTest(PortKind::WiredBus, "com.ovrin.test.wired-port", Carrier::ThisTest) {
        playedPort_.portID = 0x7701;
    }
    void beforeCarrier() override {
        startDaemon("corvel-accportsim", ACCPORTSIM_PATH, {}, true);
        ASSERT_TRUE(waitUntil([&] { return (manager_ = primaryPortManager()) != 0; }, 20s));
    }
    void TearDown() override {
        AccessoryEndToEndTest::TearDown();
        if (manager_) devreg::IOObjectRelease(manager_);
    }

    int64_t accessoryPowerMode() {
        return devreg::IORegistryEntryCreateCFProperty(manager_, devreg::kAccPortAccessoryPowerMode).intValue(-1);
    }
    // A sleep accylinkd acknowledged, then the wake.
    void sleepAndWake() {
        ASSERT_TRUE(replyHolds(sleepAcknowledgedBy(link_.process.pid()), "acknowledged", link_.process.pid()));
        devreg::control::requestWake();
    }

    devreg::io_service_t manager_ = 0;
};

TEST_F(AccessoryPortEndToEndTest, SleepSwitchesTheAccessorysPowerOffUnlessThePortKeepsItDuringSleep) {
    // The accessory on the wired port, its link up and its control session heard.
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return receivedOnSession(1).size() > 0; }, 20s));
    ASSERT_EQ(accessoryPowerMode(), 3);

    // Kept during sleep: the power stays on.
    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(manager_, devreg::kAccPortPowerDuringSleep, Value(true)),
              devreg::kIOReturnSuccess);
    sleepAndWake();
    EXPECT_EQ(accessoryPowerMode(), 3);
    EXPECT_EQ(carrierRequests("accessoryPowerDisable"), 0u);

    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(manager_, devreg::kAccPortPowerDuringSleep, Value(false)),
              devreg::kIOReturnSuccess);
    sleepAndWake();
    EXPECT_EQ(accessoryPowerMode(), 1);
    ASSERT_TRUE(waitUntil([&] { return carrierRequests("accessoryPowerDisable") == 1; }));
    quit();
}

// A port simulator started by hand beside the running one ends at once and
// publishes no second port or connector: the running one's port stays the
// registry's primary port.
TEST_F(AccessoryPortEndToEndTest, ASecondPortSimulatorStartedByHandEndsPublishingNothing) {
    const uint64_t before = entryID(manager_);
    ASSERT_NE(before, 0u);
    const std::string out = root_.path() + "/second-accportsim.log";
    ChildProcess second = ChildProcess::startWithOutputIn(out, ACCPORTSIM_PATH);
    auto status = second.wait(20s);
    if (!status) {
        second.signal(SIGTERM);
        status = second.wait(20s);
        ADD_FAILURE() << "it kept running\n" << readFile(out);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << readFile(out);
    EXPECT_EQ(readFile(out).find("Publishing"), std::string::npos) << readFile(out);
    EXPECT_NE(readFile(out).find("another corvel-accportsim runs"), std::string::npos) << readFile(out);
    const devreg::io_service_t now = primaryPortManager();
    EXPECT_EQ(entryID(now), before);
    if (now) devreg::IOObjectRelease(now);
    quit();
}

}  // namespace
