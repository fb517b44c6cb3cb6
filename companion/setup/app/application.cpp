/*
 * Turns process-wide events of the setup app into calls on the setup flow. Launch subscribes to
 * notifications, runs the flow and adds a hidden black backdrop; afterwards events arrive through
 * the runtime method table or through observe(). Resigning active can take a background task with
 * an expiry timer, and becoming active cancels both; if the timer fires first, the flow is reset
 * and pairing aborted. The background task id, the timer and the sync trap flag form one shared
 * state, so work started by link or pairing failure notifications hops to the main queue with a
 * weak reference before touching it.
 */
#include "companion/setup/app/application.h"

#include "companion/setup/app/kw_button_event_override_controller.h"
#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/registry_user_info.h"
#include "platform/dispatch/queue.h"
#include "platform/medialib/player/av_player.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

// Gives the log name and the timeout in seconds for a screen assertion. A release (4) or an
// unlisted number falls through to Normal with 60 s, so a release is logged under the name
// "Normal".
ScreenAssertionInfo ScreenAssertionInfoForReason(uint64_t reason) {
    switch (reason) {
        case ScreenAssertionReasonPairing: return {"Pairing", 300};
        case ScreenAssertionReasonLaunch: return {"Launch", 60};
        case ScreenAssertionReasonSyncTrap: return {"SyncTrap", 60};
        default: return {"Normal", 60};
    }
}

// Log wording only; nothing is looked up by this text. Numbers without a case, such as 7, give
// "Unknown Reason".
std::string PairingAbortReasonText(int64_t reason) {
    switch (reason) {
        case 0: return "Message Send Failed";
        case 1: return "Pairing Time Out";
        case 2: return "Pairing Failure";
        case 3: return "Background Assertion Expired";
        case 4: return "Cancelled Pin Path";
        case 5: return "User Reset Dead Transport";
        case 6: return "User Reset Welko";
        case 8: return "User Dismissed Pairing Controller";
        default: return "Unknown Reason";
    }
}

// The key handed to the advertising controller by abortPairing. Reasons 4 and 8 differ in the log
// but share the user-request key. Reason 6 maps to an empty key, which abortPairing does not send
// because that reason takes the unpairing branch instead.
std::string PairingAbortReasonKey(int64_t reason) {
    switch (reason) {
        case 0: return "MessageSendFailed";
        case 1: return "PairingTimeout";
        case 2: return "PairingFailure";
        case 3: return "BackgroundAssertionExpired";
        case 4:
        case 8: return pairing::TRPairingAbortReasonUserRequest;
        case 5: return "UserResetDeadTransport";
        case 6: return {};
        default: return "UnknownReason";
    }
}

// Services whose alerts are let through while the suppression assertion taken at launch is held.
// An alert service of this app has to be listed here too, as the first entry shows.
std::vector<std::string> KWSetupAlertAllowList() {
    return {KWSetupAlertServiceIdentifier,
            setuplink::KWTrestloQuibReachabilityAlertService,
            "com.ovrin.whirlen.shutdown",
            shell::kWHLSPasscodeAlertServiceIdentifier,
            "com.ovrin.acpd.charge.alert",
            "com.ovrin.whirlen.chargingalert",
            shell::kWHLSDeviceFinderPostWipeAlertIdentifier,
            "com.ovrin.tikophone.emergencyIncomingCallAlert"};
}

// Binds each C++ method to the selector string it is called by. Renaming a method in C++ leaves
// the selector unchanged, and the number of colons in a string matches the number of arguments the
// method takes.
PLATFORM_RUNTIME_REGISTER(Application) {
    c.method<&Application::init>("init");
    c.method<&Application::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&Application::applicationDidFinishLaunching>("applicationDidFinishLaunching:");
    c.method<&Application::applicationWillResignActive>("applicationWillResignActive:");
    c.method<&Application::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&Application::applicationDidEnterBackground>("applicationDidEnterBackground:");
    c.method<&Application::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&Application::applicationWillTerminate>("applicationWillTerminate:");
    c.method<&Application::applicationDidEndResumeAnimation>("applicationDidEndResumeAnimation");
    c.method<&Application::applicationSupportedInterfaceOrientationsForWindow>("application:supportedInterfaceOrientationsForWindow:");
    c.method<&Application::applicationDidChangeZoomLevel>("application:didChangeZoomLevel:");
    c.method<&Application::takeScreenAssertionExtended>("takeScreenAssertionExtended:");
    c.method<&Application::releaseScreenAssertion>("releaseScreenAssertion");
    c.method<&Application::lockMaxBrightness>("lockMaxBrightness:");
    c.method<&Application::setSyncTrapEnabled>("setSyncTrapEnabled:");
    c.method<&Application::syncTrapEnabled>("syncTrapEnabled");
    c.method<&Application::setupComplete>("setupComplete");
    c.method<&Application::abortPairing>("abortPairing:");
    c.method<&Application::showAlertBackground>("showAlertBackground");
    c.method<&Application::alertControllerDidDismiss>("alertControllerDidDismiss:");
    c.method<&Application::expireTaskAssertion>("expireTaskAssertion:");
}

