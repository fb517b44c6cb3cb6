#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct Thing {
    std::string name;
    std::string description() const { return "<Thing " + name + ">"; }
};

TEST(Format, ConversionsTable) {
    struct Case {
        std::string got, want;
    };
    int64_t big = -1234567890123LL;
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
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ObjectsPrintTheirDescription) {
    Thing t{"one"};
    auto shared = std::make_shared<Thing>(Thing{"two"});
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
    EXPECT_EQ(platform::format("%y%d", 5), "%y5");
    EXPECT_EQ(platform::format("%*d", 4, 9), "   9");
    std::string many(1000, 'x');
    EXPECT_EQ(platform::format("%s!", many).size(), 1001u);
}

}  // namespace
