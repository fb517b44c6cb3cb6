// The state around setup: the battery, the registry, the link to the phone,
// the app's activity and the passing of time.

#include <cmath>
#include <cstdlib>

#include "companion/setup/language/kw_setup_orientation_controller.h"
#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "companion/setup/views/battery_warning_view_controller.h"
#include "companion/setup/views/overlay_views.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setupsupport/setup_support.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell.h"
#include "platform/ui/inspection.h"
#include "platform/ui/ui.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

std::string nameOf(const Id &object) { return object ? object->objectClass()->name() : std::string("(null)"); }
bool isExactly(const Id &object, const char *name) { return object && object->objectClass()->name() == name; }

constexpr const char *kNotBackedUpDomain = "com.ovrin.mauvelwelko.notbackedup";
constexpr const char *kUIKitDomain = "com.ovrin.UIKit";
constexpr const char *kPreferredContentSizeKey = "UIPreferredContentSizeCategoryName";

void fade(const std::shared_ptr<UIView> &view, CGFloat alpha, double duration) {
    if (!view) return;
    AnimationTiming timing;
    timing.duration = duration;
    runAnimationBlock(timing, [view, alpha] { view->setAlpha(alpha); }, nullptr);
}

const char *batteryStateName(int64_t state) {
    switch (state) {
        case UIDeviceBatteryStateUnknown: return "UIDeviceBatteryStateUnknown";
        case UIDeviceBatteryStateUnplugged: return "UIDeviceBatteryStateUnplugged";
        case UIDeviceBatteryStateCharging: return "UIDeviceBatteryStateCharging";
        case UIDeviceBatteryStateFull: return "UIDeviceBatteryStateFull";
        default: return "Invalid Battery State";
    }
}

}  // namespace

SetupController::~SetupController() {
    for (auto t : stateTokens_) notify::Center::defaultCenter().removeObserver(t);
    for (int t : namedTokens_) notify::cancel(t);
    if (trestloController_) trestloController_->setDelegate(nullptr);
    if (window_) window_->setActionDelegate(nullptr);
}

void SetupController::observeState(const std::string &name, std::function<void(SetupController &, const Value &)> handler) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    stateTokens_.push_back(notify::Center::defaultCenter().addObserver(name, nullptr, nullptr, [weak, handler](const notify::Notification &n) {
        if (auto self = runtime::cast<SetupController>(weak.lock())) handler(*self, n.userInfo);
    }));
}

void SetupController::observeNamed(const std::string &name, std::function<void(SetupController &)> handler) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    int token = -1;
    if (notify::registerDispatch(name, &token, dispatch::Queue::main(), [weak, handler](int) {
            if (auto self = runtime::cast<SetupController>(weak.lock())) handler(*self);
        }) == notify::kStatusOK)
        namedTokens_.push_back(token);
}

void SetupController::initState() {
    observeState("KWMagicCodePairingDidShowUHP", [](SetupController &s, const Value &) { s.didShowUHP(); });
    observeState("KWMagicCodePairingDidHideUHP", [](SetupController &s, const Value &) { s.didHideUHP(); });
    observeState(pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification,
                 [](SetupController &s, const Value &info) { s.enteredCompatibilityState(KWCompatibilityStateFromUserInfo(info)); });
    observeState(KWAdvertisingControllerUnpairingFinished, [](SetupController &s, const Value &) { s._tikoregistryUnpairingFinished(); });
    observeState(UIDeviceBatteryStateDidChangeNotification, [](SetupController &s, const Value &) { s._batteryStateChanged(); });
    observeState(UIDeviceBatteryLevelDidChangeNotification, [](SetupController &s, const Value &) { s._batteryLevelChanged(); });
    // Test hooks of internal installs only.
    if (setuplink::KWIsInternalInstall()) {
        observeNamed("TikoWelkoTestLockOnAnimation", [](SetupController &s) {
            KWSetupLog("__TestLockedOnAnimation");
            s.showLockedOnAnimation();
        });
        observeNamed("TikoWelkoTestBatteryChangedNotification", [](SetupController &s) {
            KWSetupLog("__TestBatteryStateChanged");
            s._batteryStateChanged();
        });
    }
}