// The object must already be owned by a shared_ptr here, otherwise shared_from_this() throws.
Id Application::init() { return shared_from_this(); }

Application::~Application() {
    // Drops the registrations made in observe(). The callbacks hold only weak references, so one
    // that still runs during destruction fails to lock and does nothing.
    for (auto t : tokens_) notify::Center::defaultCenter().removeObserver(t);
}

std::shared_ptr<Application> Application::shared() {
    auto app = UIApplication::sharedApplication();
    return app ? runtime::cast<Application>(app->delegate()) : nullptr;
}

// Looked up afresh on each call rather than cached, so callers follow a change of the current
// controller. The shared controller is the fallback when none is current.
std::shared_ptr<SetupController> Application::flow() const {
    if (auto current = SetupController::currentSetupController()) return current;
    return SetupController::sharedSetupController();
}

// Subscribes for the lifetime of this object. The callback locks the weak reference first, which
// keeps the object alive while the handler uses it by reference, and passes on only the
// notification's user info. It does not change threads; a handler that needs the main queue has to
// hop there itself.
void Application::observe(const std::string &name, std::function<void(Application &, const Value &)> handler) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    tokens_.push_back(notify::Center::defaultCenter().addObserver(name, nullptr, nullptr, [weak, handler](const notify::Notification &n) {
        if (auto self = runtime::cast<Application>(weak.lock())) handler(*self, n.userInfo);
    }));
}

// Both launch callbacks share one body; the launch options are ignored and launch is always
// accepted.
bool Application::applicationDidFinishLaunchingWithOptions(const Id &application, const Id &) {
    applicationDidFinishLaunching(application);
    return true;
}

