// An accessory over Bluetooth, end to end: the stack connects its
// accessory-link profile, accycarrierd makes a port on the device's serial
// node and accylinkd brings the link up with the accessory played by this
// test on the node's far end.

#include <gtest/gtest.h>

#include "tests/support/accessory_rig.h"

namespace {

namespace bt = platform::bluetooth;
using namespace corvel::testing;

const bt::Address kCar = {0x00, 0x1b, 0xdc, 0x0c, 0x00, 0x01};

class PortsEndToEndTest : public AccessoryEndToEndTest {
  protected:
    PortsEndToEndTest() : AccessoryEndToEndTest(PortKind::Bluetooth, "com.ovrin.test.bt-accessory") {
        bluetoothAddress_ = kCar;
    }

    // The car connects its accessory profile and brings the link up.
    void connectCar() { plugAccessory(); }
};

TEST_F(PortsEndToEndTest, ABluetoothAccessoryBringsItsLinkUpAndTheRadioOffTakesThePort) {
    connectCar();
    ASSERT_TRUE(bt::setModulePower(false));
    // The port is gone once it has given back its node.
    EXPECT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 0; }));
    accessory_.stop();
    ASSERT_TRUE(bt::setModulePower(true));
    // The device added connected comes back, and so does its port.
    EXPECT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 1; }));
}

TEST_F(PortsEndToEndTest, ALockedOutAccessoryIsDisconnectedAndRefusedWhenItComesBack) {
    connectCar();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    Value lockout = Value::dictionary();
    lockout.set("requestType", "setPortLockout");
    lockout.set("portID", *linkPortID());
    accycarrierd().send(lockout);
    ASSERT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 0; }));
    EXPECT_EQ(bt::deviceState(kCar)->connectedServices, 0u);
    const uint32_t disconnects = bt::deviceState(kCar)->disconnectRequests;
    ASSERT_TRUE(bt::setConnectedServices(kCar, bt::kServiceAccessoryLink));
    EXPECT_TRUE(waitUntil([&] { return bt::deviceState(kCar)->disconnectRequests == disconnects + 1; }));
    EXPECT_EQ(bt::deviceState(kCar)->connectedServices, 0u);
    EXPECT_EQ(bt::deviceState(kCar)->tokensOutstanding, 0u);
    quit();
}

}  // namespace