void SetupController::observeRun() {
    observeState(UIDeviceBatteryStateDidChangeNotification, [](SetupController &s, const Value &) {
        KWSetupLog("batteryStateDidChange");
        s.resetInactivityTimer();
    });
    observeState(UIApplicationSignificantTimeChangeNotification, [](SetupController &, const Value &) { KWSetupLog("significantTimeChange"); });
    observeNamed(shell::kWHLSSetupSnapshotRemovedNotification, [](SetupController &) {});
    observeNamed("com.ovrin.mauvelwelko.SetupStateChanged", [](SetupController &) {});
}

// ---- inactivity ----

double SetupController::inactivityInterval() const { return KWUserDefaultBool("KWSetupTestInactivityShutdown") ? 30 : 10800; }

void SetupController::checkAndStartInactivityTimer() {
    if (inactivityTimer_) return;
    auto app = UIApplication::sharedApplication();
    if (!app || app->applicationState() != UIApplicationStateBackground) return;
    if (registry_ && registry_->compatibilityState() == pairing::TRCompatibilityStateUpdate) return;
    if (UIDevice::currentDevice()->batteryState() != UIDeviceBatteryStateUnplugged) return;
    if (KWUserDefaultValue(setupsupport::kSetupFinishedAllStepsKey).intValue() != 0) return;
    inactivityTimerStartDate_ = dispatch::currentDate();
    KWSetupLog("Setup Assistant Starting inactivity timer");
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    inactivityTimer_ = std::make_unique<dispatch::PersistentTimer>(inactivityInterval(), "com.ovrin.mauvelwelko.inactivitytimer", [weak] {
        if (auto self = runtime::cast<SetupController>(weak.lock())) self->_inactivityTimerFired();
    });
    inactivityTimer_->setMinimumEarlyFireProportion(1);
    inactivityTimer_->scheduleInRunLoop(dispatch::RunLoop::main());
}

void SetupController::stopInactivityTimer() {
    if (!inactivityTimer_) return;
    KWSetupLog("Setup Assistant Stopping inactivity timer.");
    inactivityTimerStartDate_.reset();
    inactivityTimer_->invalidate();
    inactivityTimer_.reset();
}

void SetupController::resetInactivityTimer() {
    stopInactivityTimer();
    checkAndStartInactivityTimer();
}

void SetupController::_inactivityTimerFired() {
    const double interval = inactivityInterval();
    const double elapsed = inactivityTimerStartDate_
                               ? std::abs(std::chrono::duration<double>(dispatch::currentDate() - *inactivityTimerStartDate_).count())
                               : -1;
    if (inactivityTimerStartDate_ && elapsed <= 2 * interval) {
        KWSetupLog("Setup Assistant - Inactivity Timer Fired! Halting system.");
        stopInactivityTimer();
        releaseScreenAssertion();
        Error error;
        if (!shell::shutdownWithOptions({"Setup inactivity", 0}, &error)) KWSetupLog("Shut-down refused: %@", error.description());
        ++shutdowns_;
        return;
    }
    KWSetupLog("Setup Assistant - Inactivity timer fired but dates were bogus (%f instead of ~%f). Resetting Timeout.", elapsed, interval);
    inactivityTimer_.reset();
    inactivityTimerStartDate_.reset();
    checkAndStartInactivityTimer();
}

// ---- battery ----

float SetupController::_requiredBatteryLevel() const {
    if (setuplink::KWIsInternalInstall()) {
        Value fake = KWUserDefaultValue("KWSetupFakeRequiredBatteryLevel");
        if (fake.isNumber()) {
            KWSetupLog("You are faking Required Battery Level %f!!!!", fake.realValue());
            return float(fake.realValue());
        }
    }
    return 0.5f;
}

float SetupController::_batteryLevel() const {
    if (setuplink::KWIsInternalInstall()) {
        Value fake = KWUserDefaultValue("KWSetupFakeBatteryLevel");
        if (fake.isNumber()) {
            KWSetupLog("You are faking Battery Level %f!!!!", fake.realValue());
            return float(fake.realValue());
        }
    }
    return UIDevice::currentDevice()->batteryLevel();
}

