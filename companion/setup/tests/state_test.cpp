// The app delegate and the setup state: assertions, the background task,
// aborts, the battery trap, the inactivity shut-down, reset, the lost link,
// the restart menu and completion. The flow runs on the flow test's screens.

#include <gtest/gtest.h>

#include <thread>

#include "companion/setup/app/application.h"
#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/log/log.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setupsupport/setup_support.h"
#include "platform/shell/shell.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using platform::runtime::Id;
using testing::FakeRegistry;

TEST(SetupTables, ScreenAssertionReasonsAndAbortReasons) {
    // Reasons without a row of their own, such as 4 and 99, fall back to Normal with 60 s.
    struct {
        uint64_t reason;
        const char *name;
        double timeout;
    } assertions[] = {{0, "Normal", 60}, {1, "Pairing", 300}, {2, "Launch", 60}, {3, "SyncTrap", 60}, {4, "Normal", 60}, {99, "Normal", 60}};
    for (const auto &a : assertions) {
        EXPECT_STREQ(ScreenAssertionInfoForReason(a.reason).name, a.name) << a.reason;
        EXPECT_EQ(ScreenAssertionInfoForReason(a.reason).timeout, a.timeout) << a.reason;
    }
    // The text and the key are separate: the key is what the registry receives, so reason 3
    // appears in the fake as "abort BackgroundAssertionExpired". Reasons 4 and 8 have different
    // texts but share one key, and -1 is treated like 7.
    struct {
        int64_t reason;
        const char *text, *key;
    } aborts[] = {{0, "Message Send Failed", "MessageSendFailed"},
                  {1, "Pairing Time Out", "PairingTimeout"},
                  {2, "Pairing Failure", "PairingFailure"},
                  {3, "Background Assertion Expired", "BackgroundAssertionExpired"},
                  {4, "Cancelled Pin Path", pairing::TRPairingAbortReasonUserRequest},
                  {5, "User Reset Dead Transport", "UserResetDeadTransport"},
                  {6, "User Reset Welko", ""},
                  {7, "Unknown Reason", "UnknownReason"},
                  {8, "User Dismissed Pairing Controller", pairing::TRPairingAbortReasonUserRequest},
                  {-1, "Unknown Reason", "UnknownReason"}};
    for (const auto &a : aborts) {
        EXPECT_EQ(PairingAbortReasonText(a.reason), a.text) << a.reason;
        EXPECT_EQ(PairingAbortReasonKey(a.reason), a.key) << a.reason;
    }
    // Pins the length as well as the first entry, so adding or removing a service fails here until
    // the count is changed.
    EXPECT_EQ(KWSetupAlertAllowList().size(), 8u);
    EXPECT_EQ(KWSetupAlertAllowList().front(), "com.ovrin.PairingGuide-KWSetupAlertServiceIdentifier");
}

// Starts the whole app over a fake registry: the flow is made first, then the application with its
// delegate, and a second passes so that the first screen is up. Each case then acts as the system,
// the registry or the link would.
class SetupStateTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        shell::resetShell();
        // Full and unplugged, set before the flow exists, because a level under one half would
        // bring up the battery screen instead of the first screen.
        UIDevice::currentDevice()->_setBatteryLevelState(1, UIDeviceBatteryStateUnplugged);
        registry = std::make_shared<FakeRegistry>();
        advertising = KWAdvertisingController::createWithRegistry(registry, KWOutOfBandKeyManager::create());
        // Made before the launch, so the delegate started below works with this flow and its
        // aborts reach this registry.
        flow = SetupController::createWithPairing(registry, advertising, nullptr);
        // Counts the requests to end the process, where a real handler would end it.
        flow->setSuspendHandler([this] { ++terminated; });
        app = UIApplication::launch("", "Application");
        ASSERT_TRUE(app);
        delegate = Application::shared();
        ASSERT_TRUE(delegate);
        advance(1);
    }
    void TearDown() override {
        // The references held here go before the application is reset, and the flow and the
        // advertising controller follow after it.
        delegate.reset();
        app.reset();
        UIApplication::_reset();
        flow.reset();
        advertising.reset();

        // The device object is shared by the whole process, so the battery state of a case must
        // not stay behind.
        UIDevice::currentDevice()->_setBatteryLevelState(1, UIDeviceBatteryStateUnknown);
        UITestCase::TearDown();
    }
    std::string top() {
        Id t = flow->nav()->topViewController();
        return t ? t->objectClass()->name() : "";
    }
    // Finds the class by its name in the runtime and goes through the call that a finished screen
    // makes, so the flow's own checks apply.
    void push(const char *name) {
        flow->welkoControllerDoneNextControllerClass(flow->nav()->topViewController(), runtime::classFromString(name));
        advance(1);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<KWAdvertisingController> advertising;
    std::shared_ptr<SetupController> flow;
    std::shared_ptr<UIApplication> app;
    std::shared_ptr<Application> delegate;
    int terminated = 0;
};

