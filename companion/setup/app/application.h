/*
 * Declares the reason numbers and the delegate class that acts on them. Methods take the reasons
 * as plain integers, so callers can pass values outside the enums and the lookup functions supply
 * a default. Background time is governed by the task id, the expiry timer and the sync trap flag
 * together, and a change to one has to respect the other two. The public accessors expose this
 * state for reading, while device_ can also be set from outside.
 */
#pragma once
// The setup app's delegate: what belongs to the process rather than to one
// screen. The launch ends by running the setup flow; becoming inactive
// holds a background task (expiring 600 s after its last extension unless
// the sync trap holds); screen-on and brightness assertions; hardware
// buttons become flow actions; pairing failures and the one abort with a
// numbered reason. Main thread only; handlers of notifications posted on
// other threads move to the main queue first.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

// A forward declaration is enough because this header only names the type inside a shared_ptr.
class SetupController;

// Selects the timeout of a screen assertion. Release is passed when giving one up and has no
// timeout of its own.
enum ScreenAssertionReason : uint64_t {
    ScreenAssertionReasonNormal = 0,
    ScreenAssertionReasonPairing = 1,
    ScreenAssertionReasonLaunch = 2,
    ScreenAssertionReasonSyncTrap = 3,
    ScreenAssertionReasonRelease = 4,
};

// The numbers are matched as literals in PairingAbortReasonText and PairingAbortReasonKey and are
// written to preferences by abortPairing, so renumbering an entry changes both lookups and the
// stored value. There is no 7.
enum PairingAbortReason : int64_t {
    PairingAbortReasonMessageSendFailed = 0,
    PairingAbortReasonPairingTimeout = 1,
    PairingAbortReasonPairingFailure = 2,
    PairingAbortReasonBackgroundAssertionExpired = 3,
    PairingAbortReasonCancelledPinPath = 4,
    PairingAbortReasonUserResetDeadTransport = 5,
    PairingAbortReasonUserResetWelko = 6,
    PairingAbortReasonUserDismissedPairingController = 8,
};

// Posting this notification leads to pairingTimeout().
inline constexpr const char *KWMagicCodePairingFailed = "KWMagicCodePairingFailed";
inline constexpr const char *KWSetupAlertServiceIdentifier = "com.ovrin.PairingGuide-KWSetupAlertServiceIdentifier";
// Added to an obliterating unpair, it erases the device as well.
inline constexpr const char *KWObliterationEraseOptionKey = "BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2";

// The name points to a string literal and needs no freeing; the timeout is in seconds.
struct ScreenAssertionInfo {
    const char *name;
    double timeout;
};
ScreenAssertionInfo ScreenAssertionInfoForReason(uint64_t reason);
// The logged text and the advertising controller's reason key (empty for 6).
std::string PairingAbortReasonText(int64_t reason);
std::string PairingAbortReasonKey(int64_t reason);
std::vector<std::string> KWSetupAlertAllowList();

