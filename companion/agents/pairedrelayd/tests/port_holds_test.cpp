/*
 * Checks that port holds are counted per port and per priority, and that the number of open
 * transactions follows the holds up and back down.
 */
#include <gtest/gtest.h>

#include "companion/agents/pairedrelayd/cpx_rly_relay.h"
#include "platform/ipc/lifecycle.h"

namespace companion {
namespace {

TEST(CPXPortHoldsTest, CountsRiseAndFallPerPortAndPriorityAndEachHoldKeepsATransaction) {
    // Its own queue serves the synchronous holds, so the test does not need a running main queue.
    auto relay = std::make_shared<CPXRLYRelayQuib>(platform::dispatch::Queue::createSerial("test.holds"));
    const int64_t transactions = platform::ipc::openTransactionCount();
    EXPECT_EQ(relay->acquirePort(8080), 1);
    EXPECT_EQ(relay->acquirePort(8080), 2);
    EXPECT_EQ(relay->acquirePort(22), 1);
    // Transactions follow holds, not ports: two on 8080 and one on 22 make three.
    EXPECT_EQ(platform::ipc::openTransactionCount(), transactions + 3);
    EXPECT_EQ(relay->holdCount(8080, true), 0);  // the wrist holds normal priority only

    EXPECT_EQ(relay->releasePort(8080), 1);
    EXPECT_EQ(relay->holdCount(8080, false), 1);
    EXPECT_EQ(relay->releasePort(8080), 0);
    EXPECT_EQ(relay->holdCount(8080, false), 0);
    EXPECT_EQ(relay->holdCount(22, false), 1);
    EXPECT_EQ(relay->releasePort(22), 0);
    EXPECT_EQ(platform::ipc::openTransactionCount(), transactions);

    // Uses the counting methods directly, so no transaction is opened or ended here.
    EXPECT_EQ(relay->acquirePortIsLowPriority(9, true), 1);
    EXPECT_EQ(relay->holdCount(9, false), 0);
    EXPECT_EQ(relay->releasePortIsLowPriority(9, true), 0);
}

}  // namespace
}  // namespace companion