TEST_F(SetupStateTest, LaunchTakesTheAlertSuppressionAndTheLaunchAssertionThenNormalOnes) {
    ASSERT_TRUE(delegate->alertAssertion());
    EXPECT_EQ(delegate->alertAssertion()->allowedServices(), KWSetupAlertAllowList());
    // Suppression works by a list: a service that is not on it is refused.
    EXPECT_FALSE(shell::WHLSAlertSuppressionAssertion::_alertServiceAllowed("com.ovrin.other.alert"));
    ASSERT_TRUE(delegate->backlightAssertion());
    EXPECT_EQ(delegate->backlightAssertion()->timeout(), 60);
    EXPECT_TRUE(delegate->backlightAssertion()->preventsGestures());
    EXPECT_FALSE(delegate->initialLaunch());
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");

    // A renewal is silent and restarts the time-out.
    log::MemorySink sink;
    // Reason 1 is taken while the Normal assertion is still held, so the time-out goes from 60 to
    // 300 without a log line. Only after the release does taking one count as new.
    delegate->takeScreenAssertionExtended(1);
    EXPECT_FALSE(sink.contains("New Screen Assertion"));
    EXPECT_EQ(delegate->backlightAssertion()->timeout(), 300);
    delegate->releaseScreenAssertion();
    EXPECT_FALSE(delegate->backlightAssertion());
    delegate->takeScreenAssertionExtended(0);
    EXPECT_TRUE(sink.contains("New Screen Assertion (Reason Normal) (Enabled YES)"));
    delegate->lockMaxBrightness(true);
    // The lock sets a floor for the brightness, and releasing it takes the floor back to 0.
    EXPECT_EQ(shell::WHLSMinimumBrightnessAssertion::_activeMinimumNits(), shell::kWHLSMinimumBrightnessNits);
    delegate->lockMaxBrightness(false);
    EXPECT_EQ(shell::WHLSMinimumBrightnessAssertion::_activeMinimumNits(), 0);
}

TEST_F(SetupStateTest, TwoResignsKeepOneBackgroundTaskAndTheExpiryResetsAndAbortsWithThree) {
    app->_resignActive();
    const uint64_t task = delegate->backgroundTaskID();
    ASSERT_NE(task, UIApplication::UIBackgroundTaskInvalid);
    // 400 s of the 600 s are used up before the second resign, which is enough to tell a restarted
    // timer from one that ran on.
    advance(400);
    log::MemorySink sink;
    delegate->applicationWillResignActive(app);  // again, without becoming active
    EXPECT_TRUE(sink.contains("Setup Tried to Take a Second Background Assertion!"));
    EXPECT_EQ(delegate->backgroundTaskID(), task);
    EXPECT_EQ(app->_backgroundTasks().size(), 1u);
    // 999 s after the first resign the task is still there, since the count began again.
    advance(599);  // restarted: 600 s from the second resign
    EXPECT_EQ(delegate->backgroundTaskID(), task);
    // 601 s after the second resign the time is up: the task ends, the flow resets and the pairing
    // is aborted.
    advance(2);
    EXPECT_EQ(delegate->backgroundTaskID(), UIApplication::UIBackgroundTaskInvalid);
    EXPECT_TRUE(app->_backgroundTasks().empty());
    EXPECT_TRUE(delegate->didExpireInBackground());
    EXPECT_EQ(registry->count("abort BackgroundAssertionExpired"), 1u);
    // The stored failure code is the abort reason itself, 3, while the registry is given the key
    // as text.
    EXPECT_EQ(prefs::copyValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastFailureCodeKey).intValue(), 3);
    app->_becomeActive();
    EXPECT_FALSE(delegate->didExpireInBackground());
}

