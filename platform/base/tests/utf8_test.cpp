#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(UTF8, EachCodePointTakesTheBytesOfItsRange) {
    struct Case {
        uint32_t codePoint;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},          // the first of two bytes
        {0xE9, "\xC3\xA9"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},     // the first of three
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},  // the first of four
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case &c : cases) {
        std::string out = "x";  // what is there stays
        platform::appendUTF8(out, c.codePoint);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.codePoint;
    }
}

// Valid as withBadUTF8Replaced keeps a text whole, and not otherwise.
TEST(UTF8, TextIsValidOnlyWhenEverySequenceIs) {
    const struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xFF", false},
        {"5\xff" "5", false},
        {"\xC0\xAF", false},                // overlong
        {"\xE0\x80\xAF", false},           // overlong
        {"\xED\xA0\x80", false},           // a surrogate
        {"\xF4\x90\x80\x80", false},       // past U+10FFFF
        {"\xE2\x82", false},                // cut short
        {"\x80", false},                     // a continuation alone
    };
    for (const Case &c : cases) {
        EXPECT_EQ(platform::isValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
        EXPECT_EQ(platform::isValidUTF8(c.text), platform::withBadUTF8Replaced(c.text) == c.text);
    }
}

}  // namespace
