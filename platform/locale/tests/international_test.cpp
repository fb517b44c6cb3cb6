/*
 * Checks the identifier, region, naming and collation helpers against known locale facts, then the
 * stored language and locale preferences. The plain lookups run directly on the locale data, while
 * the tests that read or write system files and preferences first create a temporary root. The
 * preferences test is one sequence in which each change builds on what the one before it stored.
 */
#include "platform/locale/international.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/locale/locale.h"
#include "platform/locale/locale_preferences.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::locale;

namespace {

// Hyphen and underscore forms are both accepted, and a region given in small letters comes out in
// capitals. "Submit Radix" is no identifier: its base is merely lowercased, and adding a region
// returns it unchanged.
TEST(InternationalTest, IdentifiersTheirBasesParentsAndRegions) {
    struct Case {
        const char *identifier, *base, *withRegionGB;
    } cases[] = {
        {"de-CH", "de", "de-GB"}, {"zh-Hans-CN", "zh-Hans", "zh-Hans-GB"}, {"pt_BR", "pt", "pt-GB"},
        {"en", "en", "en-GB"},    {"Submit Radix", "submit radix", "Submit Radix"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(baseLanguageIdentifier(c.identifier), c.base) << c.identifier;
        EXPECT_EQ(languageIdentifierFromLanguageAndRegion(c.identifier, "gb"), c.withRegionGB) << c.identifier;
    }
    EXPECT_EQ(languageIdentifierFromLanguageAndRegion("en", ""), "en");
    EXPECT_EQ(parentLocaleIdentifier("fr-CH"), std::string("fr"));
    EXPECT_EQ(parentLocaleIdentifier("fr"), std::nullopt);
    EXPECT_EQ(parentLocaleIdentifier("not an id"), std::nullopt);
}

TEST(InternationalTest, ARegionPrefersItsOfficialLanguagesFirst) {
    auto ch = preferredLanguagesForRegion("CH");
    // The position of a language in the list, or the list's size when it is absent, so a missing
    // language compares as later than those present.
    auto at = [&](const char *l) { return std::find(ch.begin(), ch.end(), l) - ch.begin(); };
    ASSERT_FALSE(ch.empty());
    EXPECT_EQ(ch.front(), "de");
    EXPECT_LT(at("fr"), at("it"));
    EXPECT_LT(at("it"), at("en"));  // English is spoken there, but not official
    EXPECT_EQ(preferredLanguagesForRegion("FR").front(), "fr");
    EXPECT_TRUE(preferredLanguagesForRegion("ZZ").empty());
    // Text that is no region code gives an empty list, just as the unknown region "ZZ" does.
    EXPECT_TRUE(preferredLanguagesForRegion("../x").empty());
}

TEST(InternationalTest, NamesOfLanguagesAndRegions) {
    EXPECT_EQ(displayNameForLanguage("fr"), "français");
    EXPECT_EQ(displayNameForLanguage("zh-Hans"), "中文（简体）");
    EXPECT_EQ(displayNameForLanguage("de", "en"), "German");
    EXPECT_EQ(displayNameForRegion("CH", "fr", kCapitalizationListItem), "Suisse");
    EXPECT_EQ(displayNameForRegion("ch", "de"), "Schweiz");
    EXPECT_EQ(displayNameForRegion("Q9", "en"), "");
    EXPECT_TRUE(isRightToLeftLanguage("ar"));
    EXPECT_FALSE(isRightToLeftLanguage("fr-CH"));
    auto codes = isoCountryCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), "LI"), codes.end());
}

TEST(InternationalTest, NamesCompareNumericallyInTheirLocale) {
    NameComparator numeric("en", true), plain("en", false);
    // Numeric order compares the values 9 and 10; plain order compares the digits "9" and "1",
    // which puts "Zone 10" first.
    EXPECT_LT(numeric.compare("Zone 9", "Zone 10"), 0);
    EXPECT_GT(plain.compare("Zone 9", "Zone 10"), 0);
    NameComparator swedish("sv", true);
    // Swedish has Ö as a letter of its own after Z, while German sorts it with O, so the same pair
    // changes order with the locale.
    EXPECT_GT(swedish.compare("Ö", "Z"), 0);
    EXPECT_LT(NameComparator("de", true).compare("Ö", "Z"), 0);
}

TEST(InternationalTest, BaseSystemLanguagesKeepTheSystemOrder) {
    corvel::testing::TempRoot root;
    paths::makeDirectories(root.resolve("/System/Library/Locale"));
    ASSERT_TRUE(plist::writeFileAtomically(
        root.resolve(kSystemLanguagesPath),
        Value(Value::Array{Value("de-CH"), Value("fr"), Value("de"), Value("zh-Hans"), Value("fr-CA")}), plist::Format::Xml));
    // "de-CH" reduces to "de" and takes the first place, so the later "de" adds nothing, and
    // "fr-CA" likewise falls to the earlier "fr". "zh-Hans" keeps its script.
    EXPECT_EQ(baseSystemLanguages(), (std::vector<std::string>{"de", "fr", "zh-Hans"}));
}

TEST(LocalePreferencesTest, LanguageThenRegionChangesWriteTheLocale) {
    corvel::testing::TempRoot root;
    setLocaleAfterLanguageChange("fr-CH");
    EXPECT_EQ(deviceLanguageIdentifier(), "fr-CH");
    // The identifier names its own region, so the locale takes CH from it and not from the
    // environment.
    EXPECT_EQ(localePreference(), "fr_CH");
    setLocaleAfterLanguageChange("de");
    // "de" goes to the front, and "fr-CH" moves down whole, with its region.
    EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"de", "fr-CH"}));
    EXPECT_EQ(localePreference(), "de_CH");  // the region stays
    setLocaleAfterRegionChange("at");
    EXPECT_EQ(prefs::copyValue(kGlobalPreferencesDomain, kLocaleKey), Value("de_AT"));
    ASSERT_TRUE(setKeyboardPreference(kKeyboardLocaleEntry, Value("de_AT")));
    EXPECT_EQ(keyboardPreference(kKeyboardLocaleEntry), Value("de_AT"));
}

}  // namespace