void Application::applicationDidFinishLaunching(const Id &) {
    if (setuplink::KWIsInternalInstall()) KWSetupLog("Setup link version %lld", (long long)setuplink::KWVersionNumber());
    // Kept in a member so that suppression lasts beyond this method; nothing in this class resets
    // it.
    alertAssertion_ = shell::WHLSAlertSuppressionAssertion::welkoAlertSuppressionAssertionAllowingServices(KWSetupAlertAllowList());
    medialib::AVAudioSession::sharedInstance().setCategory(medialib::AVAudioSessionCategoryPlayback);  // failure ignored
    // Read and cleared by the first applicationDidBecomeActive, which then takes the screen
    // assertion under the Launch reason.
    initialLaunch_ = true;
    auto app = UIApplication::sharedApplication();
    if (app) {
        // Makes this object the delegate that shared() looks up.
        app->setDelegate(shared_from_this());
        app->setStatusBarHidden(true);
        app->setStatusBarHidden(true);
    }
    KWSetupLog("Setup state: done %d, paired %d, synced %d", int(KWUserDefaultBool("SetupDone")), int(setuplink::KWHasPairedDevice()),
               int(setuplink::KWPairedSyncComplete()));
    KWButtonEventOverrideController::sharedController().beginOverridingEventTypes(31);

    // Subscriptions are made before the flow runs further down, so anything posted during run()
    // already has its handler.
    observe(setuplink::KWNotifyClientOfActivityNotification, [](Application &a, const Value &) { a.updateForRemoteActivity(); });
    observe(KWAdvertisingControllerUnpairingStarted, [](Application &a, const Value &info) { a.deviceUnpaired(info); });
    observe(KWAdvertisingControllerPairingFailed, [](Application &a, const Value &info) { a.pairingFailed(info); });
    observe(KWMagicCodePairingFailed, [](Application &a, const Value &) { a.pairingTimeout(); });
    observe(setuplink::KWTrestloMessageFailedToSend, [](Application &a, const Value &info) { a.messageSendFailed(info); });
    // Single and double taps have separate notifications but the same handler, so a double-tap
    // notification reaches the flow as one tap.
    for (const char *tap : {KWCrownButtonTappedEventNotification, KWCrownButtonDoubleTappedEventNotification})
        observe(tap, [](Application &a, const Value &) { a.userTappedButton(); });
    observe(KWCrownButtonHeldEventNotification, [](Application &a, const Value &) { a.userHeldButton(); });
    for (const char *tap : {KWSideButtonTappedEventNotification, KWSideButtonButtonDoubleTappedEventNotification})
        observe(tap, [](Application &a, const Value &) { a.userTappedButton(); });
    observe(pairing::TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification,
            [](Application &a, const Value &) { a.didEnterCompatibilityState(); });

    // The observer above reports only entry into the compatibility state. This call sets
    // monitoring to match the state the registry is already in at launch.
    updatePairingClientCrashMonitoring();
    // The battery trap follows the device's battery.
    UIDevice::currentDevice()->setBatteryMonitoringEnabled(true);
    // The flow runs before the backdrop is inserted, so the backdrop is added above whatever the
    // key window contains by then.
    auto setup = flow();
    setup->run();
    // The backdrop starts transparent and ignores touches, so it never blocks the screens under
    // it, even when faded in. Without a key window it is still created but belongs to no window,
    // and the later fades show nothing.
    backdropView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    backdropView_->setBackgroundColor(UIColor::blackColor());
    backdropView_->setUserInteractionEnabled(false);
    backdropView_->setAlpha(0);
    if (auto key = UIWindow::keyWindow()) key->addSubview(backdropView_);
    notify::post(shell::kWHLSSetupDidFinishLaunchingNotification);
}

// ---- screen, brightness ----

void Application::_setScreenAssertionEnabledForReason(bool enabled, uint64_t reason) {
    // Taking an assertion while one is held counts as a renewal: it is not logged, but the old
    // assertion is replaced and the timeout starts again with the new reason's value. For example,
    // a Pairing assertion of 300 s followed by a button tap becomes a Normal one of 60 s counted
    // from the tap, even if more than 60 s were left.
    const ScreenAssertionInfo info = ScreenAssertionInfoForReason(reason);
    const bool renewal = screenAssertion_ && enabled;
    if (!renewal) KWSetupLog("New Screen Assertion (Reason %@) (Enabled %@)", std::string(info.name), std::string(enabled ? "YES" : "NO"));
    // The old assertion is invalidated before a new one is made, so this object holds at most one.
    // On a release nothing replaces it.
    if (screenAssertion_ && backlightAssertion_) {
        backlightAssertion_->invalidate();
        backlightAssertion_.reset();
    }
    if (enabled) {
        if (!renewal) KWSetupLog("Screen Assertion timeout: %f (Seconds)", info.timeout);
        auto assertion = std::static_pointer_cast<shell::WHLSBacklightAssertion>(shell::WHLSBacklightAssertion::runtimeClass()->createInstance());
        // Expiry only writes a log line. screenAssertion_ and the pointer keep their values until
        // the next take or release, so a take after expiry still counts as a renewal.
        assertion->initWithReasonPreventsScreenOffPreventsGesturesTimeoutTimeoutHandler(
            "Setup Welko is in progress", true, true, info.timeout, [] { KWSetupLog("Setup Welko Backlight Assertion Expired"); });
        backlightAssertion_ = assertion;
    }
    screenAssertion_ = enabled;
}

void Application::takeScreenAssertionExtended(uint64_t reason) { _setScreenAssertionEnabledForReason(true, reason); }
// The reason only selects the name in the log here, because the timeout is not used when
// disabling.
void Application::releaseScreenAssertion() { _setScreenAssertionEnabledForReason(false, ScreenAssertionReasonRelease); }

// The assertion lasts as long as this member refers to it. Locking twice replaces the first
// assertion with a new one, and unlocking when none is held does nothing.
void Application::lockMaxBrightness(bool lock) {
    if (lock) {
        minimumBrightnessAssertion_ = make<shell::WHLSMinimumBrightnessAssertion>(
            shell::WHLSMinimumBrightnessAssertion::runtimeClass(), "initWithMainDisplayMinimumNits:"_sel, shell::kWHLSMinimumBrightnessNits);
    } else {
        minimumBrightnessAssertion_.reset();
    }
}

