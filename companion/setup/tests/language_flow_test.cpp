// The flow's language step: in place, confirmed, or by a restart in the
// new language; the phone's language.

#include <gtest/gtest.h>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/kw_placeholder_view_controller.h"
#include "companion/setup/language/welko_language_controller.h"
#include "companion/setup/language/welko_locale_controller.h"
#include "companion/setup/tests/language_test_support.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/bundle/bundle.h"
#include "platform/locale/locale_preferences.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/input.h"

namespace flowscreens {

// The screen after the region screen, as the flow map names it.
class KWLaunchTrestloViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWLaunchTrestloViewController, platform::ui::UIViewController)
    void setDelegate(const platform::runtime::Id &) {}
};
// The flow finds the screen by class name and treats it as one of its steps, hence the registered
// name, the protocol and the delegate setter. The setter ignores what it is given, as the test
// checks just that the screen arrives.
PLATFORM_RUNTIME_REGISTER(KWLaunchTrestloViewController) {
    c.conformsTo("WelkoController");
    c.method<&KWLaunchTrestloViewController::setDelegate>("setDelegate:");
}

}  // namespace flowscreens

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

// Runs the flow with a fake registry and with handlers in place of suspending and relaunching, so
// a restart is a count and the test goes on. What a launch leaves for the next one is in the user
// defaults; calling start again plays that next launch.
class LanguageFlowTest : public testing::LanguageTestCase {
  protected:
    void SetUp() override {
        LanguageTestCase::SetUp();
        KWRegisterLanguageClasses();
        KWRegisterLocaleClasses();
        KWRegisterPlaceholderClasses();
        setSystemLanguages({"en", "fr", "de"});
        ASSERT_TRUE(prefs::setValue(locale::kGlobalPreferencesDomain, locale::kLanguagesKey, Value(Value::Array{Value("en")})));
        addStrings("en", {{"SETTING_LANGUAGE", Value("Setting language")}});
        location = WelkoLocationController::create();
        // The same controller is kept in location, so guesses set by a test reach the flow's
        // screens.
        WelkoLocationController::_setSharedWelkoLocationController(location);
        registry = std::make_shared<testing::FakeRegistry>();
        // Process-wide state that the language step changes; TearDown puts it back.
        languages = bundle::preferredLanguages();
        for (const char *name : {"OvrinLanguagePreferencesChangedNotification", "com.ovrin.language.changed"}) {
            int token = -1;
            ASSERT_EQ(notify::registerCheck(name, &token), notify::kStatusOK);
            tokens.push_back(token);
        }
    }
    void TearDown() override {
        for (int t : tokens) notify::cancel(t);
        flow.reset();
        bundle::setPreferredLanguages(languages);
        LanguageTestCase::TearDown();
    }
    // Replaces the flow with a new one but leaves relaunches and the defaults alone. The handlers
    // are set before run, so a restart asked for by its first step would already be counted.
    void start() {
        flow = SetupController::createWithPairing(registry, nullptr, nullptr);
        flow->setSuspendHandler([] {});
        flow->setRelaunchHandler([this] { ++relaunches; });
        flow->run();
        advance(1);
    }
    // The language list on top of the flow's stack.
    std::shared_ptr<WelkoLanguageController> showList() {
        auto list = runtime::cast<WelkoLanguageController>(flow->languageController());
        flow->_pushWelkoController(list);
        advance(1);
        return list;
    }
    std::string top() {
        Id t = flow->nav()->topViewController();
        return t ? t->objectClass()->name() : "";
    }
    // Whether each language-changed notification was posted since the last look.
    std::vector<bool> posted() {
        std::vector<bool> out;
        for (int t : tokens) {
            bool p = false;
            // Checking a token also clears its mark, so a call made before the step under test
            // drops earlier posts.
            notify::check(t, &p);
            out.push_back(p);
        }
        return out;
    }
    // Strings for a language are what makes it count as a localization the app has, and this is
    // compared with the language at startup to decide on a restart.
    void localizations(std::vector<std::string> languages) {
        for (const auto &l : languages) addStrings(l, {{"SETTING_LANGUAGE", Value("… " + l)}});
    }

