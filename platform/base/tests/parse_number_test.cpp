#include "platform/base/parse_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(ParseNumber, IntegersAreTheWholeWordInTheirRange) {
    struct Case {
        std::string word;
        int64_t min, max;
        std::optional<int64_t> want;
    } cases[] = {
        {"0", kMin64, kMax64, 0},
        {"42", kMin64, kMax64, 42},
        {"+42", kMin64, kMax64, 42},
        {"-42", kMin64, kMax64, -42},
        {"007", kMin64, kMax64, 7},
        {"9223372036854775807", kMin64, kMax64, kMax64},
        {"-9223372036854775808", kMin64, kMax64, kMin64},
        {"9223372036854775808", kMin64, kMax64, std::nullopt},  // one past: not the end of the range
        {"-9223372036854775809", kMin64, kMax64, std::nullopt},
        {"5", 0, 5, 5},
        {"6", 0, 5, std::nullopt},
        {"-1", 0, 5, std::nullopt},
        {"", kMin64, kMax64, std::nullopt},
        {"-", kMin64, kMax64, std::nullopt},
        {"+", kMin64, kMax64, std::nullopt},
        {"+-1", kMin64, kMax64, std::nullopt},
        {"--1", kMin64, kMax64, std::nullopt},
        {"abc", kMin64, kMax64, std::nullopt},
        {"5s", kMin64, kMax64, std::nullopt},
        {" 5", kMin64, kMax64, std::nullopt},
        {"5 ", kMin64, kMax64, std::nullopt},
        {"5.0", kMin64, kMax64, std::nullopt},
        {"1e3", kMin64, kMax64, std::nullopt},
        {"0x10", kMin64, kMax64, std::nullopt},
        {std::string("5\0" "1", 3), kMin64, kMax64, std::nullopt},  // a NUL inside is no end
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::parseInteger(c.word, c.min, c.max), c.want) << "'" << c.word << "' in [" << c.min << ", " << c.max << "]";
        if (c.min == kMin64 && c.max == kMax64) {
            EXPECT_EQ(platform::parseInteger(c.word), c.want) << c.word;
        }
    }
}

TEST(ParseNumber, UnsignedNumbersRefuseEveryMinusSign) {
    struct Case {
        std::string word;
        uint64_t min, max;
        std::optional<uint64_t> want, prefixed;  // decimal, and with C's prefixes
    } cases[] = {
        {"0", 0, kMaxU64, 0, 0},
        {"255", 0, kMaxU64, 255, 255},
        {"+255", 0, kMaxU64, 255, 255},
        {"18446744073709551615", 0, kMaxU64, kMaxU64, kMaxU64},
        {"18446744073709551616", 0, kMaxU64, std::nullopt, std::nullopt},
        {"-1", 0, kMaxU64, std::nullopt, std::nullopt},  // not the largest number
        {"-0", 0, kMaxU64, std::nullopt, std::nullopt},
        {"-18446744073709551615", 0, kMaxU64, std::nullopt, std::nullopt},  // not 1
        {"+-1", 0, kMaxU64, std::nullopt, std::nullopt},
        {"256", 0, 255, std::nullopt, std::nullopt},
        {"0", 1, 255, std::nullopt, std::nullopt},
        {"", 0, kMaxU64, std::nullopt, std::nullopt},
        {" 1", 0, kMaxU64, std::nullopt, std::nullopt},
        {"1 ", 0, kMaxU64, std::nullopt, std::nullopt},
        {"abc", 0, kMaxU64, std::nullopt, std::nullopt},
        {"12abc", 0, kMaxU64, std::nullopt, std::nullopt},
        {"0x1F", 0, kMaxU64, std::nullopt, 0x1F},
        {"0X1f", 0, kMaxU64, std::nullopt, 0x1F},
        {"+0x10", 0, kMaxU64, std::nullopt, 0x10},
        {"0xFFFF", 0, 0xFFFF, std::nullopt, 0xFFFF},
        {"0x10000", 0, 0xFFFF, std::nullopt, std::nullopt},
        {"0xFFFFFFFFFFFFFFFF", 0, kMaxU64, std::nullopt, kMaxU64},
        {"0x10000000000000000", 0, kMaxU64, std::nullopt, std::nullopt},
        {"010", 0, kMaxU64, 10, 8},  // octal only where C's prefixes are taken
        {"00", 0, kMaxU64, 0, 0},
        {"08", 0, kMaxU64, 8, std::nullopt},
        {"0x", 0, kMaxU64, std::nullopt, std::nullopt},
        {"0x-1", 0, kMaxU64, std::nullopt, std::nullopt},
        {"0x+1", 0, kMaxU64, std::nullopt, std::nullopt},
        {"0-1", 0, kMaxU64, std::nullopt, std::nullopt},
        {"0xg", 0, kMaxU64, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::parseUnsigned(c.word, c.min, c.max), c.want) << "'" << c.word << "' up to " << c.max;
        EXPECT_EQ(platform::parseUnsignedPrefixed(c.word, c.min, c.max), c.prefixed) << "'" << c.word << "' up to " << c.max;
        if (c.min == 0 && c.max == kMaxU64) {
            EXPECT_EQ(platform::parseUnsigned(c.word), c.want) << c.word;
            EXPECT_EQ(platform::parseUnsignedPrefixed(c.word), c.prefixed) << c.word;
        }
    }
}