// ---- background task ----

void Application::endBackgroundTask() {
    // The id is reset even when there is no application object, because the other methods treat
    // any id other than UIBackgroundTaskInvalid as a held task. Callers check for that value
    // before coming here.
    if (auto app = UIApplication::sharedApplication()) app->endBackgroundTask(backgroundTaskID_);
    backgroundTaskID_ = UIApplication::UIBackgroundTaskInvalid;
}

void Application::_extendBackgroundAssertion() {
    // Restarts the expiry countdown but does not take a background task;
    // applicationWillResignActive does that. During the sync trap the request is refused and any
    // running timer is cancelled as well, so the held task has no time limit from this class.
    KWSetupLog("Wants to take/extend background assertion timeout.");
    if (syncTrapEnabled_) {
        KWSetupLog("Timeout extension denied: SyncTrapped.");
        _cancelBackgroundAssertionTimeout();
        return;
    }
    KWSetupLog("Timeout extension granted.");
    // Without this the earlier timer would still fire at its original time. With it, extensions at
    // 0 s and 500 s lead to one expiry at 1100 s.
    if (taskCompletionTimeout_) taskCompletionTimeout_->invalidate();
    // The timer does not keep the delegate alive.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    taskCompletionTimeout_ = QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(kBackgroundTaskTimeout, false, [weak](const auto &timer) {
        if (auto self = runtime::cast<Application>(weak.lock())) self->expireTaskAssertion(timer);
    });
}

void Application::_cancelBackgroundAssertionTimeout() {
    // Stops the countdown only. The background task itself stays held, which is what the sync trap
    // relies on.
    KWSetupLog("_cancelBackgroundAssertionTimeout (Holding assertion: %lu)", (unsigned long)backgroundTaskID_);
    if (taskCompletionTimeout_) taskCompletionTimeout_->invalidate();
    taskCompletionTimeout_.reset();
}

void Application::expireTaskAssertion(const Id &) {
    // The timer has fired and does not repeat, so dropping the pointer makes expiryTimerRunning()
    // false again.
    taskCompletionTimeout_.reset();
    // The task may have been ended by setupComplete or by leaving the sync trap while the timer
    // was pending. In that case there is nothing to expire and the flow is left alone.
    if (backgroundTaskID_ == UIApplication::UIBackgroundTaskInvalid) return;
    KWSetupLog("Background assertion expired: resetting the setup flow.");
    // Flow reset and abort come before the task is ended, since the system may suspend the process
    // once it no longer holds a task.
    if (auto setup = flow()) setup->reset();
    abortPairing(PairingAbortReasonBackgroundAssertionExpired);
    endBackgroundTask();
    // Tells the next applicationDidBecomeActive to call resumeAfterExpiry().
    didExpireInBackground_ = true;
}

// Entering the trap keeps the background task and removes its time limit. Leaving it ends the task
// if one is held, rather than starting a new countdown.
void Application::setSyncTrapEnabled(bool enabled) {
    syncTrapEnabled_ = enabled;
    if (enabled) {
        KWSetupLog("We are SyncTrapped, removing background expiry timeout. (Holding assertion: %lu)", (unsigned long)backgroundTaskID_);
        _cancelBackgroundAssertionTimeout();
    } else if (backgroundTaskID_ != UIApplication::UIBackgroundTaskInvalid) {
        KWSetupLog("Exited SyncTrap and released assertion: %lu!", (unsigned long)backgroundTaskID_);
        endBackgroundTask();
    }
}

void Application::setupComplete() {
    // Ends only the task. The sync trap flag and a pending timer are untouched; if that timer
    // fires later, it finds no task id and returns.
    if (backgroundTaskID_ == UIApplication::UIBackgroundTaskInvalid) return;
    KWSetupLog("Setup Complete: Exited SyncTrap and released assertion: %lu!", (unsigned long)backgroundTaskID_);
    endBackgroundTask();
}

