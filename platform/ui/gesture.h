#pragma once
// Touches, events and gesture recognisers. Touches come from the test input
// (input.h): they are hit-tested to a view, offered to the gesture
// recognisers of that view and its ancestors, and delivered to the view's
// responder chain unless a recogniser that recognised cancels them.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform::ui {

enum UITouchPhase : int64_t {
    UITouchPhaseBegan = 0,
    UITouchPhaseMoved = 1,
    UITouchPhaseStationary = 2,
    UITouchPhaseEnded = 3,
    UITouchPhaseCancelled = 4,
};

class UITouch : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UITouch, QFObject)
    std::shared_ptr<UIView> view() const { return view_.lock(); }
    std::shared_ptr<UIWindow> window() const { return window_.lock(); }
    int64_t phase() const { return phase_; }
    uint64_t tapCount() const { return tapCount_; }
    double timestamp() const { return timestamp_; }
    CGPoint locationInView(const std::shared_ptr<UIView> &view) const;
    CGPoint previousLocationInView(const std::shared_ptr<UIView> &view) const;

    std::weak_ptr<UIView> view_;
    std::weak_ptr<UIWindow> window_;
    CGPoint screenLocation_, previousScreenLocation_, startScreenLocation_;
    int64_t phase_ = UITouchPhaseBegan;
    uint64_t tapCount_ = 1;
    double timestamp_ = 0;
};

class UIEvent : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIEvent, QFObject)
    Id allTouches() const { return arrayOf(touches_); }
    double timestamp() const { return timestamp_; }
    std::vector<Id> touches_;
    double timestamp_ = 0;
};

enum UIGestureRecognizerState : int64_t {
    UIGestureRecognizerStatePossible = 0,
    UIGestureRecognizerStateBegan = 1,
    UIGestureRecognizerStateChanged = 2,
    UIGestureRecognizerStateEnded = 3,
    UIGestureRecognizerStateRecognized = 3,
    UIGestureRecognizerStateCancelled = 4,
    UIGestureRecognizerStateFailed = 5,
};

class UIGestureRecognizer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIGestureRecognizer, QFObject)
    Id initWithTargetAction(const Id &target, const std::string &action);
    void addTargetAction(const Id &target, const std::string &action);
    void removeTargetAction(const Id &target, const std::string &action);
    std::shared_ptr<UIView> view() const { return view_.lock(); }
    int64_t state() const { return state_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    bool cancelsTouchesInView() const { return cancelsTouches_; }
    void setCancelsTouchesInView(bool c) { cancelsTouches_ = c; }
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    CGPoint locationInView(const std::shared_ptr<UIView> &view) const;

    void _attach(const std::shared_ptr<UIView> &view) { view_ = view; }
    // The touch sequence, by the toolkit: answers whether it recognised.
    bool _shouldReceiveTouch(const std::shared_ptr<UITouch> &touch);
    void _touchBegan(const std::shared_ptr<UITouch> &touch);
    void _touchMoved(const std::shared_ptr<UITouch> &touch);
    bool _touchEnded(const std::shared_ptr<UITouch> &touch);
    void _reset();

  protected:
    // Asks the delegate, then tells the targets.
    bool recognise();
    void sendActions();
    std::vector<std::pair<std::weak_ptr<QFObject>, std::string>> targets_;
    std::weak_ptr<UIView> view_;
    std::weak_ptr<QFObject> delegate_;
    int64_t state_ = UIGestureRecognizerStatePossible;
    bool enabled_ = true, cancelsTouches_ = true, tracking_ = false;
    CGPoint location_, start_;
};

// Recognises when a touch ends near where it began, within the required
// number of taps.
class UITapGestureRecognizer : public UIGestureRecognizer {
  public:
    PLATFORM_RUNTIME_CLASS(UITapGestureRecognizer, UIGestureRecognizer)
    uint64_t numberOfTapsRequired() const { return taps_; }
    void setNumberOfTapsRequired(uint64_t n) { taps_ = n; }

  private:
    uint64_t taps_ = 1;
};

// A scroll view's drag recogniser. Added to another view too, a drag that
// starts over that view scrolls the scroll view; taps pass it by.
class UIPanGestureRecognizer : public UIGestureRecognizer {
  public:
    PLATFORM_RUNTIME_CLASS(UIPanGestureRecognizer, UIGestureRecognizer)
    std::shared_ptr<UIView> _scrollView() const { return scrollView_.lock(); }
    void _setScrollView(const std::shared_ptr<UIView> &view) { scrollView_ = view; }

  private:
    std::weak_ptr<UIView> scrollView_;
};

}  // namespace platform::ui