bool SetupController::_connectedToPowerState() const {
    if (setuplink::KWIsInternalInstall()) {
        Value fake = KWUserDefaultValue("KWSetupFakePowerConnectedState");
        if (fake.isBool()) {
            KWSetupLog("You are faking Battery State!!!! %@", std::string(fake.boolValue() ? "YES" : "NO"));
            return fake.boolValue();
        }
    }
    const int64_t state = UIDevice::currentDevice()->batteryState();
    return state == UIDeviceBatteryStateCharging || state == UIDeviceBatteryStateFull;
}

bool SetupController::needsToBlockForBatteryLevel() const {
    const bool power = _connectedToPowerState();
    const float level = _batteryLevel(), required = _requiredBatteryLevel();
    KWSetupLog("Connected To Power: %d / Battery State: %@ / Battery Level: %f / %f", int(power),
               std::string(batteryStateName(UIDevice::currentDevice()->batteryState())), level, required);
    const bool trap = level >= 0 && !power && level < required;
    if (trap) KWSetupLog("We Need Trap For Battery!");
    return trap;
}

void SetupController::popToBatteryTrapIfNeeded() {
    if (!nav_ || !needsToBlockForBatteryLevel()) return;
    KWSetupLog("Looks like we need to BatteryTrap...");
    Id top = nav_->topViewController();
    bool beforePairing = false;
    for (const char *name : {"KWLaunchTrestloViewController", "KWBringDevicesNearViewController", "WelkoLanguageController",
                             "WelkoLocaleController"})
        beforePairing = beforePairing || isExactly(top, name);
    if (!beforePairing) {
        KWSetupLog("...and we're in the middle of pairing (%@)!", nameOf(top));
        return;
    }
    KWSetupLog("...and we're prior to pairing, pop back to BatteryTrap.");
    std::vector<Id> stack(nav_->stack().begin(), nav_->stack().end());
    if (stack.empty() || !isExactly(stack.front(), "KWBatteryLevelWarningViewController")) {
        Id trap = newScreen(KWBatteryLevelWarningViewController::runtimeClass());
        if (!trap) return;
        stack.insert(stack.begin(), trap);
        nav_->setViewControllersAnimated(arrayOf(stack), false);
        welkoControllers_.insert(welkoControllers_.begin(), trap);
    }
    nav_->popToViewControllerAnimated(nav_->stack().front(), true);
}

void SetupController::_batteryLevelChanged() { popToBatteryTrapIfNeeded(); }

void SetupController::_batteryStateChanged() {
    if (_connectedToPowerState()) {
        KWSetupLog("Notify That We Can Untrap For Battery!");
        notify::Center::defaultCenter().post(KWSetupControllerBatteryWarningStateChanged);
        return;
    }
    popToBatteryTrapIfNeeded();
}

// ---- registry and reset ----

bool SetupController::needsToBlockForTikoRegistry() const {
    const bool busy = advertising_ && (advertising_->unpairingInProgress() || advertising_->pairingAborted() || advertising_->pairingFailed());
    KWSetupLog("TikoRegistry is %@ topController=%@", std::string(busy ? "NOT READY" : "READY"),
               nameOf(nav_ ? nav_->topViewController() : Id()));
    return busy;
}

void SetupController::_tikoregistryUnpairingFinished() {
    if (!waitingForTikoRegistry_) {
        // The unpairing the stall view waited for is over.
        if (stallView_) removeStallViewAndStartMovie();
        return;
    }
    KWSetupLog("Was waiting for TR to be ready. Setup-Reset can continue!");
    reset();
}