void Application::updateForRemoteActivity() {
    // The link posts from its own queue.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<Application>(weak.lock());
        // Activity matters only while a background task is held. In the foreground there is none,
        // so no countdown is started.
        if (!self || self->backgroundTaskID_ == UIApplication::UIBackgroundTaskInvalid) return;
        KWSetupLog("Trestlo Renew Background Assertion for Remote Activity!");
        self->_extendBackgroundAssertion();
    });
}

// ---- lifecycle ----

void Application::applicationWillResignActive(const Id &) {
    KWSetupLog("Setup Resigned Active");
    auto setup = flow();
    auto registry = setup ? setup->registry() : nullptr;
    auto advertising = setup ? setup->advertisingController() : nullptr;
    // No background task is taken while the registry is in the compatibility update state or while
    // advertising is disabled until a registry reset. The screen assertion is released and the
    // flow told to resign in either case.
    const bool compatibility = registry && registry->compatibilityState() == pairing::TRCompatibilityStateUpdate;
    if (!compatibility && !(advertising && advertising->disabledUntilTikoRegistryReset())) {
        // When sync trapped, this call starts no timer, yet the task below is still taken, so the
        // app stays in the background without an expiry from this class.
        _extendBackgroundAssertion();
        // Resigning again while a task is held keeps the existing id. Overwriting it would lose
        // the only handle with which the first task can be ended.
        if (backgroundTaskID_ == UIApplication::UIBackgroundTaskInvalid) {
            if (auto app = UIApplication::sharedApplication())
                backgroundTaskID_ = app->beginBackgroundTaskWithNameExpirationHandler("TikoSetup-Flow", [] {});
            KWSetupLog("Setup Took Background Assertion: %lu", (unsigned long)backgroundTaskID_);
        } else {
            KWSetupLog("Setup Tried to Take a Second Background Assertion!");
        }
    }
    releaseScreenAssertion();
    if (setup) setup->resign();
}

void Application::applicationDidBecomeActive(const Id &) {
    KWSetupLog("Setup Did Become Active");
    auto setup = flow();
    if (setup && setup->movieController()) setup->movieController()->reloadMovieAssetsIfNeeded();
    // The timer is stopped before the task is ended, so it cannot later fire and reset a flow that
    // is back on screen.
    _cancelBackgroundAssertionTimeout();
    if (backgroundTaskID_ != UIApplication::UIBackgroundTaskInvalid) {
        KWSetupLog("Setup Released Background Assertion %lu!", (unsigned long)backgroundTaskID_);
        endBackgroundTask();
    }
    // Launch and Normal both last 60 s; the choice only changes the name written to the log.
    takeScreenAssertionExtended(initialLaunch_ ? ScreenAssertionReasonLaunch : ScreenAssertionReasonNormal);
    initialLaunch_ = false;
    if (setup) {
        setup->resume();
        // Runs after the ordinary resume(), and only once for each expiry because the flag is
        // cleared below.
        if (didExpireInBackground_) setup->resumeAfterExpiry();
    }
    didExpireInBackground_ = false;
}

void Application::applicationDidEnterBackground(const Id &) {
    KWSetupLog("Setup Did Enter Background");
    // The background task was already dealt with when the app resigned active, so only the flow
    // needs to know.
    if (auto setup = flow()) setup->didEnterBackground();
}

void Application::applicationWillEnterForeground(const Id &) { KWSetupLog("Setup Did Enter Foreground"); }

// ---- buttons ----

void Application::userTurnedCrown() {
    // Shared by crown turns, reported as zoom level changes, and by button taps. Each one restarts
    // the screen timeout at 60 s before the flow sees it as a hardware button tap.
    takeScreenAssertionExtended(ScreenAssertionReasonNormal);
    if (auto setup = flow()) setup->tappedHardwareButton();
}

void Application::userTappedButton() { userTurnedCrown(); }

void Application::userHeldButton() {
    // A hold also renews the screen assertion but reaches the flow through its own call, so it can
    // act differently from a tap.
    takeScreenAssertionExtended(ScreenAssertionReasonNormal);
    if (auto setup = flow()) setup->heldHardwareButton();
}

// ---- pairing ----

void Application::updatePairingClientCrashMonitoring() {
    auto setup = flow();
    auto registry = setup ? setup->registry() : nullptr;
    if (!registry) return;
    // Decides from the registry's present state, so it can be called at any time and repeatedly.
    if (registry->compatibilityState() == pairing::TRCompatibilityStateUpdate)
        registry->suspendPairingClientCrashMonitoring();
    else
        registry->resumePairingClientCrashMonitoring();
}

