// The power-efficient timer runs on the dispatch clock: it fires once after
// its interval, and never once cancelled.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/dispatch/clock.h"
#include "platform/shell/complication_service.h"
#include "tests/support/test_support.h"

namespace {

using platform::shell::WHLSPowerEfficientTimer;

TEST(PowerEfficientTimer, FiresOnceAfterItsIntervalUnlessCancelled) {
    auto clock = platform::dispatch::TestClock::install();
    auto queue = platform::dispatch::Queue::createSerial("test.timer");
    std::atomic<int> fired{0}, cancelledFired{0};
    auto timer = WHLSPowerEfficientTimer::create(60, 5, "com.ovrin.test.timer", queue, [&] { ++fired; });
    auto cancelled = WHLSPowerEfficientTimer::create(60, 0, "com.ovrin.test.cancelled", queue, [&] { ++cancelledFired; });
    EXPECT_FALSE(timer->fireDate());
    timer->schedule();
    cancelled->schedule();
    ASSERT_TRUE(timer->fireDate());
    EXPECT_EQ(*timer->fireDate(), platform::dispatch::currentDateSinceReferenceDate() + 60);
    queue->sync([&] { cancelled->cancel(); });
    clock->advance(std::chrono::seconds(59));
    queue->sync([] {});
    EXPECT_EQ(fired, 0);
    clock->advance(std::chrono::seconds(7));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return fired == 1; }));
    clock->advance(std::chrono::seconds(600));
    queue->sync([] {});
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
    EXPECT_EQ(timer->serviceIdentifier(), "com.ovrin.test.timer");
}

}  // namespace