    std::shared_ptr<WelkoLocationController> location;
    std::shared_ptr<testing::FakeRegistry> registry;
    std::shared_ptr<SetupController> flow;
    std::vector<int> tokens;
    std::vector<std::string> languages;
    int relaunches = 0;
};

TEST_F(LanguageFlowTest, TheSameBaseOrAnUnchangedLanguageGoesOnWithoutAsking) {
    start();
    EXPECT_EQ(flow->languageAtStartup(), "en");
    // With GB guessed the choice becomes en-GB, without a guess it stays en; the base is en in
    // both, so no question is asked.
    for (const char *country : {"GB", ""}) {
        SCOPED_TRACE(country);
        auto list = showList();
        location->setGuessedCountries(*country ? std::optional<Countries>(Countries{country}) : std::nullopt);
        log::MemorySink sink;
        list->selectLanguage("en");
        advance(1);
        EXPECT_FALSE(flow->nav()->presentedViewController());
        EXPECT_EQ(top(), "WelkoLocaleController");
        EXPECT_TRUE(sink.contains("Base language did not change"));
        // An unchanged identifier goes on in place, without a restart.
        EXPECT_TRUE(flow->_languageLocaleSelectionCompleteWithSelectedLanguage(list->selectedLanguage()));
        EXPECT_FALSE(KWUserDefaultBool(kRebootingForLanguageChangeKey));
        flow->popToWelkoControllerWithClassAnimated(WelkoLanguageController::runtimeClass(), false);
        advance(1);
    }
}

TEST_F(LanguageFlowTest, AnotherBaseIsConfirmedFirstAndRejectingKeepsTheList) {
    start();
    auto list = showList();
    list->selectLanguage("de");
    advance(1);
    auto alert = runtime::cast<KWLanguageChangeController>(flow->nav()->presentedViewController());
    ASSERT_TRUE(alert);
    // While the question is open the list stays on top; the region screen is pushed on acceptance.
    EXPECT_EQ(top(), "WelkoLanguageController");
    alert->choiceController()->reject(nullptr);
    advance(1);
    EXPECT_FALSE(flow->nav()->presentedViewController());
    EXPECT_EQ(top(), "WelkoLanguageController");

    list->selectLanguage("fr");
    advance(1);
    alert = runtime::cast<KWLanguageChangeController>(flow->nav()->presentedViewController());
    ASSERT_TRUE(alert);
    alert->choiceController()->accept(nullptr);
    advance(1);
    EXPECT_EQ(top(), "WelkoLocaleController");
    // The accepted language is handed to the region screen, whose country names follow it.
    EXPECT_EQ(runtime::cast<WelkoLocaleController>(flow->localeController())->language(), "fr");
}

TEST_F(LanguageFlowTest, TheSameLocalizationPostsBothNotificationsWithoutARestart) {
    localizations({"en"});
    start();
    // Drops whatever the start posted, so the next look shows the step's own posts.
    posted();
    EXPECT_TRUE(flow->_languageLocaleSelectionCompleteWithSelectedLanguage("de-CH"));  // no "de" strings: English
    EXPECT_EQ(posted(), (std::vector<bool>{true, true}));
    EXPECT_FALSE(KWUserDefaultBool(kRebootingForLanguageChangeKey));
    // The preference becomes de-CH even though the app's own text stays English.
    EXPECT_EQ(bundle::preferredLanguages().front(), "de-CH");
}