void SetupController::reset() {
    Id top = nav_ ? nav_->topViewController() : nullptr;
    const bool pairingScreen = isExactly(top, "KWMagnetViewController") &&
                               !(respondsToSelector(top, "isInUHPFlow"_sel) && send<bool>(top, "isInUHPFlow"_sel));
    if (needsToBlockForTikoRegistry() && (pairingScreen || isExactly(top, "KWPlaceholderViewController"))) {
        waitingForTikoRegistry_ = true;
        KWSetupLog("Wanted to reset but waiting for TR to be ready.");
        return;
    }
    waitingForTikoRegistry_ = false;
    if (stallView_) {
        animateAwayStallView();
        return;
    }
    KWSetUserDefault(setupsupport::kSetupDoneKey, Value(int64_t(0)));
    prefs::removeValue(kPairingGuideDomain, setupsupport::kSetupVersionKey);
    KWSetUserDefault(setupsupport::kSetupFinishedAllStepsKey, Value(int64_t(0)));
    prefs::synchronize(kPairingGuideDomain);
    navigationOperationQueue_.clear();
    if (passcodeCreationManager_ && respondsToSelector(passcodeCreationManager_, "resetPasscode"_sel))
        send<bool>(passcodeCreationManager_, "resetPasscode"_sel);
    passcodeCreationManager_.reset();
    lockMaxBrightness(false);
    KWSetupLog("Reset: Device, Transaction, Orientation, Insignia, Language, Nav Stack");
    isResetting_ = true;
    pairedDevice_.reset();
    if (trestloController_) trestloController_->endSetupTransaction();
    crownOrientationRight_.reset();
    KWSetupOrientationController::sharedOrientationController().clearOrientation();
    if (Class *language = runtime::classFromString("WelkoLanguageController"); language && language->respondsToSelector("reset"_sel))
        send<void>(language, "reset"_sel);
    if (rootViewController_ && nav_ && !isExactly(top, "KWRadixReporterController")) {
        dismissPresentedOverNavigation(true);
        Id rootVC = _viewControllerForWelkoController(rootViewController_);
        const auto &stack = nav_->stack();
        if (std::find(stack.begin(), stack.end(), rootVC) != stack.end()) nav_->popToViewControllerAnimated(runtime::cast<UIViewController>(rootVC), true);
    }
    if (advertising_) advertising_->setSecurePairingEnabled(false);
    if (movie_) {
        movie_->pause();
        movie_->switchToPhase(KWSetupMovieControllerPhasePrePlay);
        fade(movie_->movieView(), 0, 0.25);
    }
}

// ---- the unpairing stall view ----

void SetupController::createStallViewIfNeeded() {
    KWSetupLog("Creating stall view if needed");
    if (advertising_ && advertising_->unpairingInProgress() && !stallView_) createStallView();
}

void SetupController::createStallView() {
    KWSetupLog("Creating stall view");
    if (!window_) return;
    const CGRect screen = UIScreen::mainScreen()->bounds();
    const CGFloat W = screen.size.width, H = screen.size.height;
    auto view = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    view->setBackgroundColor(UIColor::blackColor());
    view->setAlpha(0);
    view->setUserInteractionEnabled(true);
    auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label->setText(KWLocalizedString("UNPAIRING"));
    label->setTextAlignment(1);
    label->setNumberOfLines(0);
    label->setTextColor(UIColor::whiteColor());
    label->setBackgroundColor(UIColor::clearColor());
    label->setFont(UIFont::boldSystemFontOfSize(KWVariant(20, 17)));
    const CGFloat margin = std::floor(W * 0.1f), labelW = W - 2 * margin;
    const CGFloat labelH = label->sizeThatFits(CGSizeMake(labelW, H)).height;
    auto spinner = make<UIActivityIndicatorView>(KUICActivityIndicatorView::runtimeClass(), "initWithActivityIndicatorStyle:"_sel, int64_t(0));
    spinner->startAnimating();
    spinner->sizeToFit();
    const CGSize s = spinner->frame().size;
    const CGFloat top = std::floor((H - labelH) * 0.5f), vmargin = std::floor(H * 0.05f);
    if (top < 2 * vmargin + s.height) {
        spinner->setFrame(CGRectMake(std::floor((W - s.width) / 2), vmargin, s.width, s.height));
        const CGFloat scrollTop = vmargin + s.height + vmargin;
        auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, scrollTop, W, H - scrollTop));
        scroll->setCrownInputScrollDirection(2);
        scroll->setShowsVerticalScrollIndicator(true);
        scroll->setContentSize(CGSizeMake(W, labelH));
        label->setFrame(CGRectMake(margin, 0, labelW, labelH));
        scroll->addSubview(label);
        view->addSubview(scroll);
    } else {
        spinner->setFrame(CGRectMake(std::floor((W - s.width) / 2), std::floor(top * 0.5f - s.height / 2), s.width, s.height));
        label->setFrame(CGRectMake(margin, top, labelW, labelH));
        view->addSubview(label);
    }
    view->addSubview(spinner);
    window_->addSubview(view);
    if (movie_) movie_->movieView()->setAlpha(0);
    stallView_ = view;
    AnimationTiming timing;
    timing.duration = 0.25;
    timing.delay = 0.25;
    runAnimationBlock(timing, [view] { view->setAlpha(1); }, nullptr);
}

