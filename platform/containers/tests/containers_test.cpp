/*
 * Checks the container class table and the error path when no manager can be reached. Both tests
 * pass an error variable and compare the code left in it as well as the failed result.
 */
#include "platform/containers/containers.h"

#include <gtest/gtest.h>

namespace containers = platform::containers;

TEST(Containers, StandardSubdirectoriesPerClass) {
    // These classes are known but have no standard subdirectories: the result holds an empty list,
    // which differs from no result.
    for (uint64_t c : {1, 3, 5, 8}) {
        auto names = containers::standardSubdirectoryNames(c);
        ASSERT_TRUE(names) << c;
        EXPECT_TRUE(names->empty()) << c;
    }
    for (uint64_t c : {2, 4, 6, 7, 9, 10, 11, 12, 13}) {
        auto names = containers::standardSubdirectoryNames(c);
        ASSERT_TRUE(names) << c;
        EXPECT_FALSE(names->empty()) << c;
    }
    auto data = containers::standardSubdirectoryNames(containers::kClassAppData);
    EXPECT_EQ(data->front(), "Documents");
    // Just below and just above the accepted 1 to 13, and one value wider than 32 bits.
    for (uint64_t c : {uint64_t{0}, uint64_t{14}, uint64_t{1} << 40}) {
        // Reset on each pass, so a code left by the previous class cannot satisfy the check.
        uint64_t error = 0;
        EXPECT_FALSE(containers::standardSubdirectoryNames(c, &error)) << c;
        EXPECT_EQ(error, containers::kErrorInvalidArgument);
    }
}

TEST(Containers, NoManagerRunningIsNoService) {
    ::setenv("CORVEL_RUNTIME_DIR", "/nonexistent-runtime-for-containers-test", 1);
    uint64_t error = 0;
    EXPECT_FALSE(containers::createOrLookupContainerPathForCurrentUser(10, "com.ex", true, &error));
    EXPECT_EQ(error, containers::kErrorNoService);
    ::unsetenv("CORVEL_RUNTIME_DIR");
}
