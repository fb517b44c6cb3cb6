/*
 * Drives the setup app's launch and pairing screens through a SetupController, with FakeRegistry
 * in the place of the pairing registry and advance() moving the time. The small screen classes
 * registered at the top let the flow show screens that these cases do not examine. The
 * RegistryUserInfo cases call plain conversion functions and need no flow. The ScreensTest cases
 * report the top screen as done to reach the one they want, post the notifications that the
 * registry or the advertising controller would post, and then check the top screen, the presented
 * path, the advertising mode and the calls the fake recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "companion/setup/screens/kw_launch_trestlo_view_controller.h"
#include "companion/setup/screens/kw_magnet_view_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/pairing/tr_constants.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace screenstest {

using namespace platform::ui;
using platform::runtime::Id;

// Takes a delegate and ignores it, so these screens never call back into the flow; only the cases
// themselves move it on.
class HostScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(HostScreen, UIViewController)
    void setDelegate(const Id &) {}
};
PLATFORM_RUNTIME_REGISTER(HostScreen) {
    // The protocol and the selector are given to the runtime as text, so a misspelling compiles
    // and shows only when a case runs.
    c.conformsTo("WelkoController");
    c.method<&HostScreen::setDelegate>("setDelegate:");
}
class KWBringDevicesNearViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWBringDevicesNearViewController, HostScreen)
};
PLATFORM_RUNTIME_REGISTER(KWBringDevicesNearViewController) {}
class KWPlaceholderViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWPlaceholderViewController, HostScreen)
};
PLATFORM_RUNTIME_REGISTER(KWPlaceholderViewController) {}
// Controller type 3 leads to this class in the case about the phone's next screen, which compares
// the class name as text.
class KWTermsViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWTermsViewController, HostScreen)
};
PLATFORM_RUNTIME_REGISTER(KWTermsViewController) {}

}  // namespace screenstest

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using platform::runtime::Id;
using testing::FakeRegistry;

TEST(RegistryUserInfo, PinsAreShownPaddedToSixDigitsAndLongerOnesAsTheyAre) {
    // Text is read as a leading number: " 0012abc" skips the space, stops at the letter and gives
    // 12, shown as 000012. Numbers beyond the 32-bit signed range, as 1e12 or as a long run of
    // nines, are held at 2147483647 and flagged as too long.
    struct Case {
        Value pin;
        // No value means that the input holds no PIN, as with raw bytes or null. That differs from
        // the integer 0, which is a PIN and shows as 000000.
        std::optional<std::string> shown;
        bool tooLong;
    } cases[] = {
        {Value(int64_t(42)), "000042", false},       {Value(int64_t(123456)), "123456", false},
        {Value(int64_t(1234567)), "1234567", true},  {Value("42"), "000042", false},
        {Value(" 0012abc"), "000012", false},        {Value(int64_t(0)), "000000", false},
        {Value(1e12), "2147483647", true},           {Value("99999999999999999999"), "2147483647", true},
        {Value(Bytes{1, 2}), std::nullopt, false},   {Value(), std::nullopt, false},
    };
    for (const auto &c : cases) {
        auto value = KWPinValueFromObject(&c.pin);
        ASSERT_EQ(value.has_value(), c.shown.has_value()) << c.pin.description();
        if (!value) continue;
        // Set anew for each case, so a flag raised by a long PIN cannot carry over to the next
        // short one.
        bool tooLong = false;
        EXPECT_EQ(KWPinDisplayText(*value, &tooLong), *c.shown) << c.pin.description();
        EXPECT_EQ(tooLong, c.tooLong) << c.pin.description();
    }
    // A null pointer is accepted too, and gives the same result as a pointer to the null Value in
    // the table's last row.
    EXPECT_FALSE(KWPinValueFromObject(nullptr));
}

// One dictionary is reused and changed step by step, so the order of the checks matters: a device
// can be a plain identifier or a dictionary with an id, and an empty id counts as no device.
TEST(RegistryUserInfo, DevicesFailuresAndStates) {
    Value info = Value::dictionary();
    EXPECT_FALSE(KWDeviceFromUserInfo(info));
    info.set("device", "phone-1");
    ASSERT_TRUE(KWDeviceFromUserInfo(info));
    EXPECT_EQ(KWDeviceFromUserInfo(info)->identifier(), "phone-1");
    info.set("device", Value::Dictionary{{"id", Value("")}});
    EXPECT_FALSE(KWDeviceFromUserInfo(info));

    // Without an error key the result is still a usable struct, with hasError false, so callers
    // test that field.
    EXPECT_FALSE(KWPairingFailureFromUserInfo(info).hasError);
    info.set("error", Error("com.ovrin.tikoregistry.error", 19, {{"englishMessage", Value("aborted")}}).toValue());
    auto failure = KWPairingFailureFromUserInfo(info);
    EXPECT_TRUE(failure.hasError);
    EXPECT_EQ(failure.code, 19);
    EXPECT_EQ(failure.englishMessage, "aborted");
    info.set("compatibilityState", int64_t(2));
    EXPECT_EQ(KWCompatibilityStateFromUserInfo(info), 2);
    // The state must be an integer. Text is not converted here, unlike a PIN, so "2" reads as 0.
    info.set("compatibilityState", "2");
    EXPECT_EQ(KWCompatibilityStateFromUserInfo(info), 0);
}

TEST(RegistryUserInfo, OutOfBandDataAsHex) {
    // Each byte gives two upper-case digits with its leading zero kept, so 0x0f becomes 0F and
    // four bytes give eight characters.
    EXPECT_EQ(HexStringFromOOBData({0x00, 0xAB, 0x0f, 0xff}), "00AB0FFF");
    EXPECT_EQ(HexStringFromOOBData({}), "");
}

class ScreensTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // The used-up flag belongs to the class and lasts for the process. Without this, the first
        // case to let the timer fire would leave the later ones without a timer.
        KWLaunchTrestloViewController::_resetAutoAdvance();
        // This PIN and device are also kept by the class, so a request left by one case would
        // otherwise reach the next case's pairing screen.
        KWMagnetViewController::setPopIntoUHPWithPinAndDevice(std::nullopt, nullptr);
        registry = std::make_shared<FakeRegistry>();
        // Shares its registry with the flow below, so the calls of both end up in one list.
        advertising = KWAdvertisingController::createWithRegistry(registry, KWOutOfBandKeyManager::create());
        flow = SetupController::createWithPairing(registry, advertising, nullptr);
        flow->setSuspendHandler([] {});
        flow->run();
        // The helpers below name the current top screen as the one that is done, so the first
        // screen has to be up before a case begins.
        advance(1);
    }
    void TearDown() override {
        // The screens hold the flow as their delegate, as the app's do for its
        // life: empty the stack, or this case's screens would go on answering
        // the registry's notifications in the cases after it.
        auto top = runtime::cast<UIViewController>(flow->nav()->topViewController());
        // A path still presented goes first, without animation, so that it is not left over a
        // screen that leaves the stack.
        if (top && top->presentedViewController()) top->dismissViewControllerAnimatedCompletion(false, nullptr);
        flow->nav()->setViewControllers(arrayOf({}));
        advance(1);
        flow.reset();
        UITestCase::TearDown();
    }
    // Writes the facts file that the app reads instead of setting a variable, so it can be called
    // again while a screen is up.
    void setInternal(bool internal) {
        Value facts = Value::dictionary();
        facts.set("InternalBuild", internal);
        const std::string path = devicefacts::factsFilePath();
        // A failing ASSERT leaves only this helper. The case goes on, with the failure recorded.
        ASSERT_TRUE(paths::makeDirectories(std::filesystem::path(path).parent_path()));
        ASSERT_TRUE(plist::writeFileAtomically(path, facts, plist::Format::Xml));
    }
    std::string top() {
        Id t = flow->nav()->topViewController();
        return t ? t->objectClass()->name() : "";
    }
    // Goes the way a finished screen goes, by naming the next class. One second has passed on the
    // launch screen's timer when this returns, and the cases count it. The result is null if
    // another class came up, so callers assert it first.
    std::shared_ptr<KWLaunchTrestloViewController> showLaunchScreen() {
        flow->welkoControllerDoneNextControllerClass(flow->nav()->topViewController(), KWLaunchTrestloViewController::runtimeClass());
        advance(1);
        return runtime::cast<KWLaunchTrestloViewController>(flow->nav()->topViewController());
    }
    std::shared_ptr<KWMagnetViewController> showPairingScreen() {
        flow->welkoControllerDoneNextControllerClass(flow->nav()->topViewController(), KWMagnetViewController::runtimeClass());
        advance(1);
        return runtime::cast<KWMagnetViewController>(flow->nav()->topViewController());
    }
    // Posts on the calling thread, then gives work that the observers queued a tenth of a second
    // to run.
    void postOnMain(const char *name, Value info = {}) {
        notify::Center::defaultCenter().post(name, nullptr, std::move(info));
        advance(0.1);
    }
    // Takes the PIN as a Value so that a case can send an integer such as 42 or text such as
    // 031415, whose leading zero an integer would lose.
    Value pinRequest(Value pin) {
        Value info = Value::dictionary();
        info.set(pairing::TRPairedDeviceRegistryDeviceKey, "phone-1");
        info.set(pairing::TRPairedDeviceRegistryPasscodeKey, std::move(pin));
        return info;
    }

    // Declared first and so destroyed last, after the registry and the flow.
    corvel::testing::TempRoot root;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<KWAdvertisingController> advertising;
    std::shared_ptr<SetupController> flow;
};

TEST_F(ScreensTest, TheLaunchScreenMovesOnAfterFifteenSecondsOnceAProcess) {
    auto launch = showLaunchScreen();
    ASSERT_TRUE(launch);
    EXPECT_TRUE(launch->autoAdvanceTimerRunning());
    advance(13.5);  // shown a second ago: 14.5 s left alone
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
    // 14.5 s plus this second makes 15.5 s, just past the wait of fifteen.
    advance(1);
    EXPECT_EQ(top(), "KWMagnetViewController");
    EXPECT_TRUE(KWLaunchTrestloViewController::autoAdvanceUsedUp());

    // Back on it later: no timer again.
    log::MemorySink sink;
    flow->popToWelkoControllerWithClassAnimated(KWLaunchTrestloViewController::runtimeClass(), false);
    advance(1);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
    EXPECT_TRUE(sink.contains("Skipping auto-advance."));
    // Longer than a whole wait, so a timer that had started again would have moved the screen on.
    advance(20);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
}

TEST_F(ScreensTest, TheInfoPaneAtFourteenSecondsRestartsTheWait) {
    auto launch = showLaunchScreen();
    ASSERT_TRUE(launch);
    advance(13);  // 14 s after it showed
    // The info button is the screen's right bar button item.
    auto info = launch->navigationItem()->rightBarButtonItem();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->_press());
    advance(1);
    auto pane = runtime::cast<KWWhereIsTrestloViewController>(launch->presentedViewController());
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->modalPresentationStyle(), 17);
    EXPECT_EQ(pane->contentScrollView()->crownInputScrollDirection(), 2);
    // The timer stops while the pane covers the screen, so reading the pane cannot end in a jump
    // to pairing.
    EXPECT_FALSE(launch->autoAdvanceTimerRunning());
    advance(5);
    pane->dismissView(nullptr);
    // The wait starts from the beginning: 14 s after the pane closed is still too early, though a
    // timer that was only paused would have had about one second left. The next 1.5 s make 15.5
    // and pass it.
    advance(14);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
    advance(1.5);
    advance(1);
    EXPECT_EQ(top(), "KWMagnetViewController");
}

TEST_F(ScreensTest, APinRequestWhileThePaneIsOpenGoesToThePairingScreensPinPathAndConfirmsIt) {
    auto launch = showLaunchScreen();
    ASSERT_TRUE(launch);
    launch->showWhereIsTrestloPane(nullptr);
    advance(1);
    log::MemorySink sink;
    // The launch screen is covered by the pane here, so the flow has to reach the pairing screen
    // and bring the PIN and the device along.
    postOnMain(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, pinRequest(Value(int64_t(42))));
    advance(1);
    auto magnet = runtime::cast<KWMagnetViewController>(flow->nav()->topViewController());
    ASSERT_TRUE(magnet);
    EXPECT_TRUE(advertising->securePairingEnabled());
    advance(1);
    auto pin = magnet->pinPathController();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->modalPresentationStyle(), 17);
    EXPECT_EQ(pin->pinFlow()->pinCodeLabel()->text(), "000042");
    // The fake's own device is null in this case, so the identifier came from the notification.
    // The count of one shows that the PIN is confirmed once, although the request passes from one
    // screen to another.
    EXPECT_EQ(registry->count("passcode phone-1"), 1u);
    EXPECT_FALSE(sink.contains("000042"));  // PINs never reach the log
    EXPECT_TRUE(magnet->isInUHPFlow());
}

TEST_F(ScreensTest, AnOverlongPinIsShownAsItIsAndLoggedAsTooLong) {
    auto magnet = showPairingScreen();
    ASSERT_TRUE(magnet);
    // Both recorders start before the request, so the counts and the log hold what the request
    // caused.
    testing::NotificationRecorder notes({KWMagicCodePairingDidShowUHP, KWMagicCodePairingDidHideUHP});
    log::MemorySink sink;
    postOnMain(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, pinRequest(Value(int64_t(1234567))));
    advance(1);
    ASSERT_TRUE(magnet->pinPathController());
    EXPECT_EQ(magnet->pinPathController()->pinFlow()->pinCodeLabel()->text(), "1234567");
    EXPECT_TRUE(sink.contains("The PIN is too long"));
    EXPECT_FALSE(sink.contains("1234567"));
    EXPECT_EQ(notes.count(KWMagicCodePairingDidShowUHP), 1u);
    // A request without a PIN is ignored; leaving the path goes back to out of band.
    postOnMain(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, Value::Dictionary{{"device", Value("phone-1")}});
    // The path is still there to be cancelled, which shows that the request without a PIN did not
    // close it.
    magnet->pinPathController()->pinFlow()->pressedCancel(nullptr);
    advance(1);
    EXPECT_FALSE(magnet->isInUHPFlow());
    EXPECT_FALSE(advertising->securePairingEnabled());
    EXPECT_EQ(notes.count(KWMagicCodePairingDidHideUHP), 1u);
}

TEST_F(ScreensTest, TheInformationButtonWaitsForTheNameAndTheLockOnRunsOnce) {
    auto magnet = showPairingScreen();
    ASSERT_TRUE(magnet);
    auto button = runtime::cast<UIButton>(magnet->securePairingButton());
    ASSERT_TRUE(button);
    // The name may exist already, so the disabled state is checked only while it is empty, and
    // advertising is then begun to obtain one.
    if (advertising->advertisingName().empty()) {
        EXPECT_FALSE(button->isEnabled());
        advertising->beginAdvertising();
        advance(1);
    }
    ASSERT_FALSE(advertising->advertisingName().empty());
    postOnMain(KWAdvertisingControllerGeneratedName);
    EXPECT_TRUE(button->isEnabled());

    postOnMain(KWAdvertisingControllerPairingStarted);
    // The second start comes before any lock-on could finish. The single "should continue" below
    // shows that it is not run again.
    postOnMain(KWAdvertisingControllerPairingStarted);
    advance(1);
    EXPECT_TRUE(magnet->alreadyShowedLockOn());
    EXPECT_TRUE(button->isHidden());
    EXPECT_EQ(registry->count("should continue"), 1u);
    // Reason 1 is the Pairing assertion, which keeps the screen on for 300 s instead of 60.
    EXPECT_EQ(flow->screenAssertionReason(), 1);
}

TEST_F(ScreensTest, InPasscodeModeOnlyTheRegistrysPairingStartClosesThePathAndLocksOn) {
    auto magnet = showPairingScreen();
    ASSERT_TRUE(magnet);
    magnet->enterPinFlow();
    advance(1);
    ASSERT_TRUE(magnet->isInUHPFlow());
    EXPECT_TRUE(advertising->securePairingEnabled());
    // While the PIN path is open, this notification changes nothing, although in the case above it
    // starts the lock-on.
    postOnMain(KWAdvertisingControllerPairingStarted);
    advance(1);
    EXPECT_FALSE(magnet->alreadyShowedLockOn());
    magnet->enterPinFlow();  // not opened twice
    EXPECT_TRUE(magnet->pinPathController());

    // The registry's own notification closes the path, records the device from its user info and
    // starts the lock-on.
    postOnMain(pairing::TRPairedDeviceRegistryDeviceDidReceivePairingRequestNotification,
               Value::Dictionary{{"device", Value("phone-1")}});
    advance(1);
    EXPECT_FALSE(magnet->isInUHPFlow());
    EXPECT_TRUE(magnet->alreadyShowedLockOn());
    ASSERT_TRUE(flow->pairedDevice());
    EXPECT_EQ(flow->pairedDevice()->identifier(), "phone-1");
}

// The phone's next screen takes the PIN path away; back on the pairing
// screen, the next PIN request shows its PIN again.
TEST_F(ScreensTest, BackOnThePairingScreenAfterThePhonesNextScreenThePinPathShowsAgain) {
    auto magnet = showPairingScreen();
    ASSERT_TRUE(magnet);
    magnet->enterPinFlow();
    advance(1);
    ASSERT_TRUE(magnet->pinPathController());
    ASSERT_TRUE(magnet->pinPathController()->view()->window());
    // Types 3 and 2 are the terms and the pairing screen, as the checks on top() confirm.
    flow->pushControllerTypeWithIntendedFireTime(3, 0);
    advance(1);
    ASSERT_EQ(top(), "KWTermsViewController");
    flow->popToControllerTypeWithIntendedFireTime(2, 0);
    advance(1);
    ASSERT_EQ(top(), "KWMagnetViewController");
    // The flag must follow what is on the screen. An open path is not opened twice, so a flag left
    // true could keep the next PIN from showing.
    EXPECT_FALSE(magnet->isInUHPFlow()) << "no path shows";
    // Read as the number 31415 and padded to six digits again, so the leading zero survives.
    postOnMain(pairing::TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, pinRequest(Value("031415")));
    advance(1);
    auto pin = magnet->pinPathController();
    ASSERT_TRUE(pin) << "the PIN request shows nothing";
    // A controller that merely exists is not enough: it has to be presented by this screen and,
    // below, be in a window.
    EXPECT_EQ(magnet->presentedViewController(), pin);
    EXPECT_TRUE(pin->view()->window());
    EXPECT_EQ(pin->pinFlow()->pinCodeLabel()->text(), "031415");
}

TEST_F(ScreensTest, TheManualPathIsOfferedOnlyOnInternalInstallsWithTheAutomationSwitch) {
    // The switch is on from the start, so the first half shows that it does nothing on an install
    // that is not internal.
    ASSERT_TRUE(prefs::setValue("com.ovrin.PairingGuide.automationhelper", "_ShowInternalAutomationUI", Value(true)));
    setInternal(false);
    auto magnet = showPairingScreen();
    ASSERT_TRUE(magnet);
    EXPECT_EQ(magnet->buttonTitle(), "");
    magnet->buttonPressed(nullptr);
    EXPECT_FALSE(magnet->manualPathController());

    // The pairing screen stays up while the fact changes, so its title and button must follow the
    // present value and not one read when it opened.
    setInternal(true);
    advertising->beginAdvertising();
    advance(1);
    // Set once advertising has begun, so the bytes shown are known: DE, AD and 01 appear as
    // DEAD01.
    advertising->keyManager()->setOOBKey({0xDE, 0xAD, 0x01});
    EXPECT_EQ(magnet->buttonTitle(), "Automation");
    magnet->buttonPressed(nullptr);
    advance(1);
    auto manual = magnet->manualPathController();
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->manualView()->deviceName()->text(), "QUI: " + advertising->advertisingName());
    EXPECT_EQ(manual->manualView()->btData()->text(), "BT: DEAD01");
    EXPECT_TRUE(magnet->isInUHPFlow());
}

}  // namespace
}  // namespace companion
