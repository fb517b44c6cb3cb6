// accycarrierd and accylinkd as real processes, talking to each other. A
// client-port app (transport_client_app) registers a port with accycarrierd
// and carries an accessory's bytes; the accessory is the link library's own
// accessory-side peer, run here.

#include <gtest/gtest.h>

#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

class MainRoadEndToEndTest : public AccessoryEndToEndTest {
  protected:
    MainRoadEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "ROAD-1") {}
};

TEST_F(MainRoadEndToEndTest, AClientPortBringsUpTheLinkThroughBothDaemonsAndTakesItDown) {
    // SYN up through both daemons, the SYN-ACK back down to the port, the
    // accessory's ACK: the link is up and its control session made. The
    // SYN is not sent again however slow the round trip.
    auto config = accessoryLinkConfig();
    config.retransmitTimeout = 30000;
    plugAccessory(config);
    EXPECT_EQ(onAccessory([](LinkPeer &a) { return a.synAcks; }), 1);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("i=0 id=1 type=0 ver=1"); }));
    EXPECT_FALSE(link_.logged("transportLeft:"));

    // The port leaves: accycarrierd says so and accylinkd drops the port.
    app("unregister ROAD-1");
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = "); }));
    EXPECT_TRUE(waitUntil([&] {
        return link_.logged("Acp2Port-ClientPort link disconnected") && link_.logged("_connectionShutdown:");
    }));
    quit();
}

}  // namespace
