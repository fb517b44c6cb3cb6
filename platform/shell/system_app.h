#pragma once
// What a system app (an app that stands in for the shell, such as a
// pre-unlock screen) is given by the scene manager and the HID services:
// the system-app base class and its main, HID events and their routers,
// event focus, the HID services' user-event (idle) timer with its
// notifications, backlight factor, proximity mode and orientation, the
// display services' blanking, the boot-progress window, the shell's
// passcode view controller and the system service's shutdown. Everything
// runs on the main thread. Tests drive it like the hardware: a button's HID
// event, user activity, the idle timer reaching its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/ui/ui.h"

namespace platform::shell {

using ui::Id;

// Lightweight notifications of the HID services, posted on the process's
// default notification centre (notify::Center) on the main thread.
inline constexpr const char *kBDSHIDServicesUserEventIdled = "kBDSHIDServicesUserEventIdled";
inline constexpr const char *kBDSHIDServicesUserEventUnIdled = "kBDSHIDServicesUserEventUnIdled";
inline constexpr const char *kBDSHIDServicesUserEventPresent = "kBDSHIDServicesUserEventPresent";
inline constexpr const char *kBDSHIDServicesUserEventPresenceExpired = "kBDSHIDServicesUserEventPresenceExpired";
inline constexpr const char *kBDSHIDServicesUserEventOccurred = "kBDSHIDServicesUserEventOccurred";
inline constexpr const char *kBDSHIDServicesSafeToSetIdleTimerNotification =
    "kBDSHIDServicesSafeToSetIdleTimerNotification";

inline constexpr int64_t kHIDEventTypeKeyboard = 3;

class HIDEvent : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(HIDEvent, runtime::QFObject)
    HIDEvent() = default;
    HIDEvent(int64_t type, uint32_t usagePage, uint32_t usage, bool down)
        : type_(type), usagePage_(usagePage), usage_(usage), down_(down) {}
    int64_t type() const { return type_; }
    uint32_t usagePage() const { return usagePage_; }
    uint32_t usage() const { return usage_; }
    bool isDown() const { return down_; }

  private:
    int64_t type_ = 0;
    uint32_t usagePage_ = 0, usage_ = 0;
    bool down_ = false;
};

// A physical button press as the toolkit delivers it: its HID event, or none.
class UIPhysicalButtonEvent : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIPhysicalButtonEvent, runtime::QFObject)
    std::shared_ptr<HIDEvent> _hidEvent() const { return hid_; }
    void setHidEvent(std::shared_ptr<HIDEvent> e) { hid_ = std::move(e); }

  private:
    std::shared_ptr<HIDEvent> hid_;
};

// Routes HID events of its descriptors (usage page, usage) to a destination
// (1: the system app).
class BDSHIDEventRouter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BDSHIDEventRouter, runtime::QFObject)
    using Descriptor = std::pair<uint32_t, uint32_t>;
    static std::shared_ptr<BDSHIDEventRouter> routerWithDestination(int64_t destination);
    int64_t destination() const { return destination_; }
    const std::vector<Descriptor> &eventDescriptors() const { return descriptors_; }
    void addEventDescriptors(const std::vector<Descriptor> &descriptors);
    void addKeyboardDescriptor(uint32_t usagePage, uint32_t usage) { addEventDescriptors({{usagePage, usage}}); }
    bool routes(uint32_t usagePage, uint32_t usage) const;

  private:
    int64_t destination_ = 0;
    std::vector<Descriptor> descriptors_;
};

class BDSHIDEventRouterManager {
  public:
    static BDSHIDEventRouterManager &sharedInstance();
    // The routers the system starts with (the shell's buttons to destination 1).
    std::vector<std::shared_ptr<BDSHIDEventRouter>> defaultEventRouters() const;
    const std::vector<std::shared_ptr<BDSHIDEventRouter>> &eventRouters() const { return routers_; }
    void setEventRouters(std::vector<std::shared_ptr<BDSHIDEventRouter>> routers) { routers_ = std::move(routers); }
    void _reset();

  private:
    std::vector<std::shared_ptr<BDSHIDEventRouter>> routers_ = defaultEventRouters();
};

// Event focus on the main display.
class BDSEventFocusManager {
  public:
    static BDSEventFocusManager &sharedInstance();
    void setSystemAppControlsFocusOnMainDisplay(bool controls) { systemAppControlsFocus_ = controls; }
    bool systemAppControlsFocusOnMainDisplay() const { return systemAppControlsFocus_; }
    void setForegroundApplicationOnMainDisplay(const std::string &bundleID, int32_t pid);
    const std::string &foregroundApplication() const { return foregroundBundleID_; }
    int32_t foregroundPid() const { return foregroundPid_; }
    void _reset();

  private:
    bool systemAppControlsFocus_ = true;
    std::string foregroundBundleID_;
    int32_t foregroundPid_ = 0;
};