TEST_F(SetupStateTest, SyncTrappedTheTaskHasNoExpiryUntilTheTrapIsLeft) {
    delegate->setSyncTrapEnabled(true);
    app->_resignActive();
    EXPECT_NE(delegate->backgroundTaskID(), UIApplication::UIBackgroundTaskInvalid);
    EXPECT_FALSE(delegate->expiryTimerRunning());
    // An hour is six times the usual 600 s, so a timer started in spite of the trap would have
    // fired.
    advance(3600);
    EXPECT_NE(delegate->backgroundTaskID(), UIApplication::UIBackgroundTaskInvalid);
    // Leaving the trap while still in the background ends the task at once and does not start a
    // fresh wait.
    delegate->setSyncTrapEnabled(false);
    EXPECT_EQ(delegate->backgroundTaskID(), UIApplication::UIBackgroundTaskInvalid);
}

TEST_F(SetupStateTest, AbortSixUnpairsAndErasesAndRecordsNoCode) {
    // Gives the registry a device to unpair, so the first abort takes the path with a device.
    registry->device = pairing::TRDevice::createWithDictionary(Value(Value::Dictionary{{"id", Value("phone-1")}}));
    delegate->abortPairing(6);
    EXPECT_EQ(registry->count("unpair phone-1 BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2 obliterate"), 1u);
    EXPECT_TRUE(prefs::copyValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastFailureCodeKey).isNull());
    // rfind from position 0 finds only a match at the start, so this checks that no call begins
    // with "abort ".
    for (auto &c : registry->calls) EXPECT_NE(c.rfind("abort ", 0), 0u) << c;
    // A refused unpair falls back once to the erase without a device.
    registry->unpairError = Error("com.ovrin.tikoregistry.error", 1, {});
    delegate->abortPairing(6);
    EXPECT_EQ(registry->count("unpair (none) BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2 obliterate"), 1u);

    // A reason that is not in the table is stored as it is, 42, while its key becomes
    // UnknownReason.
    delegate->abortPairing(42);
    EXPECT_EQ(registry->count("abort UnknownReason"), 1u);
    EXPECT_EQ(prefs::copyValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastFailureCodeKey).intValue(), 42);
}

TEST_F(SetupStateTest, APairingFailureWithCodeNineteenNeitherResetsNorAborts) {
    // With this default on, an ordinary failure aborts, so the missing abort for code 19 is due to
    // the code and not to the setting.
    KWSetUserDefault("AbortPairingForAllFailureAlerts", Value(true));
    // Moves off the first screen, so that a reset to the root can be seen.
    push("KWLaunchTrestloViewController");
    log::MemorySink sink;
    auto post = [](int64_t code) {
        Value info = Value::dictionary();
        info.set("error", Error("com.ovrin.tikoregistry.error", code, {{"englishMessage", Value("why")}}).toValue());
        notify::Center::defaultCenter().post(KWAdvertisingControllerPairingFailed, nullptr, info);
    };
    post(19);
    advance(1);
    EXPECT_TRUE(sink.contains("Pairing Was Aborted Somewhere"));
    EXPECT_EQ(registry->count("abort PairingFailure"), 0u);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");
    // The registry's code is stored even though nothing is aborted, under a key of its own, apart
    // from the last failure code of an abort.
    EXPECT_EQ(prefs::copyValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastRegistryFailureCodeKey).intValue(), 19);
    // Any code but 19 would not prove a rule for all, but 7 shows the usual path: the abort with
    // PairingFailure and the return to the root.
    post(7);
    advance(1);
    EXPECT_EQ(registry->count("abort PairingFailure"), 1u);
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");  // reset to the root
}

