#pragma once
// The setup flow: which screen shows during setup. It owns the window, the
// navigation controller and the screens on it, and is the delegate of each
// screen (the protocol WelkoController, by selectors), of the navigation
// controller and of the phone setup link. A screen that is done is followed
// by the one the flow map names, the one it names itself, or one the phone
// asks for. Main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/pairing/kw_advertising_controller.h"
#include "companion/setup/pairing/kw_setup_movie_controller.h"
#include "companion/setup/views/shared_views.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/notify/center.h"
#include "platform/setuplink/trestlo_connection_delegate.h"
#include "platform/setuplink/trestlo_quib_controller.h"

namespace companion {

using platform::runtime::Class;

// The screen class the phone means by a controller type; with trace, the
// type's trace point is emitted (pushes).
Class *ViewControllerClassForControllerType(uint64_t type, bool trace);

class SetupController : public platform::runtime::QFObject, public platform::setuplink::KWTrestloConnectionDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(SetupController, platform::runtime::QFObject)
    static std::shared_ptr<SetupController> sharedSetupController();
    // One of its own, over the given pairing pieces (tests and the test host).
    static std::shared_ptr<SetupController> createWithPairing(std::shared_ptr<KWPairingRegistry> registry,
                                                              std::shared_ptr<KWAdvertisingController> advertising,
                                                              std::shared_ptr<KWSetupMovieController> movie);

    // The flow controller made last in this process, while it lives (the
    // shared one in the app); the screens reach the pairing pieces through it.
    static std::shared_ptr<SetupController> currentSetupController();

    void run();
    Class *initialControllerClass();
    // Name of a screen class → class of the screen after it.
    std::map<std::string, std::string> flowMap() const;
    Id _controllerFollowingControllerClass(Class *cls);
    Id _controllerForClass(Class *cls);

    // WelkoControllerDelegate
    void welkoControllerDone(const Id &done);
    void welkoControllerDoneNextControllerClass(const Id &done, Class *next);
    void _welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(const Id &done, Class *nextClass,
                                                                                    Id next, double offset);
    Id popToWelkoControllerWithClassAnimated(Class *cls, bool animated);
    Id topWelkoController() const;
    void welkoControllerHoldBeforePresentingWelkoController(const Id &done, const Id &next);
    void welkoControllerReleaseHold(const Id &next);
    void welkoControllerCancelAnyHold();
    void _transitionFromWelkoControllerToWelkoController(const Id &from, const Id &to);
    void _pushWelkoController(const Id &screen);
    Id _viewControllerForWelkoController(const Id &screen) const;
    void _addCustomBackButtonToContoller(const Id &screen);
    void goBack(const Id &sender);
    void removeViewControllerFromNavHierarchy(const Id &viewController);
    void removeViewControllerIndexesFromNavHierarchyOnNextPush(const std::set<size_t> &indexes);

    // Navigation controller delegate.
    void navigationControllerWillShowViewControllerAnimated(const Id &nav, const Id &vc, bool animated);
    void navigationControllerDidShowViewControllerAnimated(const Id &nav, const Id &vc, bool animated);
    void popViewController(const Id &popped);
    void actionControllerDidConfirm();

    // KWTrestloConnectionDelegate
    platform::runtime::Id navigationController() override { return nav_; }
    void setSyncProgressAndState(double progress, int64_t state) override;

    // Performance tests (internal installs).
    void _ppt_pushControllerAnimatedWithCompletion(const Id &viewController, bool animated, std::function<void()> completion);
    // Pushes a pairing screen and renders the sample payload of the bundle's
    // test resource "MagicCodeSample.txt" into the movie view; false when
    // the install is not internal or the resource is missing.
    bool _startMagicCodeTest(const platform::Value &options);

    // Phone-driven screens: requests from any thread, run on the main queue
    // one at a time, each after the one before it has shown its screen.
    void pushControllerTypeWithIntendedFireTime(int64_t type, double fireTime) override;
    void popToControllerTypeWithIntendedFireTime(int64_t type, double fireTime) override;
    void _cleanupLatestNavOperationAndForceNextAction(bool force);
    static bool controllerBlocksInsignia(uint64_t type);
    void showOrHideInsigniaForController(uint64_t type);
    size_t pendingNavigationOperations() const { return navigationOperationQueue_.size(); }

    // A tap on the window: the reminder to continue on the phone (made once).
    void remindUserToContinueOnCompanion(const Id &sender);
    // The window's tap reminds only over a placeholder, or over the pairing
    // screen once the phone has locked on to the code.
    bool gestureRecognizerShouldBegin(const Id &recognizer);
    // Covers the window while the device erases.
    void hideUIForObliteration();
    Id continueOnCompanionView() const { return reminder_; }

