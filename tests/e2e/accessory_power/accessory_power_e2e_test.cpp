// accylinkd's system power across the real daemons: corvel-devregd runs the
// system's sleep and wake, accycarrierd and accylinkd run as processes, and
// the test drives the registry as its control tool does.

#include <gtest/gtest.h>

#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
namespace devreg = platform::devreg;

class AccessoryPowerEndToEndTest : public AccessoryEndToEndTest {
  protected:
    AccessoryPowerEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "POWER-1") { withRegistry_ = true; }
};

TEST_F(AccessoryPowerEndToEndTest, TheSystemsSleepIsAcknowledgedAtOnceAndWakeFollows) {
    const pid_t linkd = link_.process.pid();
    // accylinkd registers for the power messages as it starts: until then a
    // sleep goes by without it.
    Value reply = sleepAcknowledgedBy(linkd);
    ASSERT_TRUE(replyHolds(reply, "acknowledged", linkd));
    EXPECT_EQ(reply.get("status")->intValue(-1), devreg::kIOReturnSuccess);
    EXPECT_FALSE(replyHolds(reply, "timedOut", linkd));
    EXPECT_EQ(devreg::control::requestWake().get("status")->intValue(-1), devreg::kIOReturnSuccess);
    // Asleep and awake again, it still answers.
    reply = devreg::control::requestSleep(false, 20.0);
    EXPECT_TRUE(replyHolds(reply, "acknowledged", linkd));
    devreg::control::requestWake();
    quit();
}

}  // namespace
