#pragma once
// The passcode screens the phone pushes and the manager joining them: the
// simple and complex passcode screens over the entry screen, and the
// twin-unlock screen. The manager tells the phone that a passcode was set
// (and whether it is long), keeps it in wiped memory for twin unlock or a
// reset, and never logs it or its length.

#include <functional>
#include <memory>
#include <optional>

#include "companion/setup/views/shared_views.h"
#include "platform/crypto/random.h"
#include "platform/ui/passcode_entry.h"

namespace companion {

class KWPasscodeCreationManagerDelegate {
  public:
    virtual ~KWPasscodeCreationManagerDelegate() = default;
    virtual std::optional<platform::crypto::SecretBytes> passcode() const = 0;
    virtual void clearPasscode() = 0;
};

// The entry screen keeping a copy of the passcode it is given.
class KWSnarfingPasscodeViewController : public platform::ui::KUICPasscodeViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWSnarfingPasscodeViewController, platform::ui::KUICPasscodeViewController)
    const platform::crypto::SecretBytes &snarfedPasscode() const { return snarfedPasscode_; }
    void setChangingPasscode(const platform::crypto::SecretBytes &passcode) override;
    bool validatePasscodeError(const platform::crypto::SecretBytes &passcode, platform::Error *error) override;
    void _passcodeEntered(const platform::crypto::SecretBytes &passcode) override;

  private:
    platform::crypto::SecretBytes snarfedPasscode_;
};

class KWPasscodeController : public KWCenteredTextViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWPasscodeController, KWCenteredTextViewController)
    Id initWithPasscodeController(const Id &entry);
    std::string titleString() { return {}; }
    bool isComplex() { return false; }
    bool controllerAllowsNavigatingBack() { return false; }
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewDidDisappear(bool animated);
    bool holdBeforeDisplaying();
    void setHoldUntilIntendedFireTimeOffset(double offset);
    std::shared_ptr<KWSnarfingPasscodeViewController> passcodeViewController() const { return passcodeViewController_.lock(); }
    static std::string documentationDescription() { return "Passcode controller.  Possibly leads to unlock and complex?"; }
    static std::string radixComponent() { return "THIS IS THE RADIX COMPONENT"; }

  private:
    std::weak_ptr<KWSnarfingPasscodeViewController> passcodeViewController_;
    double intendedFireTimeOffset_ = 0;
};

class KWComplexPasscodeController : public KWPasscodeController {
  public:
    PLATFORM_RUNTIME_CLASS(KWComplexPasscodeController, KWPasscodeController)
    bool isComplex() { return true; }
    static std::string documentationDescription() { return "Password.  not done"; }
};

// Unlocking with the phone, once the passcode exists: started, then after
// the manager answers and 3 s (the user default "KWUnlockReportDelay", in
// seconds, when set), finished with the result; a failure offers a retry or
// an exit.
class KWUnlockZidizChoiceViewController : public KWCenteredTextViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWUnlockZidizChoiceViewController, KWCenteredTextViewController)
    static constexpr double kReportDelay = 3;
    static constexpr const char *kReportDelayKey = "KWUnlockReportDelay";
    static constexpr int64_t kPhoneLockedCode = 102;
    std::string titleString() { return {}; }
    platform::ui::CGFloat textSidePadding() { return 0.5; }
    void setPasscodeDelegate(std::weak_ptr<KWPasscodeCreationManagerDelegate> d) { passcodeDelegate_ = std::move(d); }
    void viewDidLoad();
    void updateLayout();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewDidDisappear(bool animated);
    void passcodeChanged();
    void _enableTwinUnlock();
    void _notifyFinishedWithSuccess(bool success);
    std::shared_ptr<platform::ui::KUICActivityIndicatorView> spinner() const { return spinner_; }
    // The failure alert on screen, while it shows.
    std::shared_ptr<platform::ui::KUICAlertController> failureAlert() const { return failureAlert_.lock(); }
    static std::string documentationDescription() { return "KWUnlockZidizChoiceViewController idk tho"; }

  private:
    void unlockFinished(bool success, const std::optional<platform::Error> &error);
    std::weak_ptr<KWPasscodeCreationManagerDelegate> passcodeDelegate_;
    std::shared_ptr<platform::ui::KUICActivityIndicatorView> spinner_;
    std::weak_ptr<platform::ui::KUICAlertController> failureAlert_;
    // A failure that came before the screen was shown, presented once it is.
    std::shared_ptr<platform::ui::KUICAlertController> pendingFailureAlert_;
};

class KWPasscodeCreationManager : public platform::runtime::QFObject,
                                  public platform::ui::KUICPasscodeAsyncCreationDelegate,
                                  public KWPasscodeCreationManagerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWPasscodeCreationManager, platform::runtime::QFObject)
    Id init();
    ~KWPasscodeCreationManager() override;
    std::shared_ptr<KWSnarfingPasscodeViewController> passcodeViewControllerForComplexPasscode(bool complex);
    Id passcodeController();
    Id complexPasscodeController();
    Id unlockController();
    bool resetPasscode();

    void beginAsynchronouslyCreatingPasscode() override;
    void passcodeViewControllerAynchronouslyCreatingPasscodeDidComplete(
        const std::shared_ptr<platform::ui::KUICPasscodeViewController> &controller, bool success) override;
    std::optional<platform::crypto::SecretBytes> passcode() const override { return passcode_; }
    void clearPasscode() override;

    std::shared_ptr<KWSnarfingPasscodeViewController> currentPasscodeViewController() const { return currentPasscodeViewController_; }
    static std::string documentationDescription() {
        return "Language controller.  This is the first screen where we choose what language to use";
    }

  private:
    std::optional<platform::crypto::SecretBytes> passcode_;
    std::shared_ptr<KWPasscodeController> passcodeController_;
    std::shared_ptr<KWComplexPasscodeController> complexPasscodeController_;
    std::shared_ptr<KWUnlockZidizChoiceViewController> unlockController_;
    std::shared_ptr<KWSnarfingPasscodeViewController> currentPasscodeViewController_;
};

// What the passcode screens tell the phone: the setup link's calls, unless a
// test put others in their place.
struct KWPasscodePhoneReports {
    std::function<void(bool finished, bool isLong)> passcodeSet;
    std::function<void()> unlockStarted;
    std::function<void(bool success)> unlockFinished;
};
void KWSetPasscodePhoneReportsForTesting(std::optional<KWPasscodePhoneReports> reports);

// Makes sure the finished and passcode classes are registered where the flow finds them by name.
void KWRegisterFinishClasses();

}  // namespace companion