void SetupController::removeStallViewAndStartMovie() {
    KWSetupLog("Updating stall view");
    if (!advertising_ || !advertising_->unpairingInProgress()) animateAwayStallView();
}

void SetupController::bringMovieBack() {
    lockMaxBrightness(true);
    if (!movie_) return;
    movie_->play();
    fade(movie_->movieView(), 1, 0.25);
}

void SetupController::animateAwayStallView() {
    if (!stallView_) {
        bringMovieBack();
        return;
    }
    KWSetupLog("Animating away stall view");
    if (advertising_) advertising_->setSecurePairingEnabled(false);
    auto view = std::move(stallView_);
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    AnimationTiming timing;
    timing.duration = 0.25;
    runAnimationBlock(timing, [view] { view->setAlpha(0); }, [weak, view](bool) {
        view->removeFromSuperview();
        auto self = runtime::cast<SetupController>(weak.lock());
        if (!self) return;
        if (self->movie_) self->movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeIntro);
        self->bringMovieBack();
    });
}

// ---- the link to the phone ----

void SetupController::transportBecameUnreachable() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<SetupController>(weak.lock());
        if (!self) return;
        KWSetupLog("Transport Became Unreachable!");
        if (self->advertising_ && (self->advertising_->pairingFailed() || self->advertising_->pairingAborted())) return;
        if (self->reachabilityAlertController_.lock()) {
            KWSetupLog("Reachability alert already presented, not presenting twice");
            return;
        }
        auto alert = KUICAlertController::alertControllerWithTitleMessage("", KWLocalizedString("TROUBLE_CONNECTING_MESSAGE"));
        std::weak_ptr<runtime::QFObject> weakFlow = self;
        alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(KWLocalizedString("RESET_PAIRING_BUTTON"), 1, [weakFlow] {
            if (auto flow = runtime::cast<SetupController>(weakFlow.lock())) flow->resetFromReachabilityAlert();
        }));
        alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(KWLocalizedString("TRY_AGAIN_BUTTON"), 0, [weakFlow] {
            auto flow = runtime::cast<SetupController>(weakFlow.lock());
            if (flow && flow->trestloController_) flow->trestloController_->resetTransportReachabilityTimer();
        }));
        self->reachabilityAlertController_ = alert;
        if (self->nav_) self->nav_->presentViewControllerAnimatedCompletion(alert, true, nullptr);
    });
}

void SetupController::resetFromReachabilityAlert() {
    bool syncTrapped = false;
    sendToAppDelegate("syncTrapEnabled", [&](const Id &d) { syncTrapped = send<bool>(d, "syncTrapEnabled"_sel); });
    if (syncTrapped) {
        abortPairing(6);
        return;
    }
    KWSetupLog("User reset the Setup flow.");
    abortPairing(5);
    reset();
}

void SetupController::transportBecameReachable() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<SetupController>(weak.lock());
        if (!self || !self->nav_) return;
        auto alert = self->reachabilityAlertController_.lock();
        if (!alert || self->nav_->presentedViewController() != alert) return;
        KWSetupLog("Transport Became Reachable.");
        self->nav_->dismissViewControllerAnimatedCompletion(true, [weak] {
            if (auto flow = runtime::cast<SetupController>(weak.lock())) flow->reachabilityAlertController_.reset();
        });
    });
}

void SetupController::enteredCompatibilityState(int64_t state) {
    // The registry posts from its own queue: the timer and the link are the main thread's.
    if (!dispatch::Queue::main()->isCurrent()) {
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        dispatch::Queue::main()->async([weak, state] {
            if (auto self = runtime::cast<SetupController>(weak.lock())) self->enteredCompatibilityState(state);
        });
        return;
    }
    KWSetupLog("Entered Compatibility State %d", int(state));
    if (state == 3 && trestloController_) trestloController_->setShouldSuppressTransportReachabilityTimeout(false);
    if (state == 2) {
        if (trestloController_) trestloController_->setShouldSuppressTransportReachabilityTimeout(true);
        stopInactivityTimer();
    }
}

