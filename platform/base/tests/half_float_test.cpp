#include "platform/base/half_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(HalfFloat, HalvesReadAsTheirValues) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        uint16_t half;
        float value;
    } cases[] = {
        {0x0000, 0.0f},          {0x3C00, 1.0f},          {0xC000, -2.0f},       {0x7BFF, 65504.0f},
        {0x0001, 5.9604645e-8f},  // the smallest subnormal
        {0x03FF, 6.0975552e-5f},  // the largest subnormal
        {0x0400, 6.1035156e-5f},  // the smallest normal
        {0x3555, 0.33325195f},   {0x7C00, inf},           {0xFC00, -inf},
    };
    for (const auto &c : cases) EXPECT_EQ(bitsOf(platform::halfToFloat(c.half)), bitsOf(c.value)) << std::hex << c.half;
    EXPECT_EQ(bitsOf(platform::halfToFloat(0x8000)), 0x80000000u);  // negative zero keeps its sign
    EXPECT_TRUE(std::isnan(platform::halfToFloat(0x7E00)));
    EXPECT_EQ(platform::floatToHalf(std::nanf("")), 0x7E00);
}

// Every half that is a number comes back from its float unchanged; a NaN
// stays a NaN of the same sign.
TEST(HalfFloat, EveryHalfGoesThereAndBack) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        const float f = platform::halfToFloat(uint16_t(h));
        const uint16_t back = platform::floatToHalf(f);
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) {
            EXPECT_TRUE(std::isnan(f)) << std::hex << h;
            EXPECT_EQ(back & 0xFC00, h & 0xFC00) << std::hex << h;
            EXPECT_NE(back & 0x3FF, 0) << std::hex << h;
        } else {
            ASSERT_EQ(back, h) << std::hex << h;
        }
    }
}

// Halfway between two halves goes to the even one, in the normal and the
// subnormal range alike; past the largest half is infinity, below half the
// smallest subnormal is zero.
TEST(HalfFloat, FloatsRoundToTheNearestEvenHalf) {
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {
        {1.0f + 1.0f / 2048, 0x3C00},       {1.0f + 3.0f / 2048, 0x3C02},   {1.0f + 1.5f / 2048, 0x3C01},
        {65519.0f, 0x7BFF},                 {65520.0f, 0x7C00},             {1e6f, 0x7C00},
        {-1e6f, 0xFC00},                    {1.5f * 5.9604645e-8f, 0x0002}, {2.5f * 5.9604645e-8f, 0x0002},
        {0.5f * 5.9604645e-8f, 0x0000},     {0.75f * 5.9604645e-8f, 0x0001}, {1e-10f, 0x0000},
        {-1e-10f, 0x8000},                  {1023.5f * 5.9604645e-8f, 0x0400},  // rounds up out of the subnormals
    };
    for (const auto &c : cases) EXPECT_EQ(platform::floatToHalf(c.in), c.out) << c.in;
}

}  // namespace
