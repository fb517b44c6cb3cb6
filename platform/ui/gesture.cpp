/*
 * Turns the touches given to a recogniser into a tap or a swipe and tells its targets. A touch
 * passes through _shouldReceiveTouch, _touchBegan, _touchMoved and _touchEnded. The first two
 * points and the last are kept in screen coordinates, and the gesture is judged only when the
 * touch ends. Views below the recogniser's own are asked first, then the shape of the movement is
 * tested, then the delegate is asked, and only then are actions sent. The registration blocks make
 * the same members reachable by selector.
 */
#include "platform/ui/gesture.h"

#include "platform/ui/application.h"
#include "platform/ui/swipe_gesture.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

PLATFORM_RUNTIME_REGISTER(UITouch) {
    c.property<&UITouch::view>("view");
    c.property<&UITouch::window>("window");
    c.property<&UITouch::phase>("phase");
    c.property<&UITouch::tapCount>("tapCount");
    c.property<&UITouch::timestamp>("timestamp");
    c.method<&UITouch::locationInView>("locationInView:");
    c.method<&UITouch::previousLocationInView>("previousLocationInView:");
}

CGPoint UITouch::locationInView(const std::shared_ptr<UIView> &view) const {
    return view ? view->convertPointFromView(screenLocation_, nullptr) : screenLocation_;
}

CGPoint UITouch::previousLocationInView(const std::shared_ptr<UIView> &view) const {
    return view ? view->convertPointFromView(previousScreenLocation_, nullptr) : previousScreenLocation_;
}

PLATFORM_RUNTIME_REGISTER(UIEvent) {
    c.property<&UIEvent::allTouches>("allTouches");
    c.property<&UIEvent::timestamp>("timestamp");
}

PLATFORM_RUNTIME_REGISTER(UIGestureRecognizer) {
    c.method<&UIGestureRecognizer::initWithTargetAction>("initWithTarget:action:");
    c.method<&UIGestureRecognizer::addTargetAction>("addTarget:action:");
    c.method<&UIGestureRecognizer::removeTargetAction>("removeTarget:action:");
    c.property<&UIGestureRecognizer::view>("view");
    c.property<&UIGestureRecognizer::state>("state");
    c.property<&UIGestureRecognizer::isEnabled, &UIGestureRecognizer::setEnabled>("enabled", "isEnabled");
    c.property<&UIGestureRecognizer::cancelsTouchesInView, &UIGestureRecognizer::setCancelsTouchesInView>(
        "cancelsTouchesInView");
    c.property<&UIGestureRecognizer::delegate, &UIGestureRecognizer::setDelegate>("delegate");
    c.method<&UIGestureRecognizer::locationInView>("locationInView:");
    c.ivar<&UIGestureRecognizer::delegate_>("_delegate", "UIGestureRecognizerDelegate");
}

Id UIGestureRecognizer::initWithTargetAction(const Id &target, const std::string &action) {
    addTargetAction(target, action);
    return shared_from_this();
}

// Targets are held weakly, so a recogniser doesn't keep them alive. An empty action is dropped
// here because sendActions reads the action's last character. The same pair added twice is sent
// twice.
void UIGestureRecognizer::addTargetAction(const Id &target, const std::string &action) {
    if (target && !action.empty()) targets_.emplace_back(target, action);
}

// A null target matches every target and an empty action every action, so null with "" clears the
// list. With a target given, entries whose target has gone don't match and stay.
void UIGestureRecognizer::removeTargetAction(const Id &target, const std::string &action) {
    std::erase_if(targets_, [&](const auto &t) {
        return (!target || t.first.lock() == target) && (action.empty() || t.second == action);
    });
}

CGPoint UIGestureRecognizer::locationInView(const std::shared_ptr<UIView> &view) const {
    return view ? view->convertPointFromView(location_, nullptr) : location_;
}

// A disabled recogniser refuses without asking its delegate; a delegate that doesn't implement the
// question counts as a yes.
bool UIGestureRecognizer::_shouldReceiveTouch(const std::shared_ptr<UITouch> &touch) {
    if (!enabled_) return false;
    Id d = delegate();
    if (d && runtime::respondsToSelector(d, "gestureRecognizer:shouldReceiveTouch:"_sel))
        return send<bool(Id, Id)>(d, "gestureRecognizer:shouldReceiveTouch:"_sel, shared_from_this(), Id(touch));
    return true;
}

void UIGestureRecognizer::_touchBegan(const std::shared_ptr<UITouch> &touch) {
    tracking_ = true;
    state_ = UIGestureRecognizerStatePossible;
    start_ = location_ = touch->screenLocation_;
}

void UIGestureRecognizer::_touchMoved(const std::shared_ptr<UITouch> &touch) { location_ = touch->screenLocation_; }

