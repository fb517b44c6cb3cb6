#include "platform/locale/locale.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::locale;

namespace {

bool has(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(LocaleTest, AvailableIdentifiersAndTheirComponents) {
    auto identifiers = availableLocaleIdentifiers();
    EXPECT_TRUE(has(identifiers, "en_GB"));
    EXPECT_TRUE(has(identifiers, "fr"));
    EXPECT_EQ(componentsFromLocaleIdentifier("sr_Latn_RS"),
              (Value::Dictionary{{kLocaleLanguageCode, Value("sr")},
                                 {kLocaleScriptCode, Value("Latn")},
                                 {kLocaleCountryCode, Value("RS")}}));
    // A bare language has no country.
    EXPECT_EQ(componentsFromLocaleIdentifier("fr"), (Value::Dictionary{{kLocaleLanguageCode, Value("fr")}}));
}

TEST(LocaleTest, CalendarsAndNumberingSystems) {
    EXPECT_TRUE(has(supportedCalendars(), kGregorianCalendar));
    EXPECT_TRUE(has(supportedCalendars(), "buddhist"));
    EXPECT_EQ(defaultCalendarForLocaleID("en_US"), std::string(kGregorianCalendar));
    EXPECT_EQ(defaultCalendarForLocaleID("th_TH"), std::string("buddhist"));
    EXPECT_EQ(numberingSystemsForLocaleID("en_US"), std::vector<std::string>{"latn"});
    auto arabic = numberingSystemsForLocaleID("ar_EG");
    ASSERT_GE(arabic.size(), 2u);
    EXPECT_EQ(arabic.front(), "arab");
    EXPECT_TRUE(has(arabic, "latn"));
}

TEST(LocaleTest, TheSystemLanguagesComeFromTheirListWhenThereIsOne) {
    corvel::testing::TempRoot root;
    EXPECT_TRUE(has(systemLanguages(), "en"));
    paths::makeDirectories(root.resolve("/System/Library/Locale"));
    ASSERT_TRUE(plist::writeFileAtomically(root.resolve(kSystemLanguagesPath),
                                           Value(Value::Array{Value("de"), Value(int64_t{3}), Value("en")}),
                                           plist::Format::Xml));
    EXPECT_EQ(systemLanguages(), (std::vector<std::string>{"de", "en"}));
}

}  // namespace
