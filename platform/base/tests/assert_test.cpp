/*
 * Checks that a true condition lets the function carry on, and a false one ends the process with
 * its message.
 */
#include "platform/base/assert.h"

#include <gtest/gtest.h>

namespace {

int checkedHalf(int v) {
    PLATFORM_ASSERT(v % 2 == 0);
    return v / 2;
}

TEST(AssertDeathTest, PrintsFunctionFileLineAndExpression) {
    EXPECT_EQ(checkedHalf(4), 2);
    EXPECT_DEATH(checkedHalf(3), "assertion failed: checkedHalf \\(.*assert_test.cpp:[0-9]+\\): v % 2 == 0");
}

}  // namespace
