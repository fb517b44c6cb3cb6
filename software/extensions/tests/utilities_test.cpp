#include <gtest/gtest.h>

#include "software/extensions/ex_error.h"
#include "software/extensions/ex_utilities.h"

namespace software {
namespace {

using platform::Value;

TEST(ExtensionsUtilitiesTest, VersionsCompareDigitRunsByValue) {
    struct Case {
        const char *a, *b;
        int order;
    } cases[] = {
        {"1.9", "1.10", -1},  {"1.10", "1.9", 1},   {"10.0", "2.0", 1},   {"1.2", "1.2.1", -1},
        {"1.2", "1.2", 0},    {"2.10", "2.9", 1},   {"a", "B", 1},        {"1.0a", "1.0b", -1},
        {"", "1", -1},        {"007", "7", 0},      {"99999999999999999999999", "100000000000000000000000", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(compareVersionString(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(ExtensionsUtilitiesTest, MappingDropsNoneAndChangingCopies) {
    Value::Array in{Value(1), Value(2), Value(3)};
    auto out = arrayWithValuesInBlock(in, [](const Value &v) -> std::optional<Value> {
        if (v.intValue() == 2) return std::nullopt;
        return Value(v.intValue() * 10);
    });
    EXPECT_EQ(Value(out), Value(Value::Array{Value(10), Value(30)}));
    Value::Dictionary d{{"a", Value(1)}};
    auto changed = dictionaryChangingTo(d, "b", Value(2));
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(d.size(), 1u);
}

TEST(ExtensionsUtilitiesTest, ErrorsHaveTheDomainAndAnOptionalMessage) {
    auto plain = EXMakeError(12);
    EXPECT_EQ(plain.domain(), "AddonIndex");
    EXPECT_EQ(plain.code(), 12);
    EXPECT_TRUE(plain.userInfo().empty());
    auto formatted = EXMakeErrorWithFormat(6, "bad %@", std::string("x"));
    EXPECT_EQ(formatted.localizedDescription(), "bad x");
}

}  // namespace
}  // namespace software
