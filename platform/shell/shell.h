#pragma once
// A small stand-in for the system shell, in the app's process, with the
// services apps and plug-ins call: hardware-button listeners (a listener
// takes the event away from the shell's usual action), the alert host that
// activates and deactivates alert view controllers in an alert window, the
// backlight with its observers and assertions, and the activating UI
// assertion. Tests drive it like the hardware: press a button, let the
// screen go dark.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::shell {

using ui::Id;

// Buttons and event codes as the shell numbers them.
inline constexpr uint32_t kButtonCrown = 1;
inline constexpr uint32_t kButtonSide = 2;
inline constexpr uint32_t kEventHold = 0;        // the crown held
inline constexpr uint32_t kEventPress = 2;
inline constexpr uint32_t kEventDoublePress = 3;
inline constexpr uint32_t kEventSideHold = 6;   // the side button held

class WHLSButtonEventService : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSButtonEventService, runtime::QFObject)
    static std::shared_ptr<WHLSButtonEventService> sharedInstance();
    // The handler runs on a queue of the service's, not the caller's.
    Id beginListeningForButtonEventCodeHandler(uint32_t button, uint32_t code, const std::function<void()> &handler);
    void endListeningWithToken(const Id &token);
    size_t listenerCount() const { return listeners_.size(); }

    // The hardware: the newest listener for the event gets it; else the
    // activated alert's button handler; else the shell's usual action,
    // which is recorded. Answers who took it: "listener", "alert", "shell".
    std::string _press(uint32_t button, uint32_t code);
    const std::vector<std::string> &_usualActions() const { return usual_; }
    void _reset();

  private:
    struct Listener {
        Id token;
        uint32_t button, code;
        std::function<void()> handler;
    };
    std::vector<Listener> listeners_;
    std::vector<std::string> usual_;
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("com.ovrin.shell.buttons");
};

// Backlight levels: 1 off, 2 dim, 3 on.
inline constexpr int64_t kBacklightOff = 1;
inline constexpr int64_t kBacklightDim = 2;
inline constexpr int64_t kBacklightOn = 3;
inline constexpr const char *WHLPIBacklightWillTurnOn = "WHLPIBacklightWillTurnOn";
inline constexpr const char *WHLPIBacklightDidTurnOff = "WHLPIBacklightDidTurnOff";

class WHLSBacklightAssertion;

class WHLSBacklight : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSBacklight, runtime::QFObject)
    static std::shared_ptr<WHLSBacklight> sharedBacklight();
    int64_t backlightLevel() const { return level_; }
    // Observers (held weakly) get backlightDidChange:from:to:.
    void addObserver(const Id &observer);
    void removeObserver(const Id &observer);
    // The screen goes dark this long after the last activity, unless an
    // assertion keeps it on.
    static constexpr double kIdleSeconds = 15;
    void _setBacklightLevel(int64_t level);
    void _userActivity();
    bool _screenOffPrevented() const;
    std::vector<std::shared_ptr<WHLSBacklightAssertion>> _activeAssertions() const;
    void _assertionsChanged();
    void _reset();

  private:
    int64_t level_ = kBacklightOn;
    std::vector<std::weak_ptr<runtime::QFObject>> observers_;
    std::vector<std::weak_ptr<WHLSBacklightAssertion>> assertions_;
    uint64_t idleGeneration_ = 0;
    friend class WHLSBacklightAssertion;
};

// The backlight of the device's own display.
inline constexpr int64_t kWHLSMainDisplayBacklight = 0;

