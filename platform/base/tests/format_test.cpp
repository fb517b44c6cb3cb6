/*
 * Pins down what platform::format returns, mostly by comparing it with fixed strings and, for
 * integers, with what snprintf gives for the same value. The later tests cover arguments that
 * printf would leave undefined or could not take: reals under integer conversions, huge widths,
 * objects, and arguments that are missing or of the wrong type.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>

namespace {

// Stands for an object whose description() is what the conversions print.
struct Thing {
    std::string name;
    std::string description() const { return "<Thing " + name + ">"; }
};

// Each row is formatted while the array is built and compared in the loop below.
TEST(Format, ConversionsTable) {
    struct Case {
        std::string got, want;
    };
    int64_t big = -1234567890123LL;
    // This is 2^64 - 1; read as signed it would print as -1, so the %d row shows that the
    // argument's own type decides.
    uint64_t huge = 18446744073709551615ULL;
    Case cases[] = {
        {platform::format("plain"), "plain"},
        {platform::format("%d|%5d|%-4d|", 7, 42, 3), "7|   42|3   |"},
        {platform::format("%lld %llu", big, huge), "-1234567890123 18446744073709551615"},
        {platform::format("%d", huge), "18446744073709551615"},
        {platform::format("%x %X %08x", 255u, 255u, 0xbeefu), "ff FF 0000beef"},
        {platform::format("%u", static_cast<uint8_t>(200)), "200"},
        {platform::format("%.2f %g", 3.14159, 0.5f), "3.14 0.5"},
        {platform::format("%s-%s", "a", std::string("b")), "a-b"},
        {platform::format("%.3s|%5s", "abcdef", "x"), "abc|    x"},
        {platform::format("%c%c", 'o', 'k'), "ok"},
        {platform::format("100%%"), "100%"},
        {platform::format("%s:%s-%d", "file.cpp", "fn", 12), "file.cpp:fn-12"},
        {platform::format("%d", true), "1"},
        {platform::format("unit %{public}@ of %{private}s, %{public}ld", "kcal", "m", 3L), "unit kcal of m, 3"},
        {platform::format("%{unclosed", 1), "%{unclosed"},
    };
    // EXPECT_EQ goes on after a failure, so one run reports every row that differs.
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

// Conversions without flags, width or precision are written without the C
// library; with them, through it. Both print what printf prints.
TEST(Format, IntegersPrintAsPrintfDoesWithAndWithoutFlags) {
    // The reference result. snprintf trusts the directive for the argument's size, so callers pass
    // the "ll" forms here, while platform::format gets plain %d for the same value.
    auto printf = [](const char *directive, auto value) {
        char text[128];
        std::snprintf(text, sizeof text, directive, value);
        return std::string(text);
    };
    // Includes both sides of a change in digit count (9 and 10) and the minimum, whose negation
    // doesn't fit in a long long.
    const long long signedValues[] = {0, 1, -1, 9, 10, -10, 1234567, std::numeric_limits<long long>::max(),
                                      std::numeric_limits<long long>::min()};
    for (long long v : signedValues) {
        SCOPED_TRACE(v);
        EXPECT_EQ(platform::format("%d|%i|%ld", v, v, v), printf("%lld|", v) + printf("%lld|", v) + printf("%lld", v));
        EXPECT_EQ(platform::format("%5d|%-5d|%05d|%+d|%.3d", v, v, v, v, v),
                  printf("%5lld|", v) + printf("%-5lld|", v) + printf("%05lld|", v) + printf("%+lld|", v) +
                      printf("%.3lld", v));
        // Under %u, %x and %o a negative value is expected as its 64-bit two's complement: -1 in
        // %x is sixteen f's.
        const auto u = static_cast<unsigned long long>(v);
        EXPECT_EQ(platform::format("%u %x %X %o", v, v, v, v),
                  printf("%llu ", u) + printf("%llx ", u) + printf("%llX ", u) + printf("%llo", u));
    }
    // The two middle hexadecimal values sit on either side of the signed maximum, where %d must
    // still print an unsigned argument as positive.
    const unsigned long long unsignedValues[] = {0, 7, 0xdeadbeef, 0x7fffffffffffffffULL, 0x8000000000000000ULL,
                                                 std::numeric_limits<unsigned long long>::max()};
    for (unsigned long long v : unsignedValues) {
        SCOPED_TRACE(v);
        EXPECT_EQ(platform::format("%d %u %x %X %o", v, v, v, v, v),
                  printf("%llu ", v) + printf("%llu ", v) + printf("%llx ", v) + printf("%llX ", v) + printf("%llo", v));
        // Zero is the special case here: %#x gives it no prefix, and %.0u prints nothing at all.
        EXPECT_EQ(platform::format("%#x|%8x|%.0u", v, v, v), printf("%#llx|", v) + printf("%8llx|", v) + printf("%.0llu", v));
    }
    // Reals are cut toward zero, so -2.9 is -2 and not -3.
    EXPECT_EQ(platform::format("%d %d", 2.9, -2.9), "2 -2");
    // 'A' + 256 is 321, of which %c keeps the low byte, 65.
    EXPECT_EQ(platform::format("%c|%3c", 'A' + 256, 'b'), "A|  b");
    EXPECT_EQ(platform::format("%c", 0), std::string(1, '\0'));
    // The width -3 counts as none, so 5 gets no padding; zero with precision 0 prints nothing.
    EXPECT_EQ(platform::format("%*d|%-*d|%.*d", -3, 5, 3, 6, 0, 0), "5|6  |");
    // The view's length of 6 carries the format past its embedded zero byte.
    EXPECT_EQ(platform::format(std::string_view("a\0b %d", 6), 1), std::string("a\0b 1", 5));
}

// A real given to an integer conversion, or a width or precision given as
// an argument, is a caller's number: none of them is taken past its range.
TEST(Format, OutOfRangeArgumentsStayBounded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(platform::format("%d|%d|%d", nan, 1e300, -inf), "0|9223372036854775807|-9223372036854775808");
    EXPECT_EQ(platform::format("%5d|%d", nan, -1e19), "    0|-9223372036854775808");
    // Widths and precisions are held at 4096, and the extra 1 is the bar. In the %.*f case the 2
    // is for "1." before the decimals.
    EXPECT_EQ(platform::format("%*s|", 1 << 30, "x").size(), 4096u + 1);
    EXPECT_EQ(platform::format("%*d|", ~0ULL, 1).size(), 4096u + 1);
    EXPECT_EQ(platform::format("%.*f|", std::numeric_limits<int64_t>::max(), 1.0).size(), 2u + 4096 + 1);
    // This width can't be negated within int64_t; it counts as none too.
    EXPECT_EQ(platform::format("%*d|", std::numeric_limits<int64_t>::min(), 5), "5|");
}

TEST(Format, ObjectsPrintTheirDescription) {
    Thing t{"one"};
    auto shared = std::make_shared<Thing>(Thing{"two"});
    // An empty shared_ptr and a null plain pointer both print as "(null)".
    std::shared_ptr<Thing> none;
    const Thing *nullPtr = nullptr;
    EXPECT_EQ(platform::format("%@ %@ %@ %@", t, &t, shared, none), "<Thing one> <Thing one> <Thing two> (null)");
    EXPECT_EQ(platform::format("%@", nullPtr), "(null)");
    EXPECT_EQ(platform::format("%@ and %s", "text", t), "text and <Thing one>");
}

TEST(Format, MismatchedOrMissingArgumentsNeverReadGarbage) {
    EXPECT_EQ(platform::format("%d", "str"), "(bad arg)");
    EXPECT_EQ(platform::format("%s %d"), "(missing) (missing)");
    EXPECT_EQ(platform::format("%d %d", 1), "1 (missing)");
    EXPECT_EQ(platform::format("end %"), "end %");
    // An unknown conversion is copied as text and uses up no argument, so 5 is left for %d.
    EXPECT_EQ(platform::format("%y%d", 5), "%y5");
    EXPECT_EQ(platform::format("%*d", 4, 9), "   9");
    // A result longer than a small fixed buffer must come back whole: 1000 characters and the
    // exclamation mark.
    std::string many(1000, 'x');
    EXPECT_EQ(platform::format("%s!", many).size(), 1001u);
}

}  // namespace
