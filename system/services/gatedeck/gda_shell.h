#pragma once
// Gatedeck's process shell: the application that stands in as system app
// and owns the lock and menu buttons, the routing of HID events to it, the
// orientation of an inverted display, and the idle controller that dims the
// display after inactivity and holds off idle sleep while it is lit.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/power.h"
#include "platform/shell/system_app.h"
#include "platform/ui/ui.h"

namespace sys {

using platform::runtime::Id;

inline constexpr const char *kGDAScreenWillBlankNotification = "GDAScreenWillBlankNotification";
inline constexpr const char *kGDAScreenDidBlankNotification = "GDAScreenDidBlankNotification";
inline constexpr const char *kGDAScreenWillUnblankNotification = "GDAScreenWillUnblankNotification";
inline constexpr const char *kGDAScreenDidUnblankNotification = "GDAScreenDidUnblankNotification";
inline constexpr const char *kGDAIdleAssertionName = "com.ovrin.Gatedeck.idle";
inline constexpr const char *kGDABundleIdentifier = "com.ovrin.Gatedeck";
inline constexpr double kGDALockButtonLongPressSeconds = 10.0;
inline constexpr double kGDADefaultIdleSleepTimeout = 30.0;

class GDAIdleSleepController : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(GDAIdleSleepController, platform::runtime::QFObject)
    static std::shared_ptr<GDAIdleSleepController> sharedController();
    Id init();
    ~GDAIdleSleepController() override;

    bool isDisplayDim() const { return displayDim_; }
    bool allowIdleTimerToBeReset() const { return allowIdleTimerToBeReset_; }
    double idleSleepTimeout() const { return idleSleepTimeout_; }
    void setIdleSleepTimeout(double t) { idleSleepTimeout_ = t; }

    void resetIdleTimerAndUndim(bool undim);
    void dimDisplay();
    void undimDisplay();
    void _undimDisplayForce();
    void _startAllowingIdleTimer();
    void _userEventsDidIdle() { dimDisplay(); }
    void _userEventOccurred() { resetIdleTimerAndUndim(true); }
    void _setHIDUILockedState(bool locked);
    void _preventIdleSleep();
    void _allowIdleSleep();
    void _preventIdleSleepForNumberOfSeconds(double seconds);
    void setPreventIdleSleepForReason(bool prevent, const std::string &reason);
    bool _idleSleepAssertionHeld() const { return assertionHeld_; }

    // Drops the process's controller, for the next test.
    static void _resetShared();

  private:
    bool displayDim_ = false, allowIdleTimerToBeReset_ = false;
    double idleSleepTimeout_ = kGDADefaultIdleSleepTimeout;
    std::set<std::string> reasons_;
    bool assertionHeld_ = false;
    platform::devreg::IOPMAssertionID assertion_ = 0;
    int uiLocked_ = -1;  // the last state asked of the HID services; -1 none yet
    uint64_t allowGeneration_ = 0;
    std::vector<uint64_t> observerTokens_;
};

class GDAHIDEventController {
  public:
    static GDAHIDEventController &sharedController();
    const std::shared_ptr<platform::shell::BDSHIDEventRouter> &eventRouter() const { return eventRouter_; }
    void startReceivingEvents(bool takeForeground);
    void stopReceivingEvents();
    static void _resetShared();

  private:
    GDAHIDEventController();
    std::shared_ptr<platform::shell::BDSHIDEventRouter> eventRouter_;
    std::vector<std::shared_ptr<platform::shell::BDSHIDEventRouter>> savedEventRouters_;
};

class GDAOrientationController : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(GDAOrientationController, platform::runtime::QFObject)
    Id init();
    bool installedTransform() const { return installed_; }

  private:
    bool installed_ = false;
};

class GDASecureWindow : public platform::ui::UIWindow {
  public:
    PLATFORM_RUNTIME_CLASS(GDASecureWindow, platform::ui::UIWindow)
    bool _isSecure() const { return true; }
};

class GDAApplication : public platform::shell::FDSystemApp {
  public:
    PLATFORM_RUNTIME_CLASS(GDAApplication, platform::shell::FDSystemApp)
    Id init();
    std::shared_ptr<GDAIdleSleepController> idleSleepController() const { return idleSleepController_; }
    bool hasLockButtonTimer() const { return lockButtonTimer_ != nullptr; }

    void _createStatusBarWithRequestedStyleOrientationHidden(int64_t, int64_t, bool) {}
    bool _isHomeScreenShell() const { return true; }
    bool shouldCheckInWithBasedeck() const { return false; }
    bool registerAsSystemApp() const { return false; }
    void applicationWillOrderInContextWindowLevelScreen(const Id &, double, const Id &) {}
    void applicationDidOrderOutContextScreen(const Id &, const Id &) {}
    bool _handleHIDEvent(const Id &event);
    bool _handlePhysicalButtonEvent(const Id &event);
    // Takes keyboard events of the three buttons.
    bool __handleHIDEvent(const Id &event);

    void _lockButtonDown();
    void _lockButtonUp();
    void _lockButtonLongPress();
    // The timer's action, given the timer.
    void _lockButtonLongPressTimer(const Id &) { _lockButtonLongPress(); }
    void _menuButtonDown();
    void _menuButtonUp() {}

  private:
    void setLockButtonTimer(std::shared_ptr<platform::ui::QFTimer> timer);
    std::shared_ptr<platform::ui::QFTimer> lockButtonTimer_;
    std::shared_ptr<GDAIdleSleepController> idleSleepController_;
};

class GDARootViewController;

class GDAAppDelegate : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(GDAAppDelegate, platform::ui::UIResponder)
    Id init() { return shared_from_this(); }
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    std::shared_ptr<platform::ui::UIWindow> window() const { return window_; }
    std::shared_ptr<GDARootViewController> rootViewController() const { return rootViewController_; }
    std::shared_ptr<GDAOrientationController> orientationController() const { return orientationController_; }

  private:
    std::shared_ptr<platform::ui::UIWindow> window_;
    std::shared_ptr<GDARootViewController> rootViewController_;
    std::shared_ptr<GDAOrientationController> orientationController_;
};

// Makes every class known to the runtime (the app's main calls it).
void GDARegisterClasses();

}  // namespace sys
