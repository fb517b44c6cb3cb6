#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "software/assets/delayed_serial_queue.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::dispatch::Queue;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

struct Gate {
    std::shared_ptr<Queue> target = Queue::createSerial("test.target");
    std::shared_ptr<Queue> gated = Queue::createSerial("test.gated", target);
    std::shared_ptr<ASDelayedSerialQueue> delayed = std::make_shared<ASDelayedSerialQueue>(gated);
    std::shared_ptr<Queue> work = Queue::createSerial("test.work");
};

TEST(DelayedSerialQueueTest, TheGateOpensAfterTheLastResume) {
    Gate g;
    std::atomic<int> ran{0};
    g.delayed->suspend();
    g.gated->async([&] { ++ran; });
    g.delayed->suspend();  // a second request: nothing more
    g.delayed->resumeAfterDelay(std::chrono::hours(1));
    g.delayed->resumeAfterDelay(20ms);  // the later call wins
    EXPECT_TRUE(g.delayed->isClosed());
    EXPECT_TRUE(waitUntil([&] { return ran == 1; }));
    EXPECT_TRUE(waitUntil([&] { return !g.delayed->isClosed(); }));
}

TEST(DelayedSerialQueueTest, AResumeWithoutSuspendChangesNothing) {
    Gate g;
    g.delayed->resumeAfterDelay(1ms);
    EXPECT_FALSE(g.delayed->isClosed());
    std::atomic<bool> ran{false};
    g.gated->async([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(DelayedSerialQueueTest, ADrainOpensAtOnceAndRunsAfterWhatWasQueued) {
    Gate g;
    std::vector<int> order;
    std::mutex m;
    auto note = [&](int n) {
        std::lock_guard lock(m);
        order.push_back(n);
    };
    platform::dispatch::Semaphore hold(0);
    g.delayed->suspend();
    g.delayed->resumeAfterDelay(std::chrono::hours(1));
    g.gated->async([&] { note(1); });
    g.target->async([&] { hold.wait(); });  // keeps the drain from reaching the front
    g.delayed->drainAndExecuteOnQueueBlock(g.work, [&] { note(2); });
    EXPECT_TRUE(g.delayed->isDraining());
    g.delayed->suspend();  // during the drain: the gate stays open
    EXPECT_FALSE(g.delayed->isClosed());
    hold.signal();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(waitUntil([&] { return !g.delayed->isDraining(); }));
    EXPECT_FALSE(g.delayed->isClosed());
}

}  // namespace
}  // namespace software
