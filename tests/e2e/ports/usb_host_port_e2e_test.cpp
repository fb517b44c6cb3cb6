// A USB accessory end to end: corvel-devregd holds the USB device this test
// publishes (one vendor interface marked for the accessory protocol, with
// a bulk IN and a bulk OUT pipe), accycarrierd makes its USB host port on
// the interface and accylinkd brings the link up with the accessory this
// test plays on the pipes' far end. For the pass accylinkd would report
// after authentication, the test speaks to accycarrierd as accylinkd does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "platform/devreg/devreg.h"
#include "tests/support/accessory_rig.h"

namespace {

namespace dr = platform::devreg;
using namespace corvel::testing;

class USBHostPortEndToEndTest : public AccessoryEndToEndTest {
  protected:
    USBHostPortEndToEndTest() : AccessoryEndToEndTest(PortKind::USBHost, "com.ovrin.test.usb-accessory") {}
};

TEST_F(USBHostPortEndToEndTest, AUSBAccessoryBringsItsLinkUpPassesAndLeavesWithItsDevice) {
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();
    EXPECT_TRUE(usbDevice_->isOpen(kUSBInterface));

    // The pass as accylinkd reports it, with an NCM interface and a HID one.
    Value hid = Value::dictionary();
    hid.set("requestType", "USBHostHIDComponentInfo");
    hid.set("portID", id);
    hid.set("interfaceNumber", uint64_t{1});
    hid.set("HIDFunctionType", uint64_t{2});
    accycarrierd().send(hid);
    Value huge = hid;
    huge.set("interfaceNumber", uint64_t{1} << 40);  // names no interface: refused
    accycarrierd().send(huge);
    Value passed = Value::dictionary();
    passed.set("requestType", "handleAuthenticationPassed");
    passed.set("portID", id);
    passed.set("hasNCM", true);
    passed.set("NCMInterfaceNumber", uint64_t{3});
    accycarrierd().send(passed);
    ASSERT_TRUE(usbDevice_->waitForProperty(dr::kUSBInterfacePropertiesKey, 10s));
    const Value::Dictionary props = usbDevice_->properties();
    EXPECT_EQ(props.at(dr::kUSBAuthenticatedKey), Value(true));
    const Value::Array *interfaces = props.at(dr::kUSBInterfacePropertiesKey).asArray();
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 4u);
    EXPECT_EQ((*interfaces)[1], Value(Value::Dictionary{{"ACPHIDAccessoryCategory", Value(2)}}));
    EXPECT_EQ((*interfaces)[3], Value(Value::Dictionary{{"NetworkInterfaceFlags", Value(0x20000000)}}));

    // The device goes: accylinkd hears the port leave.
    usbDevice_->remove();
    const std::string left = "transportLeft: portAddr = " + std::to_string(id);
    EXPECT_TRUE(waitUntil([&] { return link_.logged(left); }, 20s));
    quit();
}

// accylinkd switching the accessory's power off ends the port: the
// interface is closed and accylinkd hears the port leave.
TEST_F(USBHostPortEndToEndTest, PowerOffFromAccylinkdEndsThePort) {
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();
    Value off = Value::dictionary();
    off.set("requestType", "accessoryPowerDisable");
    off.set("portID", id);
    off.set("portType", uint64_t{1});
    accycarrierd().send(off);
    EXPECT_TRUE(waitUntil([&] { return !usbDevice_->isOpen(kUSBInterface); }, 20s));
    const std::string left = "transportLeft: portAddr = " + std::to_string(id);
    EXPECT_TRUE(waitUntil([&] { return link_.logged(left); }, 20s));
    quit();
}

// accycarrierd stopping with the port live ends the port first: the
// interface is closed and the device told the accessory is no longer
// authenticated.
TEST_F(USBHostPortEndToEndTest, StoppingTheDaemonEndsALivePort) {
    plugAccessory();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    carrier_.process.signal(SIGTERM);
    auto status = carrier_.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const Value::Dictionary props = usbDevice_->properties();
    ASSERT_EQ(props.count(dr::kUSBAuthenticatedKey), 1u);
    EXPECT_EQ(props.at(dr::kUSBAuthenticatedKey), Value(false));
    EXPECT_FALSE(usbDevice_->isOpen(kUSBInterface));
}

}  // namespace