    // Small answers.
    bool startedInFakeMode() const { return false; }
    // Logs the locale as the preferences, the process and the keyboard see it.
    static void localeCheck(double number);
    // The Wi-Fi scan of the country guess ended: the language screen hears of it.
    void countryScanUpdate();

    // The language step: whether the flow may leave the language and the
    // region screens, the confirmation of a change of base language, and
    // applying the language in place or by a restart in it.
    void _refreshLanguage();
    std::string languageAtStartup() const { return languageAtStartup_; }
    bool _languageControllerDone();
    void _showMiniAlertWithLanguage(const std::string &language);
    void _languageControllerAlertDone();
    bool _languageLocaleControllersDone();
    bool _languageLocaleSelectionCompleteWithSelectedLanguage(const std::string &selected);
    bool _languageLocaleSelectionCompleteWithSelectedLanguageShouldGuessFallback(const std::string &selected, bool guess);
    void _languageChangeAlertDone();
    Id languageChangeController() const { return languageChangeController_; }
    Id localeController() const { return localeController_; }
    // The phone's language and locale: only the keys read here, as strings
    // and lists of strings, are installed (main queue).
    void ingestLocalePreferences(const platform::Value &preferences) override;
    void selectLanguageFromOvrinLanguagesAndLocale(const std::vector<std::string> &languages, const std::string &locale) override;
    // What restarting for a language change does once the shell agreed
    // (the process ends by default).
    void setRelaunchHandler(std::function<void()> handler) { relaunchHandler_ = std::move(handler); }
    bool isConnectedOverWiFi() const { return false; }
    bool networkReachable() const { return false; }

    // Inactivity shut-down: 3 hours in the background on battery before all
    // steps are done (30 s with "KWSetupTestInactivityShutdown").
    double inactivityInterval() const;
    void checkAndStartInactivityTimer();
    void stopInactivityTimer();
    void resetInactivityTimer();
    void _inactivityTimerFired();
    bool inactivityTimerRunning() const { return inactivityTimer_ != nullptr; }
    // Shut-downs and dismissals asked of the shell by this flow.
    int shutdownsRequested() const { return shutdowns_; }
    int dismissalsRequested() const { return dismissals_; }

    // The battery trap.
    float _requiredBatteryLevel() const;
    float _batteryLevel() const;
    bool _connectedToPowerState() const;
    bool needsToBlockForBatteryLevel() const;
    void popToBatteryTrapIfNeeded();
    void _batteryLevelChanged();
    void _batteryStateChanged();

    // Waiting for the registry, and reset.
    bool needsToBlockForTikoRegistry() const;
    void reset();
    void _tikoregistryUnpairingFinished();
    bool waitingForTikoRegistry() const { return waitingForTikoRegistry_; }

    // The unpairing stall view.
    void createStallViewIfNeeded();
    void createStallView();
    void removeStallViewAndStartMovie();
    void animateAwayStallView();
    std::shared_ptr<platform::ui::UIView> stallView() const { return stallView_; }

    // Link events.
    void transportBecameReachable() override;
    void transportBecameUnreachable() override;
    void setCrownOrientationRight(bool right) override;
    void prepareForInitialSync() override;
    void enteredCompatibilityState(int64_t state);
    std::shared_ptr<platform::ui::KUICAlertController> reachabilityAlertController() const {
        return reachabilityAlertController_.lock();
    }
    std::optional<bool> crownOrientationRight() const { return crownOrientationRight_; }

    // App events.
    void resign();
    void resume();
    void resumeAfterExpiry();
    void didEnterBackground();
    void tappedHardwareButton();
    void heldHardwareButton();
    void offerToResetWelko();
    void userTapped();
    void didShowUHP();
    void didHideUHP();

    // Completion.
    void setSetupComplete(bool complete);
    void notifyThatSetupIsComplete();
    void setWelkoInstanceComplete();
    void suspendApp();
    void fixupTextSize();
    // The last picture the shell is handed, as PNG.
    platform::Bytes dismissalScreenshot() const;
    // What ending the process does (it ends with success by default).
    void setSuspendHandler(std::function<void()> handler) { suspendHandler_ = std::move(handler); }
    ~SetupController() override;
    // Shows or hides the pairing movie over the screens.
    void _hidesInsignia(bool hides);
    // The app delegate's screen assertion for the reason (1 pairing, else 0),
    // also recorded here.
    void takeScreenAssertion(int64_t reason);
    void releaseScreenAssertion();
    // The app delegate's brightness lock while the pairing code plays.
    void lockMaxBrightness(bool lock);
    int64_t screenAssertionReason() const { return screenAssertion_; }

