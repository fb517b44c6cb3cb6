// An app-protocol session on an accessory's USB vendor interface, across
// the real processes: corvel-devregd runs the registry, this test publishes
// the accessory's USB device in it, plays accycarrierd (the accessory's
// link arrives on a USB port with the device's ID) and the accessory behind
// the link, accylinkd runs as a process, and a signed app opens a session
// whose bytes travel on the interface's pipes.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "platform/devreg/devreg.h"
#include "platform/trust/policy.h"
#include "tests/e2e/eaprotocol/ea_fixtures.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
namespace devreg = platform::devreg;

constexpr const char *kProtocol = "com.corvel.test.road";
constexpr const char *kAppID = "com.corvel.test.roadapp";
constexpr uint8_t kLinkInterface = 0, kRoadInterface = 1, kIn = 0x81, kOut = 0x02;

// One app protocol, on the device's vendor interface; the session messages
// are declared as every accessory with link-carried protocols must.
std::shared_ptr<Acp2Message> declaration() {
    auto m = identificationDeclaration("Road Accessory", "RA-3", "RA0003", messageIDs({0xEA03}),
                                       messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}));
    // The device is the USB host: the accessory names its host transport.
    auto host = m->allocAndAddGroupWithID(16);
    host->allocAndAddParamIDWithU16Data(0, 5);
    host->allocAndAddParamIDWithQFString(1, "Host");
    host->allocAndAddParamID(2);
    auto protocol = m->allocAndAddGroupWithID(10);
    protocol->allocAndAddParamIDWithU8Data(0, 3);
    protocol->allocAndAddParamIDWithQFString(1, kProtocol);
    protocol->allocAndAddParamIDWithU8Data(2, 1);
    return m;
}

devreg::SimulatedUSBDevice::Interface vendorInterface(uint8_t number, uint8_t protocol, uint8_t string) {
    devreg::SimulatedUSBDevice::Interface i;
    i.number = number;
    i.interfaceClass = 255;
    i.interfaceSubClass = 0xF0;
    i.interfaceProtocol = protocol;
    i.stringIndex = string;
    i.alternates = {{}, {{kIn, devreg::kUSBBulk, 512, 0}, {kOut, devreg::kUSBBulk, 512, 0}}};
    return i;
}

class USBSessionEndToEndTest : public AccessoryEndToEndTest {
  protected:
    USBSessionEndToEndTest() : AccessoryEndToEndTest(PortKind::USBHost, "com.ovrin.test.usb-road", Carrier::ThisTest) {
        playedPort_.portID = 0x7801;
        playedPort_.portNumber = 2;
    }
    void beforeCarrier() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        // The user allowed this accessory before.
        ASSERT_TRUE(allowAccessoryBefore("accessory-v3", "Road Accessory"));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- the app's output ---\n" << readFile(eaOutput_) << "\n";
        AccessoryEndToEndTest::TearDown();
    }
    std::vector<std::string> eaAppSaid(const std::string &prefix) const { return linesStartingWith(eaOutput_, prefix); }

    std::string eaOutput_;
};

TEST_F(USBSessionEndToEndTest, AnAppTradesBytesWithTheAccessorysVendorInterface) {
    const std::string appPath = signedEAApp(root_, kAppID);
    ASSERT_FALSE(appPath.empty());
    // The link's interface is a vendor interface of another protocol number,
    // though its string is the protocol's too.
    devreg::SimulatedUSBDevice::Description d;
    d.speed = devreg::kUSBDeviceSpeedHigh;
    d.strings = {{1, kProtocol}, {2, kProtocol}};
    d.interfaces = {vendorInterface(kLinkInterface, 0, 1), vendorInterface(kRoadInterface, 1, 2)};
    auto device = devreg::SimulatedUSBDevice::publish(d);
    ASSERT_TRUE(device);

    // The accessory on a USB port of the device, its link up.
    playedPort_.usbDeviceID = device->entryID();
    plugAccessory();
    authenticateThenIdentify(*declaration());

    eaOutput_ = root_.path() + "/roadapp.out";
    ChildProcess roadApp = ChildProcess::start(appPath, {eaOutput_, kProtocol});
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("session ").empty(); }, 20s)) << readFile(eaOutput_);
    EXPECT_TRUE(device->isOpen(kRoadInterface));
    EXPECT_FALSE(device->isOpen(kLinkInterface));
    EXPECT_EQ(device->alternateSetting(kRoadInterface), 1);

    const std::string greeting = "hello accessory 0";
    ASSERT_TRUE(device->waitForWritten(kRoadInterface, kOut, greeting.size(), 20s)) << readFile(eaOutput_);
    const Bytes written = device->takeWritten(kRoadInterface, kOut);
    EXPECT_EQ(std::string(written.begin(), written.end()), greeting);
    const std::string answer = "hello app";
    ASSERT_EQ(device->feed(kRoadInterface, kIn, Bytes(answer.begin(), answer.end())), devreg::kIOReturnSuccess);
    ASSERT_TRUE(waitUntil([&] { return !eaAppSaid("read ").empty(); }, 20s));
    EXPECT_EQ(eaAppSaid("read ").front(), answer);

    // The app dies: its session ends and the interface is let go.
    roadApp.signal(SIGKILL);
    roadApp.wait(10s);
    EXPECT_TRUE(waitUntil([&] { return !device->isOpen(kRoadInterface); }, 20s));
    EXPECT_EQ(device->alternateSetting(kRoadInterface), 0);
    quit();
}

}  // namespace
