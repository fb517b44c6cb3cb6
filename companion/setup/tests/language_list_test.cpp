// The language list and its confirmation, the region list with its saved
// picture, and the flow's language step.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/language/kw_placeholder_view_controller.h"
#include "companion/setup/language/welko_language_controller.h"
#include "companion/setup/language/welko_locale_controller.h"
#include "companion/setup/tests/language_test_support.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/locale/international.h"
#include "platform/locale/locale_preferences.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

// Checks how the language list is ordered and a choice confirmed, and how the region list is
// divided, applied and pictured. A test sets guessed countries on the shared location controller;
// the language list draws its leading entries from them and joins the first to the chosen
// language, and the region list makes them its first section. The region fixture derives from the
// language one, so both start from the same system languages, strings and controller. A region
// screen made in fake mode shows a saved picture, if there is one, until it switches to the real
// table.
class LanguageListTest : public testing::LanguageTestCase {
  protected:
    void SetUp() override {
        LanguageTestCase::SetUp();
        KWRegisterLanguageClasses();
        KWRegisterLocaleClasses();
        KWRegisterPlaceholderClasses();
        // Regional entries such as de-CH and pt-BR stand beside the plain ones, which lets the
        // tests see them reduced to their base. French has the confirmation text, but English
        // alone has the region header.
        setSystemLanguages({"en", "fr", "de", "it", "es", "pt", "zh-Hans", "ar", "de-CH", "fr-CH", "pt-BR"});
        ASSERT_TRUE(prefs::setValue(locale::kGlobalPreferencesDomain, locale::kLanguagesKey, Value(Value::Array{Value("en")})));
        addStrings("en", {{"SET_LANGUAGE_CONFIRMATION", Value("Change the language?")},
                          {"SELECT_COUNTRY_OR_REGION", Value("Choose your region")}});
        addStrings("fr", {{"SET_LANGUAGE_CONFIRMATION", Value("Changer de langue ?")}});
        location = WelkoLocationController::create();
        WelkoLocationController::_setSharedWelkoLocationController(location);
    }
    void guess(std::vector<std::string> countries) { location->setGuessedCountries(std::move(countries)); }
    // Creates the instance first and then sends the initializer by name; the bool in the send type
    // has to match that initializer's parameter.
    std::shared_ptr<WelkoLanguageController> list(bool fakeMode = false) {
        return runtime::cast<WelkoLanguageController>(
            send<Id(bool)>(WelkoLanguageController::runtimeClass()->createInstance(), "initInFakeMode:"_sel, fakeMode));
    }
    // Marks the device as an internal install through the facts file under the test's root. It
    // works on a screen that is already made, so the file is consulted at the press, not at
    // creation.
    void internalInstall() {
        const std::string facts = root.resolve("/etc/corvel/device-facts.plist");
        write(facts, Value(Value::Dictionary{{"InternalBuild", Value(true)}}));
    }
    std::shared_ptr<WelkoLocationController> location;
};

TEST_F(LanguageListTest, TheGuessedLanguagesLeadThenEveryOtherBaseLanguage) {
    guess({"FR", "CH"});
    auto screen = list();
    const auto &codes = screen->languageCodes();
    const auto base = locale::baseSystemLanguages();
    // Equal sizes, and a count of one for each base language below, make the list a reordering:
    // none is lost and none is added.
    ASSERT_EQ(codes.size(), base.size());
    EXPECT_EQ(codes[0], "fr");
    EXPECT_EQ(codes[1], "de");  // de-CH, by its base
    for (const auto &code : base) EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 1) << code;
    // The guesses' bases in guess order, then the rest in the system's order.
    std::vector<std::string> expected;
    // Keeps the first occurrence, so a base already brought in by a guess is skipped when the
    // system's order follows.
    auto add = [&](const std::string &c) {
        if (std::find(expected.begin(), expected.end(), c) == expected.end()) expected.push_back(c);
    };
    const auto guessed = location->guessedLanguages();
    for (const auto &language : *guessed) add(locale::baseLanguageIdentifier(language));
    for (const auto &code : base) add(code);
    EXPECT_EQ(codes, expected);
}