// The HID services: the user-event timer (idle timer), backlight factor,
// proximity-detection mode and the display's orientation.
class BDSHIDServices {
  public:
    static BDSHIDServices &sharedInstance();

    // Whether the shell finished its set-up, so an idle timer may be set.
    bool isSafeToResetIdleTimer() const { return safe_; }
    // Mode 0 with a negative duration turns the timer off; modes 2 (from now)
    // and 3 (retroactive, from the last user event) arm it: without user
    // events for the duration, kBDSHIDServicesUserEventIdled is posted.
    void resetUserEventTimerWithModeDuration(int64_t mode, double duration);
    int64_t userEventTimerMode() const { return timerMode_; }
    double userEventTimerDuration() const { return timerDuration_; }

    void setBacklightFactorWithFadeDuration(float factor, double fade);
    float backlightFactor() const { return backlightFactor_; }
    void setProximityDetectionMode(int64_t mode);
    int64_t proximityDetectionMode() const { return proximityMode_; }
    // Orientation: unlocking, the main display's default transform (a
    // rotation in radians) and the device interface orientation.
    void unlockOrientation() { orientationUnlocked_ = true; }
    bool orientationUnlocked() const { return orientationUnlocked_; }
    void setDefaultSceneRotationOnMainDisplay(float radians) { sceneRotation_ = radians; }
    float defaultSceneRotation() const { return sceneRotation_; }
    void setDeviceInterfaceOrientation(int64_t o) { interfaceOrientation_ = o; }
    int64_t deviceInterfaceOrientation() const { return interfaceOrientation_; }

    // The hardware side (tests): the shell reports it is ready (posting
    // kBDSHIDServicesSafeToSetIdleTimerNotification); a user event (posting
    // kBDSHIDServicesUserEventOccurred and, while idle, ...UnIdled, else
    // ...Present); a HID event delivered to the system app by the routers.
    void _becomeSafeToResetIdleTimer();
    void _userEvent();
    // The system app took the event (its routers route it and it answered).
    bool _dispatchKeyboardEvent(uint32_t usagePage, uint32_t usage, bool down);
    bool _idle() const { return idle_; }
    void _reset();

  private:
    void arm(double seconds);
    bool safe_ = false, idle_ = false, orientationUnlocked_ = false;
    int64_t timerMode_ = 0, proximityMode_ = 0, interfaceOrientation_ = 1;
    double timerDuration_ = -1;
    float backlightFactor_ = 1, sceneRotation_ = 0;
    uint64_t generation_ = 0;
    double lastEventAt_ = 0;
};

// The display services' blanking record.
class BDSDisplayServices {
  public:
    static BDSDisplayServices &sharedInstance();
    void setScreenBlanked(bool blanked) { blanked_ = blanked; }
    bool screenBlanked() const { return blanked_; }
    void screenWillUnblank() { ++willUnblank_; }
    int64_t willUnblankCount() const { return willUnblank_; }
    void setBrightness(float b) { brightness_ = b; }
    float brightness() const { return brightness_; }
    void _reset();

  private:
    bool blanked_ = false;
    int64_t willUnblank_ = 0;
    float brightness_ = 1;
};

// The scene manager's system app. Subclasses answer "_handleHIDEvent:"
// (the base takes nothing) and "_handlePhysicalButtonEvent:".
class FDSystemApp : public ui::UIApplication {
  public:
    PLATFORM_RUNTIME_CLASS(FDSystemApp, ui::UIApplication)
    bool _handleHIDEvent(const Id &) { return false; }
    bool shouldCheckInWithBasedeck() const { return true; }
    bool registerAsSystemApp() const { return true; }
    bool _isHomeScreenShell() const { return false; }
};

// The process entry of a system app: launches it as UIApplicationMain does.
int FDSystemAppMain(int argc, char **argv, const std::string &applicationClassName,
                    const std::string &delegateClassName);

// Hands the URLs the shell opens for this app to its UIApplication's
// "_openURLFromSystem", on the main queue, so they come after the launch.
void forwardOpenedURLsToApplication();

// The system service: shutdown, recorded in the process and asked of the
// shell service (which records it and restarts through the registry).
class FDSystemService {
  public:
    static FDSystemService &sharedInstance();
    void shutdownWithOptions(const Id &options);
    int64_t _shutdownCount() const { return shutdowns_; }
    void _reset() { shutdowns_ = 0; }

  private:
    int64_t shutdowns_ = 0;
};