    std::shared_ptr<KWWindow> window() const { return window_; }
    std::shared_ptr<WelkoNavigationController> nav() const { return nav_; }
    const std::vector<Id> &welkoControllers() const { return welkoControllers_; }
    Id rootViewController() const { return rootViewController_; }
    Id languageController() const { return languageController_; }
    Id passcodeCreationManager() const { return passcodeCreationManager_; }
    bool welkoDone() const { return welkoDone_; }
    std::shared_ptr<KWSetupMovieController> movieController() const { return movie_; }
    std::shared_ptr<KWAdvertisingController> advertisingController() const { return advertising_; }
    std::shared_ptr<KWPairingRegistry> registry() const { return registry_; }
    std::shared_ptr<platform::setuplink::KWTrestloQuibController> trestloController() const { return trestloController_; }
    bool isResetting() const { return isResetting_; }
    void setIsResetting(bool resetting) { isResetting_ = resetting; }
    std::shared_ptr<platform::pairing::TRDevice> pairedDevice() const { return pairedDevice_; }
    void setPairedDevice(std::shared_ptr<platform::pairing::TRDevice> device) { pairedDevice_ = std::move(device); }
    // The phone has locked on to the pairing code (over the pairing screen only).
    void showLockedOnAnimation() override;

  private:
    void initState();
    void observeRun();
    void observeState(const std::string &name, std::function<void(SetupController &, const platform::Value &)> handler);
    void observeNamed(const std::string &name, std::function<void(SetupController &)> handler);
    void resetFromReachabilityAlert();
    void abortPairing(int64_t reason);
    void bringMovieBack();
    void terminate();
    static std::weak_ptr<SetupController> &currentController();
    // Calls the app delegate when it answers the selector.
    bool sendToAppDelegate(const char *selector, const std::function<void(const Id &)> &call) const;
    void init();
    void _createNavInAirplaneMode(bool airplane);
    void stackLanguageScreensInFakeMode();
    void pushOnMain(uint64_t type, double fireTime);
    void popOnMain(uint64_t type);
    // Takes away what is presented over the navigation: by it, or (with
    // byScreens) by a screen on its stack (the pairing screen presents its
    // PIN path itself).
    void dismissPresentedOverNavigation(bool byScreens);
    void appendNavigation(std::function<void()> operation, const char *kind);
    Id newScreen(Class *cls);
    // The passcode screens come from the passcode creation manager, made the first time one is needed.
    Id passcodeScreen(const std::string &cls);
    bool hasPairedDevice() const;

    std::shared_ptr<KWPairingRegistry> registry_;
    std::shared_ptr<KWAdvertisingController> advertising_;
    std::shared_ptr<KWSetupMovieController> movie_;
    std::shared_ptr<platform::setuplink::KWTrestloQuibController> trestloController_;
    std::shared_ptr<KWWindow> window_;
    std::shared_ptr<WelkoNavigationController> nav_;
    std::vector<Id> welkoControllers_;
    Id rootViewController_, languageController_, localeController_;
    Id controllerDisplayedWhileOnHold_, nextControllerAfterHold_;
    std::set<size_t> viewControllerIndexesToRemoveOnPush_;
    bool hasIndexesToRemove_ = false;
    Id topViewControllerForRemovingIndexes_;
    std::vector<std::function<void()>> navigationOperationQueue_;
    std::shared_ptr<platform::pairing::TRDevice> pairedDevice_;
    bool isResetting_ = false, welkoDone_ = false, languageAlertShown_ = false;
    std::string languageAtStartup_;
    Id languageChangeController_;
    Id passcodeCreationManager_;
    std::function<void()> relaunchHandler_;
    int64_t screenAssertion_ = -1;
    std::function<void()> suspendHandler_;
    std::vector<std::pair<Id, std::function<void()>>> pushCompletions_;
    std::shared_ptr<platform::ui::UIView> reminder_;
    std::unique_ptr<platform::dispatch::PersistentTimer> inactivityTimer_;
    std::optional<platform::dispatch::Date> inactivityTimerStartDate_;
    std::shared_ptr<platform::ui::UIView> stallView_;
    std::weak_ptr<platform::ui::KUICAlertController> reachabilityAlertController_;
    bool waitingForTikoRegistry_ = false;
    std::optional<bool> crownOrientationRight_;
    std::vector<platform::notify::Center::Token> stateTokens_;
    std::vector<int> namedTokens_;
    int shutdowns_ = 0, dismissals_ = 0;
    std::shared_ptr<platform::ui::KUICActionController> restartMenu_;
};

}  // namespace companion