void Application::didEnterCompatibilityState() { updatePairingClientCrashMonitoring(); }

// Decides whether pairing failures and timeouts also call abortPairing. Failed message sends abort
// regardless of this preference.
bool Application::_abortPairingForAllFailureAlerts() const { return KWUserDefaultBool("AbortPairingForAllFailureAlerts"); }

void Application::abortPairing(int64_t reason) {
    // Reason 6 unpairs and obliterates through the registry; other numbers are recorded in
    // preferences and passed to the advertising controller as a key. Both branches end by
    // forgetting the device and clearing the sync trap flag.
    KWSetupLog("Aborted With Reason (%@).", PairingAbortReasonText(reason));
    auto setup = flow();
    if (reason == PairingAbortReasonUserResetWelko) {
        KWSetupLog("Attempting to unpair and obliterate...");
        if (setup) setup->hideUIForObliteration();
        auto registry = setup ? setup->registry() : nullptr;
        const Value::Dictionary options{{pairing::TRUnpairOptionObliterate, Value(true)}, {KWObliterationEraseOptionKey, Value(true)}};
        // Second attempt with no particular device, made only if the first unpair reports an
        // error. It captures the registry and options by value because it runs from a completion
        // callback, possibly after this method has returned. Its own error is logged and not
        // retried.
        auto failSafe = [registry, options] {
            if (!registry) return;
            registry->unpairWithDeviceWithOptionsOperationHasBegun(nullptr, options, [](const std::optional<Error> &error) {
                KWSetupLog("(Fail-Safe) Unpairing and obliterating result: %@", error ? error->description() : std::string("(null)"));
            });
        };
        // A device set through setDevice() wins over the registry's first one. The local copy is
        // captured by the callback, so it outlives the device_.reset() below.
        auto device = device_ ? device_ : (registry ? registry->firstDevice() : nullptr);
        KWSetupLog("PairedDevice: %@", device ? device->description() : std::string("(null)"));
        if (registry)
            registry->unpairWithDeviceWithOptionsOperationHasBegun(device, options, [device, failSafe](const std::optional<Error> &error) {
                KWSetupLog("Unpairing/obliterating from (%@). Error: %@", device ? device->description() : std::string("(null)"),
                           error ? error->description() : std::string("(null)"));
                if (error) failSafe();
            });
    } else {
        // Stores the number itself, while the advertising controller gets the text key. Reason 1,
        // for instance, is saved as 1 and sent as "PairingTimeout".
        prefs::setValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastFailureCodeKey,
                        Value(uint64_t(reason)));
        const std::string key = PairingAbortReasonKey(reason);
        KWSetupLog("Reset event: %@", key);
        if (setup && setup->advertisingController()) setup->advertisingController()->abortPairingWithReason(key);
    }
    device_.reset();
    // Written directly instead of through setSyncTrapEnabled(), so a held background task is not
    // ended here. expireTaskAssertion ends it itself after this call.
    syncTrapEnabled_ = false;
}

void Application::pairingFailed(const Value &userInfo) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak, userInfo] {
        auto self = runtime::cast<Application>(weak.lock());
        if (!self) return;
        // Parsed on the main queue from a copy of the user info captured by the lambda.
        const KWPairingFailure failure = KWPairingFailureFromUserInfo(userInfo);
        const std::string message = failure.hasError ? failure.englishMessage : std::string("Unknown Error");
        // Without an error object there is no code to record.
        if (failure.hasError)
            prefs::setValue(setuplink::kSetupLinkConnectionIdentifierDomain, setuplink::kSetupLinkLastRegistryFailureCodeKey,
                            Value(failure.code));
        // This code is recorded and logged but goes no further: no abort, no flow reset and no
        // alert. Other failures continue below.
        if (failure.hasError && failure.code == 19) {
            KWSetupLog("Notification that Pairing Was Aborted Somewhere. (This may be old news to you) (%@ -- %@)",
                       std::to_string(failure.code), message);
            return;
        }
        KWSetupLog("Pairing Failed! (%@)", message);
        // The abort writes its reason under a different preference key, so the registry code
        // stored above is kept. The flow is reset whether or not the abort runs.
        if (self->_abortPairingForAllFailureAlerts()) self->abortPairing(PairingAbortReasonPairingFailure);
        if (auto setup = self->flow()) setup->reset();
        if (setuplink::KWIsInternalInstall() && KWInternalUIEnabled()) self->showInternalAlert("Pairing Failed!", message);
    });
}

