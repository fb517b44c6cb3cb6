// The welcome screen: its languages, its animation cycle, freezing in the
// background, and the two ways on.

#include <gtest/gtest.h>

#include <set>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/language/kw_bring_devices_near_view_controller.h"
#include "companion/setup/language/welko_language_controller.h"
#include "companion/setup/tests/language_test_support.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"

namespace welcometest {

using platform::runtime::Class;
using platform::runtime::Id;

// Stands in for the flow: records what the screen reports.
class DoneRecorder : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DoneRecorder, platform::runtime::QFObject)
    void done(const Id &) { ++dones; }
    void doneNext(const Id &, Class *next) { nextClasses.push_back(next ? next->name() : ""); }
    int dones = 0;
    std::vector<std::string> nextClasses;
};
PLATFORM_RUNTIME_REGISTER(DoneRecorder) {
    c.method<&DoneRecorder::done>("welkoControllerDone:");
    c.method<&DoneRecorder::doneNext>("welkoControllerDone:nextControllerClass:");
}

}  // namespace welcometest

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

class WelcomeTest : public testing::LanguageTestCase {
  protected:
    void SetUp() override {
        LanguageTestCase::SetUp();
        KWBringDevicesNearViewController::_setTestAllLanguages(false);
        location = WelkoLocationController::create();
        WelkoLocationController::_setSharedWelkoLocationController(location);
        recorder = std::static_pointer_cast<welcometest::DoneRecorder>(welcometest::DoneRecorder::runtimeClass()->createInstance());
    }
    void TearDown() override {
        screen.reset();
        window.reset();
        KWBringDevicesNearViewController::_setTestAllLanguages(std::nullopt);
        LanguageTestCase::TearDown();
    }
    void languages(std::vector<std::string> system, std::vector<std::string> withText) {
        setSystemLanguages(system);
        for (const auto &l : withText) addStrings(l, {{"BRING_DEVICE_NEARBY", Value("near " + l)}});
    }
    void show() {
        screen = make<KWBringDevicesNearViewController>(KWBringDevicesNearViewController::runtimeClass(), "init"_sel);
        screen->setDelegate(recorder);
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->setRootViewController(screen);
        window->makeKeyAndVisible();
        input::settle();
    }
    std::shared_ptr<WelkoLocationController> location;
    std::shared_ptr<welcometest::DoneRecorder> recorder;
    std::shared_ptr<KWBringDevicesNearViewController> screen;
    std::shared_ptr<UIWindow> window;
};

TEST_F(WelcomeTest, TheGuessedLanguagesArePaddedToFive) {
    languages({"en", "fr", "de", "de-CH", "fr-CH"}, {"en", "fr", "de"});
    location->setGuessedCountries(Countries{"CH"});
    show();
    EXPECT_EQ(screen->displayLanguages(), (std::vector<std::string>{"de-CH", "fr-CH", "en", "fr", "de"}));
    // A language without strings of its own reads its base language's.
    EXPECT_EQ(screen->localizedInstructionStrings().front(), "near de");
}

TEST_F(WelcomeTest, SevenGuessedLanguagesAllCycle) {
    languages({"fr", "de", "it", "es", "pt", "nl", "ja", "en"}, {"en"});
    location->setGuessedCountries(Countries{"CH", "FR", "IT", "ES", "PT", "NL", "JP"});
    show();
    const size_t count = screen->displayLanguages().size();
    ASSERT_GE(count, 7u);
    std::set<size_t> seen;
    for (int i = 0; i < 40 * int(count); ++i) {
        advance(0.1);
        seen.insert(screen->languageIndex());
    }
    EXPECT_EQ(seen.size(), count);
}

