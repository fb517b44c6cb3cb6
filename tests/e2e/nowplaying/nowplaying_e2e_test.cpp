// The now-playing messages at identification, across the real daemons:
// identification claims none of them yet, so an accessory declaring that it
// sends 0x5000 is refused by that ID, and the same accessory without them
// is taken.

#include <gtest/gtest.h>

#include "accessory/session/message.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

class NowPlayingEndToEndTest : public AccessoryEndToEndTest {
  protected:
    NowPlayingEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "NOWPLAYING-1") {}
};

TEST_F(NowPlayingEndToEndTest, DeclaringTheNowPlayingMessagesIsRefusedByID) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Car Stereo", messageIDs({0x5000, 0x5002, 0x5003}), messageIDs({0x5001})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0x50, 0x00, 0x50, 0x02, 0x50, 0x03}));
    EXPECT_EQ(paramBytes(*rejected, 7), (Bytes{0x50, 0x01}));

    send(*clientPortDeclaration("Car Stereo", {}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    quit();
}

}  // namespace