TEST_F(SetupStateTest, AFailedMessageAbortsOnTheMainQueueNotThePostingThread) {
    std::thread poster([] {
        notify::Center::defaultCenter().post(setuplink::KWTrestloMessageFailedToSend, nullptr,
                                             Value(Value::Dictionary{{setuplink::KWTrestloMessageError, Value("gone")}}));
    });
    // The post is complete once the thread has ended, so the count of zero below shows that the
    // abort was only queued, not still on its way.
    poster.join();
    EXPECT_EQ(registry->count("abort MessageSendFailed"), 0u);
    testing::drainMain();
    EXPECT_EQ(registry->count("abort MessageSendFailed"), 1u);
}

TEST_F(SetupStateTest, TheBatteryTrapsBeforePairingOnly) {
    // The trap needs a level under one half and no charger: 0.49 unplugged traps and 0.5 does not.
    // A level of -1, which means unknown, does not trap, nor does 0.1 while charging or full.
    struct {
        float level;
        int64_t state;
        bool trap;
    } cases[] = {{0.49f, UIDeviceBatteryStateUnplugged, true}, {0.5f, UIDeviceBatteryStateUnplugged, false},
                 {-1, UIDeviceBatteryStateUnplugged, false},   {0.1f, UIDeviceBatteryStateCharging, false},
                 {0.1f, UIDeviceBatteryStateFull, false}};
    for (const auto &c : cases) {
        UIDevice::currentDevice()->_setBatteryLevelState(c.level, c.state);
        EXPECT_EQ(flow->needsToBlockForBatteryLevel(), c.trap) << c.level << " " << c.state;
    }
    UIDevice::currentDevice()->_setBatteryLevelState(0.3f, UIDeviceBatteryStateUnplugged);
    advance(1);
    EXPECT_EQ(top(), "KWBatteryLevelWarningViewController");
    // The level stays at 0.3, so it is the charger alone that takes the warning away.
    UIDevice::currentDevice()->_setBatteryLevelState(0.3f, UIDeviceBatteryStateCharging);
    advance(2);
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");

    push("KWMagnetViewController");
    log::MemorySink sink;
    // Lower than the level that trapped before, yet on the pairing screen it is only logged, so a
    // pairing under way is not interrupted.
    UIDevice::currentDevice()->_setBatteryLevelState(0.2f, UIDeviceBatteryStateUnplugged);
    advance(1);
    EXPECT_TRUE(sink.contains("...and we're in the middle of pairing (KWMagnetViewController)!"));
    EXPECT_EQ(top(), "KWMagnetViewController");
}

TEST_F(SetupStateTest, TheLinksLockOnAndCrownSideFromItsOwnQueueActOnTheMainThread) {
    push("KWMagnetViewController");
    ASSERT_EQ(top(), "KWMagnetViewController");
    std::thread link([this] {
        flow->showLockedOnAnimation();
        flow->setCrownOrientationRight(false);
    });
    link.join();
    // Nothing of the flow was touched on the link's thread.
    EXPECT_EQ(registry->count("should continue"), 0u);
    // The side is optional, and unset is not the same as false, so presence is tested before the
    // queue is drained and the value after.
    EXPECT_FALSE(flow->crownOrientationRight().has_value());
    testing::drainMain();
    EXPECT_EQ(registry->count("should continue"), 1u);
    // The fake remembers the thread of the last such call, which has to be this one, the main
    // thread, and not the link's.
    EXPECT_EQ(registry->continuedOn, std::this_thread::get_id());
    EXPECT_EQ(flow->crownOrientationRight(), std::optional<bool>(false));
}

TEST_F(SetupStateTest, TheTestInactivityShutdownEndsThirtySecondsInTheBackgroundOnBattery) {
    // This default shortens the inactivity wait to 30 s, so the case need not cross the usual
    // three hours.
    KWSetUserDefault("KWSetupTestInactivityShutdown", Value(true));
    app->_enterBackground();
    EXPECT_TRUE(flow->inactivityTimerRunning());
    advance(29);
    EXPECT_EQ(flow->shutdownsRequested(), 0);
    // 29 and 1.5 make 30.5 s, just past the wait.
    advance(1.5);
    EXPECT_EQ(flow->shutdownsRequested(), 1);
    // The screen assertion must be gone by the shutdown, or it would go on holding the screen.
    EXPECT_FALSE(delegate->backlightAssertion());
}