class Application : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(Application, platform::ui::UIResponder)
    static constexpr double kBackgroundTaskTimeout = 600;
    Id init();
    ~Application() override;
    // The shared application's delegate, when it is one.
    static std::shared_ptr<Application> shared();

    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationDidFinishLaunching(const Id &application);
    void applicationWillResignActive(const Id &application);
    void applicationDidBecomeActive(const Id &application);
    void applicationDidEnterBackground(const Id &application);
    void applicationWillEnterForeground(const Id &application);
    // This and the next callback do nothing but are registered, so their selectors still resolve
    // to a method.
    void applicationWillTerminate(const Id &) {}
    void applicationDidEndResumeAnimation() {}
    uint64_t applicationSupportedInterfaceOrientationsForWindow(const Id &, const Id &) { return 2; }
    // Crown turns arrive as zoom changes. The level itself is ignored; the event only keeps the
    // screen on and counts as a hardware tap.
    void applicationDidChangeZoomLevel(const Id &, double) { userTurnedCrown(); }

    void takeScreenAssertionExtended(uint64_t reason);
    void releaseScreenAssertion();
    void lockMaxBrightness(bool lock);
    // Passing false also ends a held background task, even if the trap was not on.
    void setSyncTrapEnabled(bool enabled);
    bool syncTrapEnabled() const { return syncTrapEnabled_; }
    void setupComplete();
    // Takes PairingAbortReason values. PairingAbortReasonUserResetWelko unpairs and obliterates
    // the device, while the others only stop pairing.
    void abortPairing(int64_t reason);
    void showAlertBackground();
    void alertControllerDidDismiss(const Id &alert);
    void updatePairingClientCrashMonitoring();
    bool _abortPairingForAllFailureAlerts() const;

    // When enabled is false, the reason affects nothing but the log.
    void _setScreenAssertionEnabledForReason(bool enabled, uint64_t reason);
    void _extendBackgroundAssertion();
    void _cancelBackgroundAssertionTimeout();
    // Also callable by selector; it does not use the timer argument and does nothing when no
    // background task is held.
    void expireTaskAssertion(const Id &timer);

    // This handler and the next four queue their work on the main queue, so their effects may come
    // after they return. The compatibility and button handlers below act at once on the calling
    // thread.
    void updateForRemoteActivity();
    void deviceUnpaired(const platform::Value &userInfo);
    void pairingFailed(const platform::Value &userInfo);
    void pairingTimeout();
    void messageSendFailed(const platform::Value &userInfo);
    void didEnterCompatibilityState();
    void userTurnedCrown();
    void userTappedButton();
    void userHeldButton();

    // Reports the last take or release, not whether the system's timeout has since passed.
    bool screenAssertion() const { return screenAssertion_; }
    bool initialLaunch() const { return initialLaunch_; }
    bool didExpireInBackground() const { return didExpireInBackground_; }
    uint64_t backgroundTaskID() const { return backgroundTaskID_; }
    // The pointer is cleared both when the timer fires and when it is cancelled, so non-null means
    // a countdown is pending.
    bool expiryTimerRunning() const { return taskCompletionTimeout_ != nullptr; }
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion() const { return backlightAssertion_; }
    std::shared_ptr<platform::shell::WHLSAlertSuppressionAssertion> alertAssertion() const { return alertAssertion_; }
    std::shared_ptr<platform::shell::WHLSMinimumBrightnessAssertion> minimumBrightnessAssertion() const {
        return minimumBrightnessAssertion_;
    }
    std::shared_ptr<platform::ui::UIView> backdropView() const { return backdropView_; }
    std::shared_ptr<platform::pairing::TRDevice> device() const { return device_; }
    // Chooses the device that an obliterating abort unpairs. Every abort clears it, after which
    // the registry's first device is used until another is set.
    void setDevice(std::shared_ptr<platform::pairing::TRDevice> d) { device_ = std::move(d); }

  private:
    std::shared_ptr<SetupController> flow() const;
    void observe(const std::string &name, std::function<void(Application &, const platform::Value &)> handler);
    void showInternalAlert(const std::string &title, const std::string &message);
    void endBackgroundTask();

    // initialLaunch_ is true from launch until the first activation; didExpireInBackground_ is
    // true from an expiry until the next activation.
    bool syncTrapEnabled_ = false, screenAssertion_ = false, initialLaunch_ = false, didExpireInBackground_ = false;
    std::shared_ptr<platform::pairing::TRDevice> device_;
    std::shared_ptr<platform::ui::UIView> backdropView_;
    std::shared_ptr<platform::shell::WHLSAlertSuppressionAssertion> alertAssertion_;
    std::shared_ptr<platform::shell::WHLSMinimumBrightnessAssertion> minimumBrightnessAssertion_;
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion_;
    std::shared_ptr<platform::ui::QFTimer> taskCompletionTimeout_;
    // UIBackgroundTaskInvalid means no task is held, and the guards in the .cpp rely on it being
    // restored after each end.
    uint64_t backgroundTaskID_ = platform::ui::UIApplication::UIBackgroundTaskInvalid;
    // One token for each observe() call, kept so the destructor can remove them.
    std::vector<platform::notify::Center::Token> tokens_;
};

}  // namespace companion
