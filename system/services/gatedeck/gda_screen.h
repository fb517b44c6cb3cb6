#pragma once
// Gatedeck's screen: the passcode entry until the device is unlocked (told
// by the passcode view or by protclassd's lock-state notification), then the
// boot logo and the process's exit; and the force-press sheet that unpairs
// and erases through the paired-device registry, retried once without the
// phone, with a failure label before the passcode returns.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pairing/paired_device_registry.h"
#include "platform/shell/system_app.h"
#include "platform/ui/ui.h"

namespace sys {

using platform::runtime::Id;

inline constexpr const char *kGDALockStatusNotification = "com.ovrin.mobile.protclassd.lock_status";
inline constexpr int64_t kGDAResetItemTag = 1;
inline constexpr int64_t kGDACancelItemTag = 2;
inline constexpr double kGDAResetFailureLabelSeconds = 3.0;
inline constexpr double kGDAResetFailureFadeSeconds = 0.1;
// A begun closure that has not come by then counts as a failed attempt.
inline constexpr double kGDAResetBegunTimeoutSeconds = 60.0;

// The device lock state as protclassd answers it (0 unlocked, 1 locked,
// 2 locking, 3 no passcode); an answer with an error, or none, is locked.
int GDADeviceLockState();

// The paired-device registry as the screen calls it; tests replace it.
struct GDAPairedDeviceRegistry {
    std::function<std::shared_ptr<platform::pairing::TRDevice>()> getActivePairedDevice;
    std::function<void(const std::shared_ptr<platform::pairing::TRDevice> &, bool, platform::pairing::TRCompletion)>
        unpairWithDeviceShouldObliterateOperationHasBegun;
    // The lock-state query (GDADeviceLockState unless replaced).
    std::function<int()> deviceLockState;
    // The process's end once unlocked (exit(0) unless replaced).
    std::function<void(int)> exitProcess;
    static GDAPairedDeviceRegistry &shared();
    void _reset();
};

class GDAPasscodeViewController : public platform::shell::WUISPasscodeViewController {
  public:
    PLATFORM_RUNTIME_CLASS(GDAPasscodeViewController, platform::shell::WUISPasscodeViewController)
};

class GDALogoManager : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(GDALogoManager, platform::runtime::QFObject)
    static std::shared_ptr<GDALogoManager> sharedInstance();
    void showLogo();
    void hideLogo();
    std::shared_ptr<platform::shell::BootProgressWindow> logo() const { return logo_; }
    static void _resetShared();

  private:
    std::shared_ptr<platform::shell::BootProgressWindow> logo_;
};

class GDARootViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(GDARootViewController, platform::ui::UIViewController)
    ~GDARootViewController() override;
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    bool canProvideActionController() const { return true; }
    Id actionController();

    void _createAndShowPasscodeControllerIfNecessary();
    void _removePasscodeController();
    void passcodeViewControllerDidComplete(const Id &controller, bool complete);
    void actionControllerWillSelectActionItem(const Id &controller, const Id &item);
    void handleUnlockEvent();
    void finishDeviceUnlock();
    void _lockStateChanged();
    void _resetCancel(const Id &sender);
    void _resetConfirm(const Id &sender);
    void _unpairDevice(const std::shared_ptr<platform::pairing::TRDevice> &device);
    void _showResetFailureMessage();

    bool isCompact() const { return isCompact_; }
    std::shared_ptr<platform::ui::UIView> contentView() const { return contentView_; }
    std::shared_ptr<GDAPasscodeViewController> passcodeController() const { return passcodeController_; }
    std::shared_ptr<platform::ui::UILabel> _failureLabel() const { return failureLabel_; }
    bool _observingLockState() const { return lockToken_ >= 0; }
    bool _resetPending() const { return resetPending_; }

  private:
    void begun(const std::shared_ptr<platform::pairing::TRDevice> &device, uint64_t attempt,
               const std::optional<platform::Error> &error);
    bool isCompact_ = false;
    std::shared_ptr<platform::ui::UIView> mainView_, contentView_;
    std::shared_ptr<GDAPasscodeViewController> passcodeController_;
    std::shared_ptr<platform::ui::UILabel> failureLabel_;
    int lockToken_ = -1;
    uint64_t attempt_ = 0;
    bool resetPending_ = false;
};

// Localised text of the app's "Gatedeck" table (empty when it has none).
std::string GDALocalizedString(const std::string &key);

}  // namespace sys