TEST(ParseNumber, RealsAreFiniteAndTheWholeWord) {
    constexpr double kLow = -std::numeric_limits<double>::max(), kHigh = std::numeric_limits<double>::max();
    struct Case {
        std::string word;
        double min, max;
        std::optional<double> want;
    } cases[] = {
        {"0", kLow, kHigh, 0.0},
        {"1.5", kLow, kHigh, 1.5},
        {"+1.5", kLow, kHigh, 1.5},
        {"-1.5", kLow, kHigh, -1.5},
        {".5", kLow, kHigh, 0.5},
        {"5.", kLow, kHigh, 5.0},
        {"1e3", kLow, kHigh, 1000.0},
        {"2.5E-1", kLow, kHigh, 0.25},
        {"12", kLow, kHigh, 12.0},
        {"1", 0, 1, 1.0},
        {"1.0001", 0, 1, std::nullopt},
        {"-0.5", 0, 1, std::nullopt},
        {"nan", kLow, kHigh, std::nullopt},
        {"NAN", kLow, kHigh, std::nullopt},
        {"-nan", kLow, kHigh, std::nullopt},
        {"inf", kLow, kHigh, std::nullopt},
        {"-inf", kLow, kHigh, std::nullopt},
        {"infinity", kLow, kHigh, std::nullopt},
        {"1e309", kLow, kHigh, std::nullopt},    // past a double: not infinity
        {"-1e309", kLow, kHigh, std::nullopt},
        {"1e-400", kLow, kHigh, std::nullopt},   // too small to hold: not 0
        {"", kLow, kHigh, std::nullopt},
        {"+", kLow, kHigh, std::nullopt},
        {"+-1", kLow, kHigh, std::nullopt},
        {"abc", kLow, kHigh, std::nullopt},
        {"5s", kLow, kHigh, std::nullopt},
        {" 5", kLow, kHigh, std::nullopt},
        {"5 ", kLow, kHigh, std::nullopt},
        {"1,5", kLow, kHigh, std::nullopt},
        {"1e", kLow, kHigh, std::nullopt},
        {".", kLow, kHigh, std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::parseReal(c.word, c.min, c.max), c.want) << "'" << c.word << "' in [" << c.min << ", " << c.max << "]";
        if (c.min == kLow && c.max == kHigh) {
            EXPECT_EQ(platform::parseReal(c.word), c.want) << c.word;
        }
    }
}

}  // namespace