TEST_F(LanguageListTest, AfterARestartTheRunningLanguageLeadsOnce) {
    locale::setLocaleAfterLanguageChange("pt-BR");
    // PT is guessed too, so pt could come in as the running language, as a guess and as a base; it
    // must show once.
    guess({"PT"});
    auto screen = list(true);
    EXPECT_TRUE(screen->startedInFakeMode());
    EXPECT_EQ(screen->languageCodes().front(), "pt");
    EXPECT_EQ(std::count(screen->languageCodes().begin(), screen->languageCodes().end(), "pt"), 1);
    screen->switchToRealMode();
    EXPECT_FALSE(screen->startedInFakeMode());
}

TEST_F(LanguageListTest, NamesBreakBeforeAFullwidthParenthesisAndMissingNamesAreCodes) {
    auto screen = list();
    // The break goes before the fullwidth parenthesis, so the script stands on its own line; a
    // name without one is left whole.
    EXPECT_EQ(screen->languageStringForCode("zh-Hans"), "中文\n（简体）");
    EXPECT_EQ(screen->languageStringForCode("fr"), "français");
}

TEST_F(LanguageListTest, AnInternalCrownPressTogglesSubmitRadix) {
    auto screen = list();
    screen->crownPressed();  // not an internal install
    EXPECT_NE(screen->languageCodes().front(), kSubmitRadixLanguage);
    internalInstall();
    screen->crownPressed();
    EXPECT_EQ(screen->languageCodes().front(), kSubmitRadixLanguage);
    EXPECT_EQ(screen->languageStringForCode(kSubmitRadixLanguage), kSubmitRadixLanguage);
    screen->crownPressed();
    EXPECT_NE(screen->languageCodes().front(), kSubmitRadixLanguage);
}

TEST_F(LanguageListTest, AChoiceJoinsTheFirstGuessedCountryAndSetsTheLocale) {
    auto screen = list();
    screen->selectLanguage("en");
    EXPECT_EQ(screen->selectedLanguage(), "en");  // no guess
    // Two countries are guessed; the first alone is joined on, giving en-GB as a language and
    // en_GB, with an underscore, as a locale.
    guess({"GB", "IE"});
    screen->selectLanguage("en");
    EXPECT_EQ(screen->selectedLanguage(), "en-GB");
    EXPECT_EQ(locale::deviceLanguageIdentifier(), "en-GB");
    EXPECT_EQ(locale::localePreference(), "en_GB");
    // Cells are prepared ahead, one run-loop turn each.
    screen->generateLanguageCellCache();
    // A tenth of a second covers the run-loop turns for all the codes: afterwards the cache holds
    // a cell for each.
    advance(0.1);
    EXPECT_EQ(screen->cachedCells(), screen->languageCodes().size());
}

TEST_F(LanguageListTest, RightToLeftTheConfirmationAcceptsOnTheLeft) {
    for (const char *language : {"fr", "ar"}) {
        auto confirm = make<KWLanguageChoiceConfirmationViewController>(KWLanguageChoiceConfirmationViewController::runtimeClass(),
                                                                        "initWithLanguage:"_sel, std::string(language));
        confirm->view()->setFrame(CGRectMake(0, 0, 184, 224));
        // The view is in no window, so its layout is asked for by hand.
        send<void>(confirm, "viewWillLayoutSubviews"_sel);
        const bool rtl = std::string(language) == "ar";
        // In a view 184 wide, accept starts at 184 - 54 = 130 for fr and at 0 for ar, and reject
        // takes the other side. The top of accept is at 224 - 32 = 192 in both.
        EXPECT_EQ(confirm->acceptButton()->frame().origin.x, rtl ? 0 : 184 - 54) << language;
        EXPECT_EQ(confirm->rejectButton()->frame().origin.x, rtl ? 184 - 54 : 0) << language;
        EXPECT_EQ(confirm->acceptButton()->frame().origin.y, 224 - 32);
    }
    // fr-CH has no strings of its own and falls back on the French ones.
    auto french = make<KWLanguageChoiceConfirmationViewController>(KWLanguageChoiceConfirmationViewController::runtimeClass(),
                                                                   "initWithLanguage:"_sel, std::string("fr-CH"));
    EXPECT_EQ(french->titleLabel()->text(), "Changer de langue ?");  // asked in the language itself
}

// ---- the region list ----

