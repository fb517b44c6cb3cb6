/*
 * Exercises the power log through its public functions, each test in a temporary root so that
 * exact counts hold. No test flushes, since registeredEvents does so itself.
 */
#include "platform/powerlog/powerlog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace powerlog = platform::powerlog;

TEST(PowerLogTest, EventsReadBackInOrderAndByName) {
    corvel::testing::TempRoot root;
    EXPECT_TRUE(powerlog::registeredEvents().empty());
    EXPECT_TRUE(powerlog::PLLogRegisteredEvent(28, "A", Value(Value::Dictionary{{"x", Value(int64_t{1})}})));
    EXPECT_TRUE(powerlog::PLLogRegisteredEvent(3, "B", Value::dictionary()));
    // Refused before it is queued, so the count below is two, not three.
    EXPECT_FALSE(powerlog::PLLogRegisteredEvent(28, "A", Value("not a dictionary")));
    auto all = powerlog::registeredEvents();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].eventClass, 28);
    EXPECT_EQ(all[0].payload, Value(Value::Dictionary{{"x", Value(int64_t{1})}}));
    EXPECT_EQ(all[1].name, "B");
    // Only the order of the numbers is checked, not their values.
    EXPECT_GT(all[1].number, all[0].number);
    EXPECT_EQ(powerlog::registeredEvents("B").size(), 1u);
}

TEST(PowerLogTest, WritersOnManyThreadsLoseNothing) {
    corvel::testing::TempRoot root;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10; ++i) powerlog::PLLogRegisteredEvent(28, "T", Value::dictionary());
        });
    // Joining first means all 4 x 10 events are queued before the read, whose flush then covers
    // the 40.
    for (auto &t : threads) t.join();
    EXPECT_EQ(powerlog::registeredEvents("T").size(), 40u);
}

}  // namespace
