/*
 * Declares the launch screen, its info pane and the small interface that joins them. The launch
 * screen implements the interface and passes itself to the pane, which calls back through it to be
 * closed. The pane holds that link weakly, while the launch screen holds its flow strongly. Both
 * screens hand out shared_from_this, so they must be owned by a shared_ptr.
 */
#pragma once
// The screen that asks the user to open the phone's management app and
// start pairing there, with its info pane telling where the app is. It
// moves on by itself after 15 s (once per process), on OK, or to the
// pairing screen's PIN path when the phone starts a PIN pairing.

#include <memory>

#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class KWWhereIsTrestloViewController;

// Lets the pane ask for its own removal without knowing who presented it. The implementer has to
// do the dismissing; the pane does nothing more after the call.
class KWWhereIsTrestloViewControllerDelegate {
  public:
    virtual ~KWWhereIsTrestloViewControllerDelegate() = default;
    virtual void dismissWhereIsTrestloViewController(const std::shared_ptr<KWWhereIsTrestloViewController> &pane) = 0;
};

// The timer and the observer token exist only while they are active, and the code tests them for
// exactly that. The used-up flag is not a member but belongs to the process.
class KWLaunchTrestloViewController : public platform::ui::UIViewController, public KWWhereIsTrestloViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWLaunchTrestloViewController, platform::ui::UIViewController)
    static constexpr double kAutoAdvanceSeconds = 15;
    ~KWLaunchTrestloViewController() override;

    static bool controllerNeedsToRun() { return true; }
    bool controllerAllowsNavigatingBack() const { return true; }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_; }

    void viewDidLoad();
    void updateLayout();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);

    // Start and pause may alternate freely; cleanup also marks auto-advance as used, after which
    // start does nothing.
    void _startAutoAdvanceTimer();
    void _pauseAutoAdvanceTimer();
    void _cleanupAutoAdvanceTimer();
    void controllerDone(const Id &sender);
    void gotPinAndDevice(const platform::Value &userInfo);
    void enterPinFlowWithDevice(int32_t pin, const std::shared_ptr<platform::pairing::TRDevice> &device);
    void showWhereIsTrestloPane(const Id &sender);
    void dismissWhereIsTrestloViewController(const std::shared_ptr<KWWhereIsTrestloViewController> &pane) override;

    static std::string documentationDescription() { return "Start pairing screen.  goes to the movie next"; }
    static std::string radixComponent() { return "THIS IS THE RADIX COMPONENT"; }

    // Works as a plain null test because both the pause and the timer's own firing, through
    // controllerDone, reset the pointer.
    bool autoAdvanceTimerRunning() const { return autoAdvanceTimer_ != nullptr; }
    std::shared_ptr<platform::ui::UIButton> okButton() const { return okButton_; }
    // Ask again after each layout: updateLayout may replace the label with a smaller one. The
    // views are null until viewDidLoad has run.
    std::shared_ptr<platform::ui::UITextView> titleLabel() const { return titleLabel_; }
    std::shared_ptr<platform::ui::UIImageView> appIcon() const { return appIcon_; }
    // Whether auto-advance is used up in this process, and its reset (tests).
    static bool autoAdvanceUsedUp();
    static void _resetAutoAdvance();

  private:
    Id delegate_;  // strong: the flow controller
    std::shared_ptr<platform::ui::UIImageView> appIcon_;
    std::shared_ptr<platform::ui::UIButton> okButton_;
    std::shared_ptr<platform::ui::QFTimer> autoAdvanceTimer_;
    std::shared_ptr<platform::ui::UITextView> titleLabel_;
    // 0 means that nothing is being observed.
    platform::notify::Center::Token passcodeToken_ = 0;
};

// The scrollable pane telling where the phone's management app is.
class KWWhereIsTrestloViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWWhereIsTrestloViewController, platform::ui::UIViewController)
    Id init();
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void dismissView(const Id &sender);
    // Call this before the pane is presented, or its button has nobody to ask.
    void setParentController(const std::shared_ptr<KWWhereIsTrestloViewControllerDelegate> &p) { parentController_ = p; }
    std::shared_ptr<KWWhereIsTrestloViewControllerDelegate> parentController() const { return parentController_.lock(); }
    static std::string documentationDescription() { return "Info screen for the launch trestlo view controller"; }
    static std::string radixComponent() { return "THIS IS THE RADIX COMPONENT"; }

    std::shared_ptr<platform::ui::UIScrollView> contentScrollView() const { return contentScrollView_; }
    std::shared_ptr<platform::ui::UIButton> cancelButton() const { return cancelButton_; }
    std::shared_ptr<platform::ui::UIImageView> appIcon() const { return appIcon_; }
    std::shared_ptr<platform::ui::UITextView> titleLabel() const { return titleLabel_; }

  private:
    // Weak, so that an open pane does not keep the launch screen alive.
    std::weak_ptr<KWWhereIsTrestloViewControllerDelegate> parentController_;
    // Made in init, unlike the three views below, which viewDidLoad makes.
    std::shared_ptr<platform::ui::UIScrollView> contentScrollView_;
    std::shared_ptr<platform::ui::UIButton> cancelButton_;
    std::shared_ptr<platform::ui::UIImageView> appIcon_;
    std::shared_ptr<platform::ui::UITextView> titleLabel_;
};

}  // namespace companion