class RegionListTest : public LanguageListTest {
  protected:
    // The names and their order depend on the language, so it is set before the data source is
    // first used; German unless a test sets another.
    std::shared_ptr<WelkoLocaleController> regions(bool fakeMode = false) {
        auto screen = runtime::cast<WelkoLocaleController>(
            send<Id(bool)>(WelkoLocaleController::runtimeClass()->createInstance(), "initInFakeMode:"_sel, fakeMode));
        screen->setLanguage("de");
        return screen;
    }
    // Puts the controller in a navigation controller and a key window, so that it appears and is
    // laid out. A later call replaces both members.
    void show(const std::shared_ptr<UIViewController> &vc) {
        nav = make<UINavigationController>(UINavigationController::runtimeClass(), "initWithRootViewController:"_sel, vc);
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        input::settle();
    }
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UINavigationController> nav;
};

TEST_F(RegionListTest, TheGuessedCountriesFormTheFirstSectionSortedInTheLanguage) {
    guess({"CH", "LI"});
    auto screen = regions();
    auto source = screen->localeDataSource();
    ASSERT_EQ(source->numberOfRecommendedLocales(), 2u);
    // The order is by name in the language, not by guess, or CH would be first.
    EXPECT_EQ(source->recommendedLocaleAtIndex(0)->code, "LI");  // Liechtenstein before Schweiz
    EXPECT_EQ(source->recommendedLocaleAtIndex(1)->code, "CH");
    EXPECT_EQ(source->recommendedLocaleAtIndex(1)->name, "Schweiz");
    for (size_t i = 0; i < source->numberOfOtherLocales(); ++i) {
        EXPECT_NE(source->otherLocaleAtIndex(i)->code, "CH");
        EXPECT_NE(source->otherLocaleAtIndex(i)->code, "AQ");  // restricted
    }
    EXPECT_GT(source->numberOfOtherLocales(), 200u);
    // The same language again does not rebuild; another one does.
    const int reloads = source->reloads();
    screen->setLanguage("de");
    screen->localeDataSource();
    EXPECT_EQ(source->reloads(), reloads);
    screen->setLanguage("fr");
    EXPECT_EQ(screen->localeDataSource()->recommendedLocaleAtIndex(1)->name, "Suisse");
    EXPECT_EQ(source->reloads(), reloads + 1);
    // Digit runs sort by value.
    auto less = WFFLocaleCountry::comparatorForLocale("de");
    // By characters 1 comes before 9 and Zone 10 would lead; taken as numbers, 9 is less than 10.
    EXPECT_TRUE(less({"Zone 9", "A"}, {"Zone 10", "B"}));
    EXPECT_FALSE(less({"Zone 10", "B"}, {"Zone 9", "A"}));
}

TEST_F(RegionListTest, WithoutAGuessTheFirstSectionIsEmptyButHeaded) {
    auto screen = regions();
    screen->setLanguage("en");
    show(screen);
    Id table = screen->tableView();
    EXPECT_EQ(send<int64_t(Id, int64_t)>(screen, "tableView:numberOfRowsInSection:"_sel, table, 0), 0);
    auto header = runtime::cast<KUICTableHeaderFooterView>(send<Id(Id, int64_t)>(screen, "tableView:viewForHeaderInSection:"_sel, table, 0));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "Choose your region");
    // Rows take their height from the cache the cells fill.
    Id path = QFIndexPath::indexPathForRowInSection(0, 1);
    const CGFloat h = send<CGFloat(Id, Id)>(screen, "tableView:heightForRowAtIndexPath:"_sel, table, path);
    // A lower bound and not an exact height, which depends on the name's text.
    EXPECT_GE(h, KWVariant(51.5f, 49));
    CGSize cached;
    EXPECT_TRUE(screen->layoutCacheSizeFromText(&cached, screen->countryAtIndexPath(path)->name));
}