TEST_F(LanguageFlowTest, AnotherLocalizationRestartsThroughTheSettingLanguageScreen) {
    localizations({"en", "fr"});
    start();
    posted();
    // fr-CH resolves to the fr strings, while the flow started with en. False tells the caller not
    // to go on, because a restart is due.
    EXPECT_FALSE(flow->_languageLocaleSelectionCompleteWithSelectedLanguage("fr-CH"));
    EXPECT_TRUE(KWUserDefaultBool(kRebootingForLanguageChangeKey));
    EXPECT_TRUE(KWUserDefaultBool("AnimateLanugageChoice"));
    EXPECT_EQ(KWUserDefaultValue("Language"), Value("fr-CH"));
    // Checked before time moves, so touches are shut off by the time the call returns.
    EXPECT_FALSE(flow->window()->isUserInteractionEnabled());
    advance(1);
    EXPECT_TRUE(runtime::cast<KWSettingLanguageViewController>(flow->nav()->presentedViewController()));
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(posted(), (std::vector<bool>{true, true}));
}

TEST_F(LanguageFlowTest, APhoneLanguageNeedingAnotherLocalizationRelaunchesIntoThePhonesFlow) {
    localizations({"en", "fr"});
    start();
    // Only the keys read are kept, as strings and lists of strings.
    flow->ingestLocalePreferences(Value(Value::Dictionary{
        {"OvrinLanguages", Value(Value::Array{Value(int64_t(3)), Value("fr-FR")})},
        {"OvrinLocale", Value("fr_FR")},
        {"Injected", Value(Value::Dictionary{{"x", Value(true)}})},
    }));
    advance(1);
    // From the list of 3 and fr-FR the string is kept and the number dropped; the Injected entry
    // is gone altogether.
    EXPECT_EQ(locale::archivedLocalePreferences(),
              (Value::Dictionary{{"OvrinLanguages", Value(Value::Array{Value("fr-FR")})}, {"OvrinLocale", Value("fr_FR")}}));
    EXPECT_EQ(registry->count("suspend crash monitoring"), 1u);
    EXPECT_TRUE(KWUserDefaultBool("WelkoRelaunchingForLanguageChangeKey"));
    EXPECT_EQ(relaunches, 1);

    log::MemorySink sink;
    // Plays the relaunched process: the stored flag takes the flow straight to the wrist screen
    // and is cleared on the way, so it serves one launch.
    start();
    EXPECT_TRUE(sink.contains("Launched after Language Inference"));
    EXPECT_EQ(top(), "KWWristViewController");
    EXPECT_FALSE(KWUserDefaultBool("WelkoRelaunchingForLanguageChangeKey"));
}

// A phone language the app has no localization for gives way to the next one it has.
TEST_F(LanguageFlowTest, APhoneLanguageWithoutALocalizationGivesWayToTheNextOne) {
    struct Case {
        std::vector<const char *> phone;
        int relaunches;
    };
    // gsw-CH alone has no strings, so nothing changes. Followed by en-GB it gives en, the running
    // localization: no relaunch. Followed by fr-FR it gives fr, which differs: one relaunch.
    for (const Case &c : {Case{{"gsw-CH"}, 0}, Case{{"gsw-CH", "en-GB"}, 0}, Case{{"gsw-CH", "fr-FR"}, 1}}) {
        localizations({"en", "fr"});
        // The fixture serves all three passes, so the count and the flag are cleared for the next.
        relaunches = 0;
        KWSetUserDefault("WelkoRelaunchingForLanguageChangeKey", Value(false));
        start();
        Value::Array list;
        for (const char *l : c.phone) list.push_back(Value(l));
        flow->ingestLocalePreferences(Value(Value::Dictionary{{"OvrinLanguages", Value(std::move(list))}}));
        advance(1);
        EXPECT_EQ(relaunches, c.relaunches) << c.phone.back();
        EXPECT_EQ(KWUserDefaultBool("WelkoRelaunchingForLanguageChangeKey"), c.relaunches == 1) << c.phone.back();
    }
}