class WHLSBacklightAssertion : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSBacklightAssertion, runtime::QFObject)
    ~WHLSBacklightAssertion() override;
    // The same for a display; the block runs when the time-out ends it.
    Id initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
        const std::string &reason, int64_t display, bool screenOff, bool gestures, double timeoutSeconds,
        const std::function<void()> &block);
    // Starts the time-out again.
    void tickle();
    uint64_t _tickles() const { return tickles_; }
    // A timeout of 0 or less lasts until released.
    Id initWithReasonPreventsScreenOffPreventsGesturesTimeoutTimeoutHandler(const std::string &reason, bool screenOff,
                                                                          bool gestures, double timeout,
                                                                          const std::function<void()> &handler);
    std::string reason() const { return reason_; }
    bool preventsScreenOff() const { return screenOff_; }
    bool preventsGestures() const { return gestures_; }
    double timeout() const { return timeout_; }
    bool isValid() const { return valid_; }
    void invalidate();

  private:
    std::string reason_;
    bool screenOff_ = false, gestures_ = false, valid_ = false;
    double timeout_ = 0;
    std::function<void()> handler_;
    uint64_t generation_ = 0, tickles_ = 0;
    void arm();
};

// Keeps every alert away but those of the allowed alert services, for as
// long as it lives (the setup app holds one).
class WHLSAlertSuppressionAssertion : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSAlertSuppressionAssertion, runtime::QFObject)
    static std::shared_ptr<WHLSAlertSuppressionAssertion> welkoAlertSuppressionAssertionAllowingServices(
        const std::vector<std::string> &services);
    ~WHLSAlertSuppressionAssertion() override;
    const std::vector<std::string> &allowedServices() const { return allowed_; }
    // Whether an alert of the service may show now.
    static bool _alertServiceAllowed(const std::string &service);
    static int64_t _activeCount();

  private:
    std::vector<std::string> allowed_;
};

// The shell's passcode alert service and the device finder's post-wipe alert.
inline constexpr const char *kWHLSPasscodeAlertServiceIdentifier = "com.ovrin.whirlen.passcode-alert";
inline constexpr const char *kWHLSDeviceFinderPostWipeAlertIdentifier = "com.ovrin.devicefinder.post-wipe-alert";

// Holds the main display's brightness at least at the level (nits).
inline constexpr double kWHLSMinimumBrightnessNits = 600;
class WHLSMinimumBrightnessAssertion : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSMinimumBrightnessAssertion, runtime::QFObject)
    Id initWithMainDisplayMinimumNits(double nits);
    ~WHLSMinimumBrightnessAssertion() override;
    double nits() const { return nits_; }
    // The highest minimum held, or 0.
    static double _activeMinimumNits();

  private:
    double nits_ = 0;
};

// Cross-process notifications of the shell about the setup app.
inline constexpr const char *kWHLSSetupDidFinishLaunchingNotification = "com.ovrin.whirlen.setup-did-finish-launching";
inline constexpr const char *kWHLSSetupSnapshotRemovedNotification = "com.ovrin.whirlen.setup-snapshot-removed";

// Held while an app must not be snapshotted half-built.
class WHLSActivatingUIAssertion : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSActivatingUIAssertion, runtime::QFObject)
    Id init();
    ~WHLSActivatingUIAssertion() override;
    static int64_t _activeCount();
};

class WUISAlertViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertViewController, ui::UIViewController)
    Id initWithServiceName(const std::string &name);
    std::string serviceName() const { return serviceName_; }
    bool activated() const { return activated_; }
    void activate();
    void deactivate();
    Id alertDelegateOfHost() const { return nullptr; }

  private:
    std::string serviceName_;
    bool activated_ = false;
};

// The full-screen alert view that goes away with a swipe down: its content
// comes from the data source (contentViewForAlertView:) inside a scroll
// view that scrolls over the content's height where it is taller than the
// view; a swipe down tells the delegate didSwipeDownAlertView:. Both are
// held weakly.
class WUISAlertSwipeToDismissView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertSwipeToDismissView, ui::UIView)
    Id initWithFrame(ui::CGRect frame);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d);
    std::shared_ptr<ui::UIScrollView> scrollView() const { return scrollView_; }
    void reloadData();
    void layoutSubviews();
    // The user's swipe down.
    void _swipeDown();

  private:
    std::weak_ptr<QFObject> delegate_, dataSource_;
    std::shared_ptr<ui::UIScrollView> scrollView_;
    std::shared_ptr<ui::UIView> content_;
};

