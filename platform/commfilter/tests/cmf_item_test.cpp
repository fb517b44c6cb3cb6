#include "platform/commfilter/cmf_item.h"

#include <gtest/gtest.h>

namespace platform::commfilter {
namespace {

Value item(const char *kind, const char *value) { return CMFItem(kind, value).dictionaryRepresentation(); }

TEST(CMFItemTest, ItemsComeFromDictionariesAndGoBackUnchanged) {
    auto a = CMFItem::createWithDictionary(item(kCMFItemKindPhoneNumber, "+1 (408) 555-0100"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dictionaryRepresentation(), item(kCMFItemKindPhoneNumber, "+1 (408) 555-0100"));
    Value noValue = Value::dictionary();
    noValue.set(kCMFItemKindKey, kCMFItemKindEmail);
    for (const Value &bad : {Value(), Value("x"), noValue, item("fax", "1"), item(kCMFItemKindEmail, "")})
        EXPECT_FALSE(CMFItem::createWithDictionary(bad)) << bad.description();
}

TEST(CMFItemTest, MatchingIgnoresFormattingOfNumbersAndCaseOfAddresses) {
    struct Case {
        CMFItem a, b;
        bool match;
    };
    const Case cases[] = {
        {{kCMFItemKindPhoneNumber, "+1 (408) 555-0100"}, {kCMFItemKindPhoneNumber, "+14085550100"}, true},
        {{kCMFItemKindPhoneNumber, "408-555-0100"}, {kCMFItemKindPhoneNumber, "+14085550100"}, false},
        {{kCMFItemKindEmail, "Someone@Example.com"}, {kCMFItemKindEmail, "someone@example.com"}, true},
        {{kCMFItemKindUnformatted, "Name"}, {kCMFItemKindUnformatted, "name"}, false},
        {{kCMFItemKindEmail, "a@b"}, {kCMFItemKindUnformatted, "a@b"}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.a.matches(c.b), c.match) << c.a.description() << c.b.description();
}

}  // namespace
}  // namespace platform::commfilter
