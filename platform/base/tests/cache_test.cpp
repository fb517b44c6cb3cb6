// The cost-limited cache: eviction by cost and count, least recently used
// first, and entries dearer than the whole limit never kept.

#include "platform/base/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Cache, EvictsTheLeastRecentlyUsedUntilWithinItsCost) {
    Cache<std::string, int> cache;
    cache.setTotalCostLimit(10);
    cache.setObjectForKeyCost(1, "a", 4);
    cache.setObjectForKeyCost(2, "b", 4);
    EXPECT_EQ(cache.objectForKey("a"), 1);  // "b" is now the older
    cache.setObjectForKeyCost(3, "c", 4);
    EXPECT_FALSE(cache.objectForKey("b"));
    EXPECT_EQ(cache.objectForKey("a"), 1);
    EXPECT_EQ(cache.objectForKey("c"), 3);
    EXPECT_EQ(cache.totalCost(), 8u);

    // Replacing an entry costs only its new cost; one dearer than the limit is dropped.
    cache.setObjectForKeyCost(4, "a", 2);
    EXPECT_EQ(cache.totalCost(), 6u);
    cache.setObjectForKeyCost(5, "big", 11);
    EXPECT_FALSE(cache.objectForKey("big"));
    EXPECT_EQ(cache.count(), 2u);

    cache.setTotalCostLimit(3);
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.objectForKey("a"), 4);
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0u);
}

TEST(Cache, WithoutLimitsKeepsEverythingAndACountLimitBounds) {
    Cache<int, std::string> cache;
    for (int i = 0; i < 100; ++i) cache.setObjectForKey(std::to_string(i), i);
    EXPECT_EQ(cache.count(), 100u);
    cache.setCountLimit(10);
    EXPECT_EQ(cache.count(), 10u);
    EXPECT_TRUE(cache.objectForKey(99));
    EXPECT_FALSE(cache.objectForKey(89));
    cache.removeObjectForKey(99);
    EXPECT_FALSE(cache.objectForKey(99));
}

}  // namespace
}  // namespace platform