void SetupController::abortPairing(int64_t reason) {
    sendToAppDelegate("abortPairing:", [reason](const Id &d) { send<void(int64_t)>(d, "abortPairing:"_sel, reason); });
}

// ---- the restart menu ----

void SetupController::heldHardwareButton() { offerToResetWelko(); }

void SetupController::offerToResetWelko() {
    if ((restartMenu_ && restartMenu_->isPresented()) || KUICActionController::_currentActionController()) return;
    if (nav_ && isExactly(nav_->topViewController(), "WelkoLanguageController")) return;
    restartMenu_ = window_ ? runtime::cast<KUICActionController>(window_->actionController()) : nullptr;
    if (restartMenu_) restartMenu_->present();
}

void SetupController::actionControllerDidConfirm() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<SetupController>(weak.lock());
        if (!self) return;
        KWSetUserDefault(setupsupport::kSetupDoneKey, Value(false));
        prefs::synchronize(kPairingGuideDomain);
        self->abortPairing(6);
        self->reset();
    });
}

// ---- other events ----

void SetupController::tappedHardwareButton() {
    Id top = nav_ ? nav_->topViewController() : nullptr;
    if (isExactly(top, "WelkoLanguageController") && respondsToSelector(top, "crownPressed"_sel)) send<void>(top, "crownPressed"_sel);
}

void SetupController::userTapped() { takeScreenAssertion(0); }

void SetupController::didShowUHP() {
    lockMaxBrightness(false);
    if (movie_) movie_->pauseExplicitly(true);
}

void SetupController::didHideUHP() {
    if (advertising_ && advertising_->disabledUntilTikoRegistryReset()) return;
    lockMaxBrightness(true);
    if (movie_) movie_->play();
}

void SetupController::showLockedOnAnimation() {
    // The link calls from its own queue: the screens and the movie are the main thread's.
    if (!dispatch::Queue::main()->isCurrent()) {
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        dispatch::Queue::main()->async([weak] {
            if (auto self = runtime::cast<SetupController>(weak.lock())) self->showLockedOnAnimation();
        });
        return;
    }
    Id top = nav_ ? nav_->topViewController() : nullptr;
    if (!isExactly(top, "KWMagnetViewController")) {
        setupLogHandle().error("Tried to show lock on animation over incorrect screen %@", nameOf(top));
        return;
    }
    if (movie_) {
        fade(movie_->movieView(), 1, 0.2);
        movie_->switchToPhase(KWSetupMovieControllerPhaseMagicCodeOutro);
    }
    lockMaxBrightness(false);
    KWSetupLog("notifyPairingShouldContinue");
    if (registry_) registry_->notifyPairingShouldContinue();
}

void SetupController::setCrownOrientationRight(bool right) {
    if (!dispatch::Queue::main()->isCurrent()) {
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        dispatch::Queue::main()->async([weak, right] {
            if (auto self = runtime::cast<SetupController>(weak.lock())) self->setCrownOrientationRight(right);
        });
        return;
    }
    KWSetupLog("Telling Quib To Set Crown Orientation: %@", std::string(right ? "On Right" : "On Left"));
    crownOrientationRight_ = right;
    KWSetupOrientationController::sharedOrientationController().setCrownOrientationRight(right);
}

void SetupController::prepareForInitialSync() {
    KWSetupLog("RLYInitialLocalSyncStartedForServices()");
    relay::RLYInitialLocalSyncStartedForServices();
}

void SetupController::resign() {
    prefs::synchronize(kPairingGuideDomain);
    if (movie_) movie_->pause();
}

void SetupController::resume() {
    if (nav_ && isExactly(nav_->topViewController(), "WelkoLanguageController")) {
        stopInactivityTimer();
        prefs::synchronize(kPairingGuideDomain);
    }
    if ((advertising_ && advertising_->securePairingEnabled()) || stallView_) return;
    lockMaxBrightness(true);
    if (movie_) movie_->play();
}

void SetupController::resumeAfterExpiry() {
    KWSetupLog("resumeAfterExpiry");
    if (advertising_) advertising_->beginAdvertising();
}