// The shell's side of alert providers: activation requests show the
// controller in an alert window; deactivation removes it and tells the
// provider alertControllerDidDeactivate:.
class WUISAlertHost : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertHost, runtime::QFObject)
    static std::shared_ptr<WUISAlertHost> sharedHost();
    void alertProviderRequestActivateCompletion(const Id &provider, const Id &controller,
                                                const std::function<void(bool)> &completion);
    void alertProviderRequestDeactivate(const Id &provider, const Id &controller);
    void alertProviderRequestActivateAnimated(const Id &provider, const Id &controller, bool animated);
    void alertProviderRequestDeactivateAnimated(const Id &provider, const Id &controller, bool animated);
    Id activeAlert() const;
    // Whether an alert of that name may make sounds and haptics now: 16 or
    // 17 allow them (17 also when the wearer is in silent mode), 0 keeps it
    // silent.
    int64_t audioFeedbackAllowedForAlertName(const std::string &name) const;
    void _setAudioFeedbackAllowed(int64_t answer) { audioFeedback_ = answer; }
    // The do-not-disturb gesture over the active alert: an alert that wants
    // dismissal for it (wantsDismissalForDNDGesture) hears
    // doNotDisturbGestureActivated. False when none took it.
    bool _doNotDisturbGesture();
    // A swipe down on the active alert's swipe-to-dismiss view; false when
    // it has none.
    bool _swipeDownActiveAlert();
    // Deactivates the active alert as its provider would.
    void _dismissActiveAlert();
    void _reset();

  private:
    struct Shown {
        std::weak_ptr<runtime::QFObject> provider;
        std::shared_ptr<WUISAlertViewController> controller;
        std::shared_ptr<ui::UIWindow> window;
    };
    std::vector<Shown> shown_;
    int64_t audioFeedback_ = 16;
};

// The charging stand: whether the device sits on it, and the two notices
// (default centre, no object) when it is put on and taken off.
inline constexpr const char *WHLPIDockDidDockNotification = "WHLPIDockDidDockNotification";
inline constexpr const char *WHLPIDockDidUndockNotification = "WHLPIDockDidUndockNotification";

class WHLPIDock : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLPIDock, runtime::QFObject)
    static bool isDocked();
    // The charging status strip's controller: "Charging" and the level.
    static std::shared_ptr<ui::UIViewController> createDockStatusViewController();
    // The hardware: posts the notice when the state changes.
    static void _setDocked(bool docked);
};

// Which way up the device is worn; a change posts the notice (no object).
inline constexpr const char *WHLSDeviceOrientationInvertedDidChangeNotification =
    "WHLSDeviceOrientationInvertedDidChangeNotification";
class WHLSDeviceOrientation : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSDeviceOrientation, runtime::QFObject)
    static std::shared_ptr<WHLSDeviceOrientation> sharedDeviceOrientation();
    bool isInverted() const { return inverted_; }
    // The setting an app makes (the wearer's side), turned animated or at once.
    void setInvertedAnimated(bool inverted, bool animated);
    // Whether the last setting was asked animated.
    bool _lastSetAnimated() const { return lastAnimated_; }
    void _setInverted(bool inverted);

  private:
    bool inverted_ = false, lastAnimated_ = false;
};

// The soft wake: the display lit a moment before a date (the next alarm),
// recorded here.
class WHLPISoftWakeScheduler : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLPISoftWakeScheduler, runtime::QFObject)
    static std::shared_ptr<WHLPISoftWakeScheduler> sharedScheduler();
    void scheduleSoftWake(const Id &date);
    void cancelSoftWake();
    // The date scheduled (a QFDate), or null.
    Id _scheduledDate() const { return date_; }

  private:
    Id date_;
};

// Resets every service, for the next test.
void resetShell();

}  // namespace platform::shell
