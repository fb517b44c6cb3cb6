/*
 * Checks the locale lookups, the formatting of dates and numbers, and the reading of the current
 * locale from the environment. Dates are given as seconds since 2001-01-01 UTC, so the tests with
 * later dates subtract the distance from the Unix epoch. The system language test writes its list
 * under a temporary root, and the environment test changes process-wide variables, which it puts
 * back at its end.
 */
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
    // The parts are told apart by their form, and the absent variant must leave no key, since the
    // whole dictionaries are compared.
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
    // The default system is already the Latin digits here, so "latn" must appear once and not be
    // added again.
    EXPECT_EQ(numberingSystemsForLocaleID("en_US"), std::vector<std::string>{"latn"});
    auto arabic = numberingSystemsForLocaleID("ar_EG");
    ASSERT_GE(arabic.size(), 2u);
    EXPECT_EQ(arabic.front(), "arab");
    EXPECT_TRUE(has(arabic, "latn"));
}

TEST(LocaleTest, TheSystemLanguagesComeFromTheirListWhenThereIsOne) {
    corvel::testing::TempRoot root;
    // Asked before the list is written, so this answer comes from the built-in languages.
    EXPECT_TRUE(has(systemLanguages(), "en"));
    paths::makeDirectories(root.resolve("/System/Library/Locale"));
    ASSERT_TRUE(plist::writeFileAtomically(root.resolve(kSystemLanguagesPath),
                                           Value(Value::Array{Value("de"), Value(int64_t{3}), Value("en")}),
                                           plist::Format::Xml));
    // The number in the list is skipped, and the strings around it keep their order.
    EXPECT_EQ(systemLanguages(), (std::vector<std::string>{"de", "en"}));
}

// Date 0 is midnight UTC. Kolkata is 5 hours 30 minutes ahead, so its minutes and seconds read
// 30:00; 125 seconds are 2 minutes and 5 seconds, written 02:05 with both fields padded.
TEST(LocaleFormatTest, DatesFromTemplatesAndDecimalsUseTheLocalesDigits) {
    struct Case {
        double date;
        const char *tmpl, *locale, *zone, *text;
    } cases[] = {
        {0, "mmss", "en_US", "", "00:00"},
        {0, "mmss", "en_US", "Asia/Kolkata", "30:00"},
        {125, "mmss", "en_US", "UTC", "02:05"},
        {0, "mmss", "ar_EG", "UTC", "\u0660\u0660:\u0660\u0660"},
    };
    for (const Case &c : cases) EXPECT_EQ(formatDateFromTemplate(c.date, c.tmpl, c.locale, c.zone), c.text) << c.locale;
    EXPECT_EQ(formatDecimal(30, "en_US"), "30");
    EXPECT_EQ(formatDecimal(30, "ar_EG"), "\u0663\u0660");
    EXPECT_EQ(formatDecimal(1234, "de_DE"), "1.234");
}

// The zone's rules are the system's: Mexico City has kept standard time
// all year since 2022, and an older copy of the zones has it saving.
TEST(LocaleFormatTest, DatesShowInTheZoneAsTheSystemDatabaseHasIt) {
    const double july2027 = 1814529600.0 - 978307200.0;  // 2027-07-02 12:00 UTC
    // Mexico City is six hours behind UTC in standard time, giving 06:00; zone data that still had
    // daylight saving would give 07:00. Paris, below, is on summer time, two hours ahead.
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm", "en_US", "America/Mexico_City"), "06:00");
    EXPECT_EQ(formatDateFromTemplate(july2027, "Hmm", "en_US", "America/Mexico_City"), "06:00");
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm", "en_US", "Europe/Paris"), "14:00");
    // Asked again, from the kept format, and in another zone.
    EXPECT_EQ(formatDateWithPattern(july2027 + 60, "HH:mm", "en_US", "America/Mexico_City"), "06:01");
    // An empty zone and an unknown one both show the time in UTC.
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm", "en_US", ""), "12:00");
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm", "en_US", "Nowhere/City"), "12:00");
}

// A zone that keeps its standard time all year is named by it: Namibia
// ended its winter time in 2017.
TEST(LocaleFormatTest, ZoneNamesFollowTheZonesStandardTime) {
    const double july2027 = 1815652800.0 - 978307200.0;  // 2027-07-15 12:00 UTC
    // Windhoek stays two hours ahead of UTC, hence 14:00 and the plain zone name. Dublin is one
    // hour ahead in July, and Irish Standard Time is the name of its summer time.
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm zzzz", "en_US", "Africa/Windhoek"), "14:00 Central Africa Time");
    EXPECT_EQ(formatDateWithPattern(july2027, "HH:mm zzzz", "en_US", "Europe/Dublin"), "13:00 Irish Standard Time");
}

TEST(LocaleFormatTest, TheCurrentLocaleComesFromTheEnvironment) {
    // The values are copied into strings because the pointers from getenv may not survive the
    // setenv calls below.
    std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    std::string savedLang = std::getenv("LANG") ? std::getenv("LANG") : "";
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(currentLocaleIdentifier(), "de_DE");
    // "C" names no language or region, so the search moves on; with LC_MESSAGES removed, LANG is
    // the next to answer.
    setenv("LC_ALL", "C", 1);
    unsetenv("LC_MESSAGES");
    setenv("LANG", "fr_FR", 1);
    EXPECT_EQ(currentLocaleIdentifier(), "fr_FR");
    // The checks above are EXPECTs, which do not leave the test on failure, so the variables are
    // restored either way. A variable that was empty is restored as unset.
    if (saved.empty()) unsetenv("LC_ALL");
    else setenv("LC_ALL", saved.c_str(), 1);
    if (savedLang.empty()) unsetenv("LANG");
    else setenv("LANG", savedLang.c_str(), 1);
}

}  // namespace