// The registry posts its compatibility state on its own queue: the
// inactivity timer it stops is the main thread's.
TEST_F(SetupStateTest, TheRegistrysUpdateStateFromItsOwnQueueStopsTheTimerOnTheMainThread) {
    // The battery is full and unplugged from SetUp, so going to the background starts the timer.
    app->_enterBackground();
    ASSERT_TRUE(flow->inactivityTimerRunning());
    std::thread registryQueue([] {
        notify::Center::defaultCenter().post(
            pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification, nullptr,
            Value(Value::Dictionary{{pairing::TRPairedDeviceRegistryCompatibilityStateKey, Value(int64_t(2))}}));
    });
    registryQueue.join();
    // Still running although the post is done: the observer only queued its work for the main
    // thread.
    EXPECT_TRUE(flow->inactivityTimerRunning());
    testing::drainMain();
    EXPECT_FALSE(flow->inactivityTimerRunning());
}

TEST_F(SetupStateTest, ATimerFiringPastTwiceItsIntervalRestartsInsteadOfShuttingDown) {
    app->_enterBackground();
    ASSERT_TRUE(flow->inactivityTimerRunning());
    // Only the date jumps, by 21601 - 10800 = 10801 s. When the timer fires after its 10800 s,
    // 21601 s seem to have passed, one more than twice the interval, so the dates are not believed
    // and the timer starts again.
    clock_->setCurrentDate(clock_->date() + std::chrono::seconds(21601 - 10800));
    log::MemorySink sink;
    advance(10801);
    EXPECT_EQ(flow->shutdownsRequested(), 0);
    EXPECT_TRUE(sink.contains("dates were bogus"));
    EXPECT_TRUE(flow->inactivityTimerRunning());
    // No jump this time, so the restarted timer finds a plausible time and asks for the shutdown.
    advance(10801);
    EXPECT_EQ(flow->shutdownsRequested(), 1);
    // Charging, or all steps done, starts none.
    flow->stopInactivityTimer();
    UIDevice::currentDevice()->_setBatteryLevelState(1, UIDeviceBatteryStateCharging);
    // The timer was stopped just before, so if one were running now, this call would have started
    // it.
    flow->checkAndStartInactivityTimer();
    EXPECT_FALSE(flow->inactivityTimerRunning());
}

TEST_F(SetupStateTest, AResetWaitsForTheRegistryOverThePairingScreen) {
    push("KWMagnetViewController");
    // Set before the reset, which then has to wait and leaves the pairing screen where it is.
    advertising->setUnpairingInProgress(true);
    flow->reset();
    EXPECT_TRUE(flow->waitingForTikoRegistry());
    EXPECT_EQ(top(), "KWMagnetViewController");
    // Cleared before the notification is posted, so an observer that looks at the flag finds the
    // unpairing finished.
    advertising->setUnpairingInProgress(false);
    notify::Center::defaultCenter().post(KWAdvertisingControllerUnpairingFinished);
    advance(1);
    EXPECT_FALSE(flow->waitingForTikoRegistry());
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");
    // The default of -1 tells a missing key from the 0 that the reset writes.
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupDoneKey).intValue(-1), 0);
}

TEST_F(SetupStateTest, AnUnpairingUnderWayStallsThePairingScreenUntilItFinishes) {
    // Set before the push, so the pairing screen comes up with the unpairing already under way.
    advertising->setUnpairingInProgress(true);
    push("KWMagnetViewController");
    auto stall = flow->stallView();
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->alpha(), 1);
    advertising->setUnpairingInProgress(false);
    notify::Center::defaultCenter().post(KWAdvertisingControllerUnpairingFinished);
    advance(1);
    EXPECT_FALSE(flow->stallView());
    // The local pointer keeps the view alive after the flow has let go of it, so its removal from
    // the screen can be checked as well.
    EXPECT_FALSE(stall->superview());
}