// The boot logo window, with its progress bar: full screen, before the
// shell's own interface is up. The migration and test forms are made
// hidden at their level; setHidden(false) shows them.
class BootProgressWindow : public ui::UIWindow {
  public:
    PLATFORM_RUNTIME_CLASS(BootProgressWindow, ui::UIWindow)
    // The logo window of the boot.
    Id initWithProgressBarVisibility(bool visible);
    // For a data migration: the bar shown, the options and appearance as
    // given (kept, not drawn), at the level (0: the default context level).
    Id initWithOptionsContextLevelAppearance(int64_t options, double level, int64_t appearance);
    // For a test of the window: bar shown or not, colours inverted or not.
    Id initWithProgressBarVisibilityLevelForceInverted(bool visible, double level, bool inverted);
    bool progressBarHidden() const { return progressHidden_; }
    // The bar's value, 0 to 1 (clamped).
    float progressValue() const { return progress_; }
    void setProgressValue(float value);
    int64_t options() const { return options_; }
    int64_t appearance() const { return appearance_; }
    bool inverted() const { return inverted_; }
    static int64_t _liveCount();
    ~BootProgressWindow() override;

    // The default context level of the boot window.
    static constexpr double kDefaultContextLevel = 2500;

  private:
    void build(bool barVisible, double level, bool inverted);
    bool progressHidden_ = false, counted_ = false, inverted_ = false;
    float progress_ = 0;
    int64_t options_ = 0, appearance_ = 0;
    std::shared_ptr<ui::UIView> track_, bar_;
};

class WUISPasscodeViewController;

// What a passcode entry tells its owner: a passcode the key store verified
// (held in wiped bytes), and the end of the entry (a change done, or not).
class WUISPasscodeViewControllerDelegate {
  public:
    virtual ~WUISPasscodeViewControllerDelegate() = default;
    virtual void passcodeViewControllerDidVerifyPasscode(const std::shared_ptr<WUISPasscodeViewController> &controller,
                                                         const crypto::SecretBytes &passcode) = 0;
    virtual void passcodeViewControllerDidComplete(const std::shared_ptr<WUISPasscodeViewController> &controller,
                                                   bool success) = 0;
};

// The shell's passcode entry. Digits typed (tests: _typePasscode) are
// checked by the key store, which unlocks the device bag; a right passcode
// tells the delegate passcodeViewController:didComplete:, a wrong one
// clears the entry. Made with initWithMode: or initComplexWithMode: and a
// passcode delegate, a right passcode is handed to it instead
// (passcodeViewControllerDidVerifyPasscode); the change form
// (initForChangeWithCurrentPasscode:newPasscodeType:) takes the new passcode
// and changes it through the key store, then tells didComplete.
class WUISPasscodeViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WUISPasscodeViewController, ui::UIViewController)
    Id initWithModeDelegateShowLockScreenAnimation(int64_t mode, const Id &delegate, bool animation);
    Id initWithMode(int64_t mode);
    Id initComplexWithMode(int64_t mode);
    Id initForChangeWithCurrentPasscodeNewPasscodeType(const crypto::SecretBytes &current, int64_t type);
    bool isComplex() const { return complex_; }
    bool isChange() const { return change_; }
    void setShouldShowCancel(bool b) { showCancel_ = b; }
    bool shouldShowCancel() const { return showCancel_; }
    void setShouldShowSpinnerOnEntry(bool b) { spinner_ = b; }
    bool shouldShowSpinnerOnEntry() const { return spinner_; }
    void setShouldUseLockScreenAnimation(bool b) { lockAnimation_ = b; }
    bool shouldUseLockScreenAnimation() const { return lockAnimation_; }
    void setShouldShowReentryPrompt(bool b);
    bool shouldShowReentryPrompt() const { return reentry_; }
    std::shared_ptr<WUISPasscodeViewControllerDelegate> passcodeDelegate() const { return passcodeDelegate_.lock(); }
    void setPasscodeDelegate(const std::shared_ptr<WUISPasscodeViewControllerDelegate> &d) { passcodeDelegate_ = d; }
    Id delegate() const { return delegate_.lock(); }
    int64_t mode() const { return mode_; }
    void reset();
    const std::string &entry() const { return entry_; }
    void loadView();
    // Types the digits, then submits them.
    bool _typePasscode(const std::string &digits);
    // The entry whose view was loaded last, while it lives (the shell's
    // screen control types into it).
    static std::shared_ptr<WUISPasscodeViewController> _current();
    void _typeDigits(const std::string &digits);

  private:
    std::string prompt() const;
    std::weak_ptr<runtime::QFObject> delegate_;
    std::weak_ptr<WUISPasscodeViewControllerDelegate> passcodeDelegate_;
    int64_t mode_ = 0;
    std::string entry_;
    std::shared_ptr<ui::UILabel> label_;
    bool complex_ = false, change_ = false, showCancel_ = false, spinner_ = false, lockAnimation_ = true, reentry_ = false;
    crypto::SecretBytes current_;
};

// Resets every stand-in above, for the next test.
void resetSystemAppServices();

}  // namespace platform::shell
