#pragma once
// The common base of the two firing alerts: it puts the subclass's content
// into the shell's swipe-to-dismiss alert view, turns a swipe down, the
// do-not-disturb gesture and a crown press into "dismiss", plays the alert
// sound while on screen, and reports every outcome to its delegate (the
// alert provider). Also the round alert button and the responder retry.

#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::shell::WUISAlertSwipeToDismissView;
using platform::shell::WUISAlertViewController;

class TikoClockAlertViewController;

class TikoClockAlertViewControllerDelegate {
  public:
    virtual ~TikoClockAlertViewControllerDelegate() = default;
    virtual void dismissAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) = 0;
    virtual void snoozeAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) = 0;
    virtual void alertControllerDidDeactivate(const std::shared_ptr<TikoClockAlertViewController> &controller) = 0;
    virtual void repeatAlertController(const std::shared_ptr<TikoClockAlertViewController> &controller) = 0;
};

// The trace points of the alerts.
inline constexpr uint32_t kBellTraceAddBulletin = 0x2BCC0028;
inline constexpr uint32_t kBellTraceRequestActivate = 0x2BCC002C;
inline constexpr uint32_t kBellTraceContentStart = 0x2BCC0030;
inline constexpr uint32_t kBellTraceContentEnd = 0x2BCC0034;
inline constexpr uint32_t kBellTraceAppeared = 0x2BCC0038;
inline constexpr uint32_t kBellTraceRemoveBulletin = 0x2BCC0044;
inline constexpr uint32_t kBellTraceDismissStart = 0x2BCC0048;
inline constexpr uint32_t kBellTraceDismissEnd = 0x2BCC004C;
inline constexpr uint32_t kBellTraceSnoozeStart = 0x2BCC0050;
inline constexpr uint32_t kBellTraceSnoozeEnd = 0x2BCC0054;
inline constexpr uint32_t kBellTraceRepeatStart = 0x2BCC0058;
inline constexpr uint32_t kBellTraceRepeatEnd = 0x2BCC005C;
void bellTrace(uint32_t code);

class TikoClockAlertViewController : public WUISAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TikoClockAlertViewController, WUISAlertViewController)
    std::shared_ptr<TikoClockAlertViewControllerDelegate> controllerDelegate() const { return delegate_.lock(); }
    void setControllerDelegate(const std::shared_ptr<TikoClockAlertViewControllerDelegate> &d) { delegate_ = d; }
    std::shared_ptr<WUISAlertSwipeToDismissView> alertView() const { return alertView_; }

    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    bool allowAutoDismissAfterBacklightOff() const { return false; }
    bool allowsCrownButtonDismissal() const { return false; }
    bool canBecomeFirstResponder() const { return true; }
    void animateButtonCompletion(const std::shared_ptr<UIView> &button, const std::function<void(bool)> &completion);
    virtual std::shared_ptr<UIView> alertContentView() { return nullptr; }
    // Tells the delegate; the base's deactivation is not run.
    void deactivate();
    void performDismissAction();
    virtual void playSound() {}
    virtual void stopSound() {}
    bool isPlayingContinuousAudioFeedback() const;
    void didSwipeDownAlertView(const Id &view);
    Id contentViewForAlertView(const Id &view);
    bool canBeSilencedByDND() const { return true; }
    virtual void doNotDisturbGestureActivated();
    bool wantsDismissalForDNDGesture() const { return true; }
    bool handleButtonEventType(uint64_t buttonMask, uint64_t eventType);

  protected:
    std::shared_ptr<TikoClockAlertViewController> self() {
        return std::static_pointer_cast<TikoClockAlertViewController>(shared_from_this());
    }

  private:
    std::weak_ptr<TikoClockAlertViewControllerDelegate> delegate_;
    std::shared_ptr<WUISAlertSwipeToDismissView> alertView_;
};

// A round button (a square frame makes a circle) whose touch area is its
// bounds inset by touchEdgeInsets; negative insets widen it.
class TikoClockAlertButton : public UIButton {
  public:
    PLATFORM_RUNTIME_CLASS(TikoClockAlertButton, UIButton)
    Id initWithFrame(CGRect frame);
    UIEdgeInsets touchEdgeInsets() const { return insets_; }
    void setTouchEdgeInsets(UIEdgeInsets i) { insets_ = i; }
    bool pointInsideWithEvent(CGPoint p, const Id &event) const;

  private:
    UIEdgeInsets insets_;
};

// becomeFirstResponder, tried again up to 3 more times in the same turn
// while it fails; the last answer.
bool _tikoClockAlert_becomeFirstResponder(const Id &responder);

}  // namespace apps