bool UIGestureRecognizer::_touchEnded(const std::shared_ptr<UITouch> &touch) {
    location_ = touch->screenLocation_;
    // Without a _touchBegan since the last end or _reset, the end only updates the location and
    // leaves the state alone.
    if (!tracking_) return false;
    tracking_ = false;
    // The views between the touched one and this recogniser's may keep the
    // gesture for themselves (a button its tap).
    auto self = shared_from_this();
    // The walk stops before the recogniser's own view. If that view isn't among the touched view's
    // ancestors, it goes on up to the root.
    for (auto v = touch->view(); v && v != view(); v = v->superview())
        if (runtime::respondsToSelector(v, "gestureRecognizerShouldBegin:"_sel) &&
            !send<bool(Id)>(v, "gestureRecognizerShouldBegin:"_sel, self)) {
            state_ = UIGestureRecognizerStateFailed;
            return false;
        }
    if (auto *swipe = dynamic_cast<UISwipeGestureRecognizer *>(this)) {
        if (!swipe->_isSwipe(start_, location_)) {
            state_ = UIGestureRecognizerStateFailed;
            return false;
        }
        return recognise();
    }
    auto *tap = dynamic_cast<UITapGestureRecognizer *>(this);
    // A recogniser that is neither a swipe nor a tap finishes here with its state unchanged.
    if (!tap) return false;
    CGFloat dx = location_.x - start_.x, dy = location_.y - start_.y;
    // The distance is a straight line from start to end: a shift of (6, 7) is about 9.2 and still
    // a tap, while (6, 8) is exactly 10 and fails. Wandering off and coming back isn't noticed.
    bool still = std::sqrt(dx * dx + dy * dy) < 10;
    // A higher count than required passes too: with two taps required, a count of 1 fails, and 2
    // or 3 succeeds.
    if (!still || touch->tapCount_ < tap->numberOfTapsRequired()) {
        state_ = UIGestureRecognizerStateFailed;
        return false;
    }
    return recognise();
}

bool UIGestureRecognizer::recognise() {
    Id d = delegate();
    if (d && runtime::respondsToSelector(d, "gestureRecognizerShouldBegin:"_sel) &&
        !send<bool(Id)>(d, "gestureRecognizerShouldBegin:"_sel, shared_from_this())) {
        state_ = UIGestureRecognizerStateFailed;
        return false;
    }
    // The state is set before the actions run, so a target that reads it sees the recognised
    // state.
    state_ = UIGestureRecognizerStateRecognized;
    sendActions();
    return true;
}

void UIGestureRecognizer::sendActions() {
    auto self = shared_from_this();
    // A copy is walked because an action may add or remove targets. One removed during the round
    // is still called in it if it's alive.
    auto targets = targets_;
    for (auto &[weak, action] : targets) {
        Id target = weak.lock();
        if (!target) continue;
        // A trailing colon means the action takes an argument, and it gets the recogniser.
        if (action.back() == ':') send<void(Id)>(target, runtime::selector(action), self);
        else send<void>(target, runtime::selector(action));
    }
}

void UIGestureRecognizer::_reset() {
    tracking_ = false;
    state_ = UIGestureRecognizerStatePossible;
}

PLATFORM_RUNTIME_REGISTER(UITapGestureRecognizer) {
    c.property<&UITapGestureRecognizer::numberOfTapsRequired, &UITapGestureRecognizer::setNumberOfTapsRequired>(
        "numberOfTapsRequired");
}

PLATFORM_RUNTIME_REGISTER(UISwipeGestureRecognizer) {
    c.property<&UISwipeGestureRecognizer::direction, &UISwipeGestureRecognizer::setDirection>("direction");
}

// The longer axis decides, and a tie counts as vertical. From (100, 50) to (20, 80), dx is -80 and
// dy is 30, so the travel is 80 to the left, provided that reaches kMinimumTravel. Travel equal to
// the minimum is enough.
bool UISwipeGestureRecognizer::_isSwipe(CGPoint start, CGPoint end) const {
    CGFloat dx = end.x - start.x, dy = end.y - start.y;
    bool horizontal = std::fabs(dx) > std::fabs(dy);
    CGFloat travel = horizontal ? std::fabs(dx) : std::fabs(dy);
    if (travel < kMinimumTravel) return false;
    uint64_t moved = horizontal ? (dx > 0 ? UISwipeGestureRecognizerDirectionRight : UISwipeGestureRecognizerDirectionLeft)
                                : (dy > 0 ? UISwipeGestureRecognizerDirectionDown : UISwipeGestureRecognizerDirectionUp);
    // direction_ is a bit mask, so one recogniser can accept several directions; with no bits set
    // it accepts none.
    return (direction_ & moved) != 0;
}

PLATFORM_RUNTIME_REGISTER(UIPanGestureRecognizer) {}

}  // namespace platform::ui