TEST_F(LanguageFlowTest, APhoneLanguageOfTheSameLocalizationGoesOnAndTheOldRequestIsRefused) {
    localizations({"en", "fr"});
    start();
    log::MemorySink sink;
    flow->ingestLocalePreferences(Value(Value::Dictionary{{"OvrinLanguages", Value(Value::Array{Value("en-AU")})}}));
    advance(1);
    EXPECT_TRUE(sink.contains("Language guess was acceptable; continuing..."));
    // Monitoring is resumed because the flow goes on in this process; on the way to a relaunch it
    // is suspended instead.
    EXPECT_EQ(registry->count("resume crash monitoring"), 1u);
    EXPECT_FALSE(KWUserDefaultBool("WelkoRelaunchingForLanguageChangeKey"));
    // The older request is logged and refused, although fr would otherwise have called for a
    // relaunch.
    flow->selectLanguageFromOvrinLanguagesAndLocale({"fr"}, "fr_FR");
    EXPECT_TRUE(sink.contains("Error! Unsupported build. Please update to 15R319 or later to pair!"));
    EXPECT_EQ(relaunches, 0);
}

// A tap on the window reminds the user to go on on the phone only where the
// phone leads; over the welcome and language screens it is theirs.
TEST_F(LanguageFlowTest, TheWindowsTapRemindsOnlyOverAPlaceholder) {
    start();
    const CGPoint empty{5, 60};
    ASSERT_TRUE(input::tap(empty));
    EXPECT_FALSE(flow->continueOnCompanionView()) << top();
    showList();
    ASSERT_TRUE(input::tap(empty));
    EXPECT_FALSE(flow->continueOnCompanionView()) << top();
    // A placeholder is shown while the phone leads; the same tap that did nothing on two screens
    // now brings up the reminder.
    flow->_pushWelkoController(make<KWTermsViewController>(KWTermsViewController::runtimeClass(), "init"_sel));
    advance(1);
    ASSERT_EQ(top(), "KWTermsViewController");
    ASSERT_TRUE(input::tap(empty));
    EXPECT_TRUE(flow->continueOnCompanionView());
}

TEST_F(LanguageFlowTest, RestartedForTheLanguageTheRegionScreenShowsItsPictureUntilTheNextScreen) {
    (void)flowscreens::KWLaunchTrestloViewController::runtimeClass();
    // Written before the flow is made, as the process before the restart would have left it.
    ASSERT_TRUE(prefs::setValue(kPairingGuideDomain, kRebootingForLanguageChangeKey, Value(true)));
    KWSetUserDefault("SetupScreenshotBackupAllPresent", Value(true));
    KWSetUserDefault("SetupScreenshotBackupAllScroll", Value(40.0));
    // Not made by start, which lets a second pass: the picture has to be seen before the next
    // screen arrives.
    flow = SetupController::createWithPairing(registry, nullptr, nullptr);
    flow->setSuspendHandler([] {});
    flow->run();
    EXPECT_EQ(top(), "WelkoLocaleController");
    auto region = runtime::cast<WelkoLocaleController>(flow->localeController());
    ASSERT_TRUE(region);
    EXPECT_TRUE(region->fakeMode());
    EXPECT_TRUE(runtime::cast<WelkoLanguageController>(flow->languageController())->startedInFakeMode());
    // Cleared by the run, so a later launch is an ordinary one.
    EXPECT_FALSE(KWUserDefaultBool(kRebootingForLanguageChangeKey));
    std::vector<std::string> stack;
    // The earlier screens are put under the region screen, so there is something to go back to.
    for (auto &vc : flow->nav()->stack()) stack.push_back(vc->objectClass()->name());
    EXPECT_EQ(stack, (std::vector<std::string>{"KWBringDevicesNearViewController", "WelkoLanguageController", "WelkoLocaleController"}));
    advance(1);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
    EXPECT_EQ(region->tableView()->superview(), region->view());  // real mode
    EXPECT_FALSE(runtime::cast<WelkoLanguageController>(flow->languageController())->startedInFakeMode());
}

}  // namespace
}  // namespace companion
