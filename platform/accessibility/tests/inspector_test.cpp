#include <gtest/gtest.h>
TEST(Inspector, Placeholder) {}