TEST_F(SetupStateTest, AnUnreachableTransportShowsTheAlertOnceAndResetAbortsWithFive) {
    push("KWLaunchTrestloViewController");
    flow->transportBecameUnreachable();
    advance(1);
    // The sink starts after the first alert, so the message can only come from the second call.
    log::MemorySink sink;
    flow->transportBecameUnreachable();
    advance(1);
    EXPECT_TRUE(sink.contains("Reachability alert already presented, not presenting twice"));
    auto alert = flow->reachabilityAlertController();
    ASSERT_TRUE(alert);
    EXPECT_EQ(flow->nav()->presentedViewController(), alert);
    auto actions = objectsOf(alert->actions());
    ASSERT_EQ(actions.size(), 2u);
    // The first action is the reset. Its handler is called directly, in place of a tap.
    runtime::cast<KUICAlertAction>(actions[0])->handler()();
    advance(1);
    EXPECT_EQ(registry->count("abort UserResetDeadTransport"), 1u);
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");
}

TEST_F(SetupStateTest, TheRestartMenusConfirmationUnpairsAndErases) {
    flow->heldHardwareButton();
    EXPECT_TRUE(KUICActionController::_currentActionController());
    // The confirmation is called on the flow itself and not through the menu, so the case
    // dismisses the menu at its end.
    flow->actionControllerDidConfirm();
    advance(1);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupDoneKey).isBool(), false);  // reset wrote 0 after
    // This case sets no device on the fake, so the unpair line names none.
    EXPECT_EQ(registry->count("unpair (none) BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2 obliterate"), 1u);
    // The current menu is kept by the class and would otherwise still be up in the next case.
    KUICActionController::dismissCurrentActionController();
}

TEST_F(SetupStateTest, TheRestartMenusTitleAndMessageAreCentredOnTheScreen) {
    flow->heldHardwareButton();
    auto menu = runtime::cast<KUICActionController>(KUICActionController::_currentActionController());
    ASSERT_TRUE(menu);
    auto header = menu->actionGroup()->headerView();
    ASSERT_TRUE(header);
    const CGFloat W = UIScreen::mainScreen()->bounds().size.width;
    for (const Id &v : objectsOf(header->subviews())) {
        auto label = runtime::cast<UILabel>(v);
        ASSERT_TRUE(label);
        SCOPED_TRACE(label->text());
        // A null target converts to window coordinates, so the offsets of the header and of the
        // views around it count too.
        const CGRect f = label->convertRectToView(label->bounds(), nullptr);
        EXPECT_GE(f.origin.x, 0);
        EXPECT_LE(CGRectGetMaxX(f), W);
        // Half a point allows for rounding. Centring alone would let a label that is too wide run
        // off both edges, which the two checks above rule out.
        EXPECT_NEAR(CGRectGetMidX(f), W / 2, 0.5);
    }
    KUICActionController::dismissCurrentActionController();
}

TEST_F(SetupStateTest, CompletionWritesTheSetupStateAndEndsAtOnceWhenInactive) {
    testing::NotificationRecorder notes({});
    // False writes both keys as 0 and does not leave them out, as the default of -1 shows.
    flow->setSetupComplete(false);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupDoneKey).intValue(-1), 0);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupFinishedAllStepsKey).intValue(-1), 0);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupVersionKey).intValue(), setupsupport::kCurrentSetupVersion);
    EXPECT_EQ(prefs::copyValue("com.ovrin.mauvelwelko.notbackedup", "CloudConfigPresented").boolValue(), true);
    flow->setSetupComplete(true);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupDoneKey).intValue(), 1);
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, setupsupport::kSetupFinishedAllStepsKey).intValue(), 1);
    // Each key must be there and hold a boolean false: a missing key or an integer 0 fails the
    // isBool part.
    for (const char *key : {"WelkoRelaunchingForLanguageChangeKey", "OvrinIDForceUpgrade", "KWRebootingForLanguageChange"})
        EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, key).isBool() && !prefs::copyValue(kPairingGuideDomain, key).boolValue(), true) << key;

    flow->suspendApp();  // active: dismissed through the shell
    EXPECT_EQ(flow->dismissalsRequested(), 1);
    EXPECT_EQ(terminated, 0);
    // With all steps done, entering the background calls the suspend handler at once, without
    // waiting for the inactivity timer.
    app->_enterBackground();
    EXPECT_EQ(terminated, 1);  // done: the background ends the process
}

}  // namespace
}  // namespace companion
