// Numbers as the dialer shows them, and the countries it formats for.
#include <gtest/gtest.h>

#include <vector>

#include "platform/prefs/prefs.h"
#include "platform/telephony/formatted_number.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::telephony {
namespace {

TEST(FormattedNumberTest, FormatsAsTypedForTheCountry) {
    struct Case {
        const char *number, *country, *shown;
    };
    for (const Case &c : std::initializer_list<Case>{
             {"5", "us", "5"},
             {"555", "us", "555"},
             {"5551212", "us", "555-1212"},
             {"4155551212", "us", "(415) 555-1212"},
             {"4155551212", "US", "(415) 555-1212"},
             {"+14155551212", "gb", "+1 415-555-1212"},
             {"02079460000", "gb", "020 7946 0000"},
             // What no pattern fits stays as typed.
             {"*#06#", "us", "*#06#"},
             {"", "us", ""},
             // An unknown country still formats an international number.
             {"+442079460000", "", "+44 20 7946 0000"},
             {"+442079460000", "1x", "+44 20 7946 0000"},
             // Digits of another script are formatted as ASCII ones, or
             // kept as typed where no pattern fits; after an international
             // prefix they once aborted the formatter.
             {"\u0664\u0661\u0665\u0665\u0665\u0665\u0661\u0662\u0661\u0662", "us", "(415) 555-1212"},
             {"*\u0665#", "us", "*\u0665#"},
             {"0108888888888888888888888888888886\u066516", "jp", "0108888888888888888888888888888886\u066516"},
             {"01044207946000\u0660", "jp", "010 44 20 7946 0000"},
         }) {
        EXPECT_EQ(TUFormattedPhoneNumber(c.number, c.country), c.shown) << c.number << " " << c.country;
    }
}

TEST(FormattedNumberTest, TypingOnFormatsAsAFreshStartWould) {
    // Each prefix as typed (a digit more each time), then the same prefix
    // after another number; then deleting back, and a number that goes
    // another way from a common start.
    const std::string number = "+442079460000123";
    std::vector<std::string> typed;
    for (size_t n = 1; n <= number.size(); ++n) typed.push_back(TUFormattedPhoneNumber(number.substr(0, n), "gb"));
    for (size_t n = number.size(); n >= 1; --n) {
        EXPECT_EQ(TUFormattedPhoneNumber(number.substr(0, n), "gb"), typed[n - 1]) << n << " deleting";
        (void)TUFormattedPhoneNumber("9", "gb");
        EXPECT_EQ(TUFormattedPhoneNumber(number.substr(0, n), "gb"), typed[n - 1]) << n << " afresh";
    }
    EXPECT_EQ(typed.back(), TUFormattedPhoneNumber(number, "gb"));
    EXPECT_EQ(TUFormattedPhoneNumber("0207", "gb"), "020 7");
    EXPECT_EQ(TUFormattedPhoneNumber("02079460000", "gb"), "020 7946 0000");
    EXPECT_EQ(TUFormattedPhoneNumber("0207946", "gb"), "020 7946");
}

TEST(FormattedNumberTest, LeavesWhatItCannotReadAsItIs) {
    const std::string badUTF8 = "555\xff" "12";
    EXPECT_EQ(TUFormattedPhoneNumber(badUTF8, "us"), badUTF8);
    const std::string surrogate = "555\xed\xa0\x80";
    EXPECT_EQ(TUFormattedPhoneNumber(surrogate, "us"), surrogate);
    const std::string control = std::string("555") + '\x10' + "1212";
    EXPECT_EQ(TUFormattedPhoneNumber(control, "us"), control);
    const std::string longNumber(kMaxFormattedNumberLength + 1, '5');
    EXPECT_EQ(TUFormattedPhoneNumber(longNumber, "us"), longNumber);
    // The formatter's pattern for this one loses digits.
    const std::string prefixed = "0222222222002222222220022222222222222211";
    EXPECT_EQ(TUFormattedPhoneNumber(prefixed, "br"), prefixed);
}

TEST(FormattedNumberTest, CountriesComeFromTheSettings) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(TUNetworkCountryCode(), std::nullopt);
    EXPECT_EQ(TUHomeCountryCode(), "us");
    EXPECT_EQ(TUFormattingCountryCode(), "us");
    ASSERT_TRUE(prefs::setValue(kTelephonyCountryDomain, kHomeCountryCodeKey, Value("fr")));
    EXPECT_EQ(TUFormattingCountryCode(), "fr");
    ASSERT_TRUE(prefs::setValue(kTelephonyCountryDomain, kNetworkCountryCodeKey, Value("GB")));
    EXPECT_EQ(TUNetworkCountryCode(), "gb");
    EXPECT_EQ(TUHomeCountryCode(), "fr");
    EXPECT_EQ(TUFormattingCountryCode(), "gb");
    // A setting that is no country counts as none.
    ASSERT_TRUE(prefs::setValue(kTelephonyCountryDomain, kNetworkCountryCodeKey, Value("g/")));
    EXPECT_EQ(TUFormattingCountryCode(), "fr");
    ASSERT_TRUE(prefs::setValue(kTelephonyCountryDomain, kHomeCountryCodeKey, Value(int64_t{7})));
    EXPECT_EQ(TUNetworkCountryCode(), std::nullopt);
    EXPECT_EQ(TUHomeCountryCode(), "us");
    EXPECT_EQ(TUFormattingCountryCode(), "us");
}

TEST(FormattedNumberTest, TheCountryFollowsOtherWritersAndTheRoot) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(prefs::setValue(kTelephonyCountryDomain, kHomeCountryCodeKey, Value("fr")));
    EXPECT_EQ(TUFormattingCountryCode(), "fr");
    // Another process replaces the file as the preferences do; nothing of
    // this process moves.
    Value settings = Value::dictionary();
    settings.set(kHomeCountryCodeKey, "de");
    ASSERT_TRUE(plist::writeFileAtomically(prefs::pathForDomain(kTelephonyCountryDomain), settings,
                                           plist::Format::Binary, nullptr, 0600));
    EXPECT_TRUE(corvel::testing::waitUntil([] { return TUFormattingCountryCode() == "de"; }));
    {
        corvel::testing::TempRoot other;
        EXPECT_EQ(TUFormattingCountryCode(), "us");
    }
    EXPECT_EQ(TUFormattingCountryCode(), "de");
}

}  // namespace
}  // namespace platform::telephony