TEST_F(RegionListTest, ChoosingARegionSetsTheLocaleAndGoingBackForgetsIt) {
    guess({"CH"});
    locale::setLocaleAfterLanguageChange("de-CH");
    auto screen = regions();
    show(screen);
    screen->selectCountry({"Schweiz", "CH"});
    // Touches are off from the choice until its work is done, so a second choice cannot cut in;
    // the wait is for them to come back on.
    EXPECT_FALSE(screen->view()->isUserInteractionEnabled());
    ASSERT_TRUE(testing::pumpMainUntil([&] { return screen->view()->isUserInteractionEnabled(); }));
    EXPECT_EQ(screen->selectedLanguage(), "de-CH");
    // The locale is stored with an underscore in two places, the welko preferences and the
    // keyboard's entry.
    EXPECT_EQ(WelkoPreferencesController::welkoPreferences().objectForKey("Locale"), Value("de_CH"));
    EXPECT_EQ(locale::keyboardPreference(locale::kKeyboardLocaleEntry), Value("de_CH"));
    // The choice's spinner stays in the bar until the screen leaves, and
    // leaves with it: the next screen keeps its own button there.
    EXPECT_TRUE(screen->navigationItem()->rightBarButtonItem());
    auto next = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    auto info = make<UIBarButtonItem>(UIBarButtonItem::runtimeClass(), "initWithTitle:style:target:action:"_sel, std::string("i"),
                                      int64_t(0), Id(), std::string());
    next->navigationItem()->setRightBarButtonItem(info);
    nav->pushViewControllerAnimated(next, false);
    input::settle();
    EXPECT_FALSE(screen->navigationItem()->rightBarButtonItem());
    EXPECT_EQ(next->navigationItem()->rightBarButtonItem(), info);
    // Popping removes the stored Locale, so a region is not kept once the user has gone back.
    screen->controllerWasPopped();
    EXPECT_TRUE(WelkoPreferencesController::welkoPreferences().objectForKey("Locale").isNull());
}

TEST_F(RegionListTest, FakeModeShowsThePictureUntilTheTableComesBackAtItsOffset) {
    auto first = regions();
    show(first);
    // Scrolled before the picture is taken, so that the saved offset is one a fresh table would
    // not have.
    first->tableView()->setContentOffset(CGPointMake(0, 120));
    ASSERT_TRUE(first->takeScreenshot(first->view(), kScreenshotTag));
    const std::string path = WelkoLocaleController::localeScreenshotCachePath(true, kScreenshotTag);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(root.path(), 0), 0u);  // under the data root, not the shared temporary folder

    auto fake = regions(true);
    show(fake);
    ASSERT_EQ(fake->fakeViews().size(), 1u);
    EXPECT_EQ(fake->fakeViews()[0]->frame().origin, first->view()->frame().origin);
    EXPECT_FALSE(fake->tableView()->superview());
    // Cleared when the picture is shown, so it serves once.
    EXPECT_FALSE(KWUserDefaultValue("SetupScreenshotBackupAllPresent").boolValue());
    fake->switchToRealMode();
    EXPECT_TRUE(fake->fakeViews().empty());
    EXPECT_EQ(fake->tableView()->superview(), fake->view());
    EXPECT_EQ(fake->tableView()->contentOffset().y, 120);
    fake->switchToRealMode();  // shown already: nothing changes
    EXPECT_EQ(fake->tableView()->contentOffset().y, 120);

    // Without a saved picture the table still comes back.
    std::filesystem::remove(path);
    auto bare = regions(true);
    show(bare);
    EXPECT_TRUE(bare->fakeViews().empty());
    bare->switchToRealMode();
    EXPECT_EQ(bare->tableView()->superview(), bare->view());
}

TEST_F(RegionListTest, ThePictureIsNeverWrittenOrReadThroughALink) {
    auto screen = regions();
    show(screen);
    const std::string path = WelkoLocaleController::localeScreenshotCachePath(false, kScreenshotTag);
    // The folder has to exist before a link can be made in it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string victim = root.path() + "/victim";
    { std::ofstream(victim) << "keep"; }
    // The link sits where the picture goes and points at a file holding "keep". Saving has to
    // succeed by replacing the link, leaving that file as it was.
    std::filesystem::create_symlink(victim, path);
    ASSERT_TRUE(screen->takeScreenshot(screen->view(), kScreenshotTag));
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // A link in its place is not read back.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    // Set by hand, so that the screen does look for a picture; without the flag an empty fakeViews
    // would say nothing about the link.
    KWSetUserDefault("SetupScreenshotBackupAllPresent", Value(true));
    auto fake = regions(true);
    show(fake);
    EXPECT_TRUE(fake->fakeViews().empty());
}

}  // namespace
}  // namespace companion
