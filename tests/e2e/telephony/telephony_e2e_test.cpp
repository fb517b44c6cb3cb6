// The telephony messages at identification, across the real daemons:
// accycarrierd and accylinkd run as processes, a client-port app
// (transport_client_app) carries the bytes, and this test is the accessory
// behind the app. Identification claims no telephony message yet, so an
// accessory declaring them is refused by ID, and one declaring none is taken.

#include <gtest/gtest.h>

#include <algorithm>

#include "accessory/session/message.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

class TelephonyEndToEndTest : public AccessoryEndToEndTest {
  protected:
    TelephonyEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "TELEPHONY-1") {}
};

TEST_F(TelephonyEndToEndTest, DeclaringTelephonyMessagesIsRefusedByIDAndDeclaringNoneIsAccepted) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Car Display", messageIDs({0x4154, 0x4170})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0x41, 0x54, 0x41, 0x70}));
    EXPECT_TRUE(waitUntil([&] {
        return link_.logged(
            "iapreject:  Param: MessagesSentByAccessory [msgID: 0x4154 Reason: Unsupported] [msgID: 0x4170 Reason: "
            "Unsupported]");
    }));

    // Without them the same accessory is taken, and authenticates.
    send(*clientPortDeclaration("Car Display", {}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0xAA05));
    const auto sent = deviceIDs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x4171), 0);
    quit();
}

}  // namespace
