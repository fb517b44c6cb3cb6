/*
 * Checks how a Wi-Fi scan becomes a guess of countries and then of languages. Networks vote with
 * their country codes, aliases are replaced before the count, and the countries with the most
 * votes are kept in the user defaults for a while. Languages are then picked from the system's
 * list for the guessed countries. Because a stored guess stands in for a scan, the tests that need
 * a scan clear the stored one first or make it too old.
 */
#include "companion/setup/language/welko_location_controller.h"

#include <gtest/gtest.h>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/tests/language_test_support.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/setuplink/trestlo_performance_monitor.h"

namespace companion {
namespace {

using namespace platform;

class LocationTest : public testing::LanguageTestCase {};

TEST_F(LocationTest, TheCountriesWithTheMostVotesAreTheGuess) {
    // In the first case US wins by three to two, since "USa" counts by its first two letters.
    // Without that vote it would be a tie, and a tie keeps both countries, as the second case
    // shows.
    struct Case {
        std::vector<std::string> reported;
        std::vector<std::string> guess;  // empty: none
    } cases[] = {
        {{"USa", "US", "CA", "US", "CA"}, {"US"}},
        {{"US", "CA", "CA", "US"}, {"US", "CA"}},
        // A one-byte code and a missing element vote nothing.
        {{"F", "", "DE"}, {"DE"}},
        // An unknown code is dropped; with nothing left there is no guess.
        {{"QQ", "QQ", "JP"}, {"JP"}},
        {{"QQ"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reported.size());
        setNetworks(c.reported);
        // The guess of the case before is still in the defaults. Left there, it would be used in
        // place of this case's scan.
        KWSetUserDefault(kGuessedCountryKey, Value());
        // The recorder and the sink are made anew for each case, so the counts and messages belong
        // to one scan.
        testing::NotificationRecorder notes({WelkoLocationGuessedLanguagesChangedNotifications});
        log::MemorySink sink;
        auto controller = scanned();
        EXPECT_FALSE(controller->scanning());
        EXPECT_EQ(notes.count(WelkoLocationGuessedLanguagesChangedNotifications), 1u);  // also without a guess
        if (c.guess.empty()) {
            EXPECT_FALSE(controller->guessedCountries());
            EXPECT_TRUE(sink.contains("No valid countries in Wifi scan."));
            // A scan without a guess leaves nothing in the defaults, so the next controller has no
            // stored guess to use.
            EXPECT_TRUE(KWUserDefaultValue(kGuessedCountryKey).isNull());
            EXPECT_TRUE(sink.contains("Found country 'QQ', but this is not a valid country code, ignoring"));
        } else {
            ASSERT_TRUE(controller->guessedCountries());
            EXPECT_EQ(*controller->guessedCountries(), c.guess);
            // All the winners of a tie are stored, not just the first.
            EXPECT_EQ(KWUserDefaultValue(kGuessedCountryKey).get("countries")->size(), c.guess.size());
        }
    }
    EXPECT_TRUE(setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor().durationOfActivity(kWiFiLanguageScanActivity));
}

TEST_F(LocationTest, AliasesAreReplacedOnceEachAndCanStandForSeveralCodes) {
    // An alias may map to one code or to an array of codes.
    setAliases({{"UK", Value("GB")}, {"XA", Value(Value::Array{Value("FR"), Value("MC")})}});
    auto controller = WelkoLocationController::create();
    Countries codes{"XA", "UK", "XA", "GB"};
    controller->_checkForAliases(&codes);
    // Each code is replaced in place: XA gives FR and MC, UK gives GB, XA gives FR and MC again,
    // and GB stays. Duplicates are kept because each one is a vote.
    EXPECT_EQ(codes, (Countries{"FR", "MC", "GB", "FR", "MC", "GB"}));
    EXPECT_EQ(controller->_checkForAliases(nullptr), nullptr);

    // The two XA networks give FR and MC two votes each, GB and UK make two for GB, and the plain
    // MC brings MC to three. Counting before the replacement would let XA win.
    setNetworks({"XA", "XA", "GB", "UK", "MC"});
    KWSetUserDefault(kGuessedCountryKey, Value());
    auto scannedController = scanned();
    ASSERT_TRUE(scannedController->guessedCountries());
    EXPECT_EQ(*scannedController->guessedCountries(), (Countries{"MC"}));  // MC 3, FR 2, GB 2
}

TEST_F(LocationTest, AStoredGuessIsUsedForTwoHoursAndNeverFromTheFuture) {
    setNetworks({"JP"});
    struct Case {
        double age;
        bool used;
    } cases[] = {{7199, true}, {7200, true}, {7201, false}, {-5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        // Read afresh in each pass, so that the age is measured from the present and not from the
        // pass before.
        const double now = dispatch::currentDateSinceReferenceDate();
        KWSetUserDefault(kGuessedCountryKey, Value(Value::Dictionary{{"countries", Value(Value::Array{Value("CH")})},
                                                                   {"at", Value(Value::Date{now - c.age})}}));
        auto controller = WelkoLocationController::create();
        // A guess taken from the defaults makes the scan unnecessary, so none is started.
        EXPECT_EQ(controller->scanning(), !c.used);
        advance(0.1);
        ASSERT_TRUE(controller->guessedCountries());
        // CH can only come from the defaults and JP only from the network, so the answer tells
        // which source was used.
        EXPECT_EQ(controller->guessedCountries()->front(), c.used ? "CH" : "JP");
    }
    // A stored guess of the wrong shape is no guess.
    const double now = dispatch::currentDateSinceReferenceDate();
    // The countries are a string where an array is expected. The date is fresh, so the shape is
    // the only reason to refuse it.
    KWSetUserDefault(kGuessedCountryKey, Value(Value::Dictionary{{"countries", Value("CH")}, {"at", Value(Value::Date{now})}}));
    EXPECT_FALSE(WelkoLocationController::create()->_countriesFromDefaults());
}

TEST_F(LocationTest, AScanErrorGuessesNothingAndPostsNothing) {
    // FR would win this scan if the error were ignored.
    setNetworks({"FR"}, 82);
    testing::NotificationRecorder notes({WelkoLocationGuessedLanguagesChangedNotifications});
    auto controller = scanned();
    EXPECT_FALSE(controller->guessedCountries());
    EXPECT_FALSE(controller->scanning());
    EXPECT_EQ(notes.count(WelkoLocationGuessedLanguagesChangedNotifications), 0u);
}

TEST_F(LocationTest, LanguagesMergeTheCountriesPreferencesByRank) {
    setSystemLanguages({"de-CH", "fr-CH", "it-CH", "fr-FR"});
    auto controller = WelkoLocationController::create();
    // The guess is set by hand, so no scan has to run. The order of the countries matters for the
    // merge.
    controller->setGuessedCountries(Countries{"CH", "FR"});
    log::MemorySink sink;
    auto languages = controller->guessedLanguages();
    ASSERT_TRUE(languages);
    // The merge goes by rank and then by country: the first choices are de-CH for CH and fr-FR for
    // FR, then come the second and third choices of CH, fr-CH and it-CH.
    EXPECT_EQ(*languages, (std::vector<std::string>{"de-CH", "fr-FR", "fr-CH", "it-CH"}));
    EXPECT_TRUE(sink.contains("Languages (in reverse order) for country CH = (it-CH, fr-CH, de-CH)"));
    // The first answer stays; a bare language or a parent stands in for a
    // combined one the system lacks.
    setSystemLanguages({"en", "fr", "de"});
    // A new controller, because the first one keeps its first answer.
    auto other = WelkoLocationController::create();
    other->setGuessedCountries(Countries{"FR"});
    EXPECT_EQ(other->guessedLanguages()->front(), "fr");
    other->setGuessedCountries(Countries{"DE"});
    EXPECT_EQ(other->guessedLanguages()->front(), "de");
    // The current guess has moved on to German, while the first answer is still French.
    EXPECT_EQ(other->firstGuessedLanguages()->front(), "fr");
    other->setGuessedCountries(Countries{});
    // Without countries there is no list at all, as opposed to an empty one.
    EXPECT_FALSE(other->guessedLanguages());
}

}  // namespace
}  // namespace companion