void SetupController::didEnterBackground() {
    if (welkoDone_) {
        KWSetupLog("didEnterBackground and done: terminateWithSuccess!");
        terminate();
        return;
    }
    checkAndStartInactivityTimer();
}

// ---- completion ----

void SetupController::setSetupComplete(bool complete) {
    KWSetupLog("setSetupComplete: %d", int(complete));
    WelkoPreferencesController::welkoPreferences().persist();
    if (Class *language = runtime::classFromString("WelkoLanguageController"); language && language->respondsToSelector("reset"_sel))
        send<void>(language, "reset"_sel);
    KWSetUserDefault(setupsupport::kSetupDoneKey, Value(int64_t(complete)));
    KWSetUserDefault(setupsupport::kSetupFinishedAllStepsKey, Value(int64_t(complete)));
    KWSetUserDefault(setupsupport::kSetupVersionKey, Value(setupsupport::kCurrentSetupVersion));
    KWSetUserDefault("WelkoRelaunchingForLanguageChangeKey", Value(false));
    prefs::synchronize(kPairingGuideDomain);
    KWSetUserDefault("OvrinIDForceUpgrade", Value(false));
    KWSetUserDefault("KWRebootingForLanguageChange", Value(false));
    prefs::synchronize(kPairingGuideDomain);
    prefs::setValue(kNotBackedUpDomain, "CloudConfigPresented", Value(true));
    prefs::synchronize(kNotBackedUpDomain);
}

void SetupController::notifyThatSetupIsComplete() { notify::post(setuplink::KWWelkoFinishedPellowNotification); }

void SetupController::setWelkoInstanceComplete() {
    fixupTextSize();
    if (!setuplink::KWLogPerformanceMetrics()) {
        if (trestloController_) trestloController_->endSetupTransaction();
        return;
    }
    if (trestloController_) trestloController_->sendCompanionPerformanceResults();
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->after(std::chrono::seconds(2), [weak] {
        auto self = runtime::cast<SetupController>(weak.lock());
        if (self && self->trestloController_) self->trestloController_->endSetupTransaction();
    });
}

void SetupController::fixupTextSize() {
    if (prefs::copyValue(kUIKitDomain, kPreferredContentSizeKey).asString()) return;
    const std::string language = KWUserDefaultValue("AppleLanguages").isArray() && !KWUserDefaultValue("AppleLanguages").asArray()->empty()
                                     ? KWUserDefaultValue("AppleLanguages").asArray()->front().stringValue()
                                     : std::string("en");
    KWSetupLog("App running in %@", language);
    const char *category = language == "th" ? UIContentSizeCategoryExtraLarge : UIContentSizeCategorySmall;
    prefs::setValue(kUIKitDomain, kPreferredContentSizeKey, Value(category));
    prefs::synchronize(kUIKitDomain);
    notify::post(kPreferredContentSizeKey);
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys(kUIKitDomain, {kPreferredContentSizeKey});
}

Bytes SetupController::dismissalScreenshot() const { return renderScreenPNG(); }

void SetupController::suspendApp() {
    // Setup is over: the passcode it kept for twin unlock is not needed any more.
    if (passcodeCreationManager_ && respondsToSelector(passcodeCreationManager_, "clearPasscode"_sel))
        send<void>(passcodeCreationManager_, "clearPasscode"_sel);
    releaseScreenAssertion();
    sendToAppDelegate("setupComplete", [](const Id &d) { send<void>(d, "setupComplete"_sel); });
    welkoDone_ = true;
    for (int t : namedTokens_) notify::cancel(t);
    namedTokens_.clear();
    auto app = UIApplication::sharedApplication();
    if (app && app->applicationState() == UIApplicationStateActive) {
        KWSetupLog("Suspending!");
        Error error;
        if (!shell::dismissSetupWithImage(dismissalScreenshot(), &error)) KWSetupLog("Dismissal refused: %@", error.description());
        ++dismissals_;
        return;
    }
    KWSetupLog("Not active. terminateWithSuccess!");
    terminate();
}

void SetupController::terminate() {
    if (suspendHandler_)
        suspendHandler_();
    else
        std::exit(0);
}

}  // namespace companion