TEST_F(WelcomeTest, UntilTheFirstAnimationThePicturesWaitOffTheScreenAndTheTextIsHidden) {
    languages({"en"}, {"en"});
    show();
    const CGFloat W = window->bounds().size.width;
    for (const auto &picture : {screen->zidizImage(), screen->companionImage()}) {
        ASSERT_TRUE(picture);
        EXPECT_GE(picture->convertRectToView(picture->bounds(), nullptr).origin.x, W);
    }
    EXPECT_EQ(screen->localizedInstructions()->alpha(), 0);
    advance(1.7);  // the device has come in, and the text with it
    const CGRect device = screen->zidizImage()->convertRectToView(screen->zidizImage()->bounds(), nullptr);
    EXPECT_GE(device.origin.x, 0);
    EXPECT_LE(CGRectGetMaxX(device), W);
    EXPECT_EQ(screen->localizedInstructions()->alpha(), 1);
}

TEST_F(WelcomeTest, WithOneLanguageTheTextNeverFades) {
    languages({"en"}, {"en"});
    show();
    ASSERT_EQ(screen->displayLanguages().size(), 1u);
    bool companionGone = false;
    advance(1.7);  // the first animation has shown the text
    for (int i = 0; i < 100; ++i) {
        advance(0.1);
        EXPECT_EQ(screen->localizedInstructions()->alpha(), 1);
        companionGone = companionGone || screen->companionImage()->alpha() == 0;
    }
    EXPECT_TRUE(companionGone);  // only the phone comes and goes
}

TEST_F(WelcomeTest, BackgroundingMidEntryFreezesAndTheCycleGoesOnFromThere) {
    languages({"en", "fr"}, {"en", "fr"});
    show();
    advance(1.7);  // the phone's entry (0.45 s) has begun
    ASSERT_GT(runningAnimationCount(), 0u);
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(UIApplicationDidEnterBackgroundNotification, nullptr);
    advance(0.01);
    EXPECT_TRUE(screen->paused());
    const size_t index = screen->languageIndex();
    advance(30);
    EXPECT_EQ(screen->languageIndex(), index);  // frozen
    EXPECT_GT(runningAnimationCount(), 0u);
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(UIApplicationWillEnterForegroundNotification, nullptr);
    advance(0.01);
    EXPECT_FALSE(screen->paused());
    // What was left of the entry, then the 2.4 s of the phone's exit.
    advance(3.2);
    EXPECT_EQ(screen->languageIndex(), (index + 1) % 2);
}

TEST_F(WelcomeTest, TheSetupPushHandsOverHalfASecondLaterWithNoWayBack) {
    languages({"en"}, {"en"});
    show();
    advance(2);
    ASSERT_EQ(notify::post(pairing::TRPairedDeviceRegistrySetupPushNotification), notify::kStatusOK);
    // The broker delivers it in its own time.
    ASSERT_TRUE(testing::pumpMainUntil([&] { return screen->paused(); }));
    advance(0.3);
    EXPECT_EQ(recorder->dones, 0);
    advance(0.3);
    EXPECT_EQ(recorder->dones, 1);
    EXPECT_FALSE(screen->controllerAllowsNavigatingBack());
}

TEST_F(WelcomeTest, TheSetupPushWaitsAsLongAsTheUserDefaultSays) {
    KWSetUserDefault(KWBringDevicesNearViewController::kPushDelayKey, Value(2.0));
    languages({"en"}, {"en"});
    show();
    advance(2);
    ASSERT_EQ(notify::post(pairing::TRPairedDeviceRegistrySetupPushNotification), notify::kStatusOK);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return screen->paused(); }));
    advance(1.9);
    EXPECT_EQ(recorder->dones, 0);
    advance(0.2);
    EXPECT_EQ(recorder->dones, 1);
}

TEST_F(WelcomeTest, TheInfoButtonLeadsToTheLanguageListWithAWayBack) {
    languages({"en"}, {"en"});
    show();
    screen->infoButton()->sendActionsForControlEvents(1 << 6);  // touch up inside
    EXPECT_EQ(recorder->nextClasses, (std::vector<std::string>{"WelkoLanguageController"}));
    EXPECT_TRUE(screen->controllerAllowsNavigatingBack());
}

}  // namespace
}  // namespace companion