void Application::pairingTimeout() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = runtime::cast<Application>(weak.lock());
        if (!self) return;
        // Follows the same steps as a pairing failure but has no error to record. Reason 1 reaches
        // the preferences only if the abort is enabled.
        KWSetupLog("Pairing Timeout!");
        if (self->_abortPairingForAllFailureAlerts()) self->abortPairing(PairingAbortReasonPairingTimeout);
        if (auto setup = self->flow()) setup->reset();
        if (setuplink::KWIsInternalInstall() && KWInternalUIEnabled()) self->showInternalAlert("Pairing Timeout!", "");
    });
}

void Application::messageSendFailed(const Value &userInfo) {
    // The text is built before the hop, so only a string crosses to the main queue. A string error
    // is used as it is, another value through its description, and a missing entry or
    // non-dictionary user info gives "Unknown Error".
    const Value *error = userInfo.isDictionary() ? userInfo.get(setuplink::KWTrestloMessageError) : nullptr;
    const std::string text = error ? (error->asString() ? *error->asString() : error->description()) : std::string("Unknown Error");
    KWSetupLog("RLY Message Send Failed! (%@)", text);
    // Posted on the link's thread: the abort touches the flow, so it runs on the main queue.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak, text] {
        auto self = runtime::cast<Application>(weak.lock());
        if (!self) return;
        // Unlike the two handlers above, this aborts without consulting the preference and does
        // not reset the flow itself.
        self->abortPairing(PairingAbortReasonMessageSendFailed);
        if (setuplink::KWIsInternalInstall() && KWInternalUIEnabled())
            self->showInternalAlert("RLY Message Send Failed!",
                                    "Error (" + text + ")\n\nPlease file a Radix for Saffo Paring and (/var/mobile/Library/Logs) from each side.");
    });
}

void Application::deviceUnpaired(const Value &userInfo) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->async([weak, userInfo] {
        // Changes no state of this object. Beyond logging, it only marks the automation manager
        // ready for the next pairing when automated testing is on.
        const Value *error = userInfo.isDictionary() ? userInfo.get("error") : nullptr;
        KWSetupLog("Device Unpaired! (%@)", error ? error->description() : std::string("Unknown Device"));
        if (setuplink::KWAutomationUtilManager::isAutomationTesting())
            setuplink::KWAutomationUtilManager::sharedManager()->setReadyForPairingProcess(true);
        (void)weak;
    });
}

// ---- alerts ----

void Application::showAlertBackground() {
    // Fades the backdrop to opaque black. The animation block holds its own reference to the view,
    // so the view lives until the block is released.
    if (!backdropView_) return;
    auto view = backdropView_;
    AnimationTiming timing;
    timing.duration = 0.25;
    runAnimationBlock(timing, [view] { view->setAlpha(1); }, nullptr);
}

void Application::alertControllerDidDismiss(const Id &) {
    // Reverses showAlertBackground(). The argument is not used, which is why the alert's OK action
    // can pass null.
    if (!backdropView_) return;
    auto view = backdropView_;
    AnimationTiming timing;
    timing.duration = 0.25;
    runAnimationBlock(timing, [view] { view->setAlpha(0); }, nullptr);
}

void Application::showInternalAlert(const std::string &title, const std::string &message) {
    auto setup = flow();
    auto nav = setup ? setup->nav() : nullptr;
    // Returns before the backdrop is shown; otherwise the screen would turn black with no alert
    // whose OK action could fade it back.
    if (!nav) return;
    auto alert = KUICAlertController::alertControllerWithTitleMessage(title, message);
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    // The OK action is what removes the backdrop. It holds the delegate weakly, so an open alert
    // does not keep it alive.
    alert->addAction(KUICAlertAction::actionWithTitleStyleHandler("OK", 0, [weak] {
        if (auto self = runtime::cast<Application>(weak.lock())) self->alertControllerDidDismiss(nullptr);
    }));
    showAlertBackground();
    nav->presentViewControllerAnimatedCompletion(alert, true, nullptr);
}

}  // namespace companion
