/*
 * Feeds touches, drags, keys, crown turns and firm presses into the live view tree, so they take
 * effect before the call returns. Touches find their target by point, from the windows down to a
 * view. Typing and delete go to the first responder itself, while the crown and the firm press
 * climb the responder chain from a starting responder. The gesture and key functions settle the
 * main loop before they look for a target, so they see current layout, and again after delivering,
 * so the caller sees the results. The one thing kept between calls is a weak reference to the
 * responder that turned the return key off.
 */
#include "platform/ui/input.h"
#include "platform/ui/swipe_gesture.h"

#include <cmath>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

namespace input {

namespace {

// Both pointers are set or both are null, so callers test the view alone.
struct Hit {
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<UIView> view;
};

Hit hitAt(CGPoint p) {
    auto windows = UIWindow::allWindows();
    // Walked from the end, so a later window wins where two overlap. One whose hit test gives no
    // view lets the point fall through to the next.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        auto &w = *it;
        if (w->isHidden() || send<bool>(w, "_ignoresHitTest"_sel)) continue;
        CGPoint local = w->convertPointFromView(p, nullptr);
        if (auto v = runtime::cast<UIView>(send<Id(CGPoint, Id)>(w, "hitTest:withEvent:"_sel, local, Id()))) return {w, v};
    }
    return {};
}

std::vector<std::shared_ptr<UIGestureRecognizer>> recognisersFor(const std::shared_ptr<UIView> &view) {
    std::vector<std::shared_ptr<UIGestureRecognizer>> out;
    // Innermost view first: this is the order in which recognisers later get each phase.
    for (auto v = view; v; v = v->superview())
        for (auto &g : v->gestureRecognizerList()) out.push_back(g);
    return out;
}

double now() {
    return std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
}

// Starts with the view itself and climbs; scroll views with scrolling disabled are passed over. A
// null view gives null, which is how a drag that hit nothing fails.
std::shared_ptr<UIScrollView> scrollerFor(std::shared_ptr<UIView> view) {
    for (; view; view = view->superview()) {
        if (auto s = runtime::cast<UIScrollView>(Id(view)); s && s->isScrollEnabled()) return s;
        // A scroll view's drag recogniser on another view: that view drags it.
        for (auto &g : view->gestureRecognizerList())
            if (auto pan = runtime::cast<UIPanGestureRecognizer>(Id(g)))
                if (auto s = runtime::cast<UIScrollView>(Id(pan->_scrollView())); s && s->isScrollEnabled()) return s;
    }
    return nullptr;
}

}  // namespace

void settle() {
    // The passes are counted rather than repeated until idle, so a callback that keeps requeuing
    // itself adds none. Several are needed because one callback may queue another; the two after
    // layout serve what layout queued.
    for (int i = 0; i < 4; ++i) dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
    runLayoutPass();
    for (int i = 0; i < 2; ++i) dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
}

namespace {

// One finger down at `from`, moved to `to` when given, then up: the
// recognisers under it (drags aside) and the view see each phase.
bool touchDownMoveUp(CGPoint from, const std::optional<CGPoint> &to) {
    settle();
    Hit hit = hitAt(from);
    if (!hit.view) return false;
    auto touch = std::make_shared<UITouch>();
    touch->view_ = hit.view;
    touch->window_ = hit.window;
    // All three start equal, so movement measured from the start or the previous point is zero
    // until the move phase.
    touch->screenLocation_ = touch->previousScreenLocation_ = touch->startScreenLocation_ = from;
    touch->timestamp_ = now();
    auto event = std::make_shared<UIEvent>();
    event->touches_ = {touch};
    event->timestamp_ = touch->timestamp_;
    Id touches = arrayOf({touch});

    // Only recognisers that accepted the touch here get its later phases, even if the view's list
    // changes meanwhile.
    std::vector<std::shared_ptr<UIGestureRecognizer>> active;
    for (auto &g : recognisersFor(hit.view))
        if (!runtime::cast<UIPanGestureRecognizer>(Id(g)) && g->_shouldReceiveTouch(touch)) {
            g->_touchBegan(touch);
            active.push_back(g);
        }
    send<void(Id, Id)>(hit.view, "touchesBegan:withEvent:"_sel, touches, Id(event));
    if (to) {
        touch->phase_ = UITouchPhaseMoved;
        touch->previousScreenLocation_ = from;
        touch->screenLocation_ = *to;
        for (auto &g : active) g->_touchMoved(touch);
    }
    touch->phase_ = UITouchPhaseEnded;
    bool cancelled = false;
    // No early exit: each recogniser must see the end and be reset for the next touch, even after
    // one has recognised. The view then gets either cancelled or ended, never both.
    for (auto &g : active) {
        bool recognised = g->_touchEnded(touch);
        if (recognised && g->cancelsTouchesInView()) cancelled = true;
        g->_reset();
    }
    if (cancelled) send<void(Id, Id)>(hit.view, "touchesCancelled:withEvent:"_sel, touches, Id(event));
    else send<void(Id, Id)>(hit.view, "touchesEnded:withEvent:"_sel, touches, Id(event));
    settle();
    return true;
}

}  // namespace

// True means a view took the touch, not that anything reacted to it.
bool tap(CGPoint point) { return touchDownMoveUp(point, std::nullopt); }

bool swipe(CGPoint from, CGPoint to) { return touchDownMoveUp(from, to); }

bool tapView(const std::shared_ptr<UIView> &view) {
    if (!view) return false;
    settle();
    // A view of 100 by 40 at (20, 60) on screen is tapped at (70, 80). The tap is hit-tested
    // afresh there, so a view lying over that point receives it instead.
    CGRect f = view->convertRectToView(view->bounds(), nullptr);
    return tap({CGRectGetMidX(f), CGRectGetMidY(f)});
}

namespace {

std::shared_ptr<UIView> findIn(const std::shared_ptr<UIView> &view, const std::string &text) {
    // A hidden or nearly clear view rules out its whole subtree. The alpha is the view's own, not
    // multiplied by its ancestors'.
    if (!view || view->isHidden() || view->alpha() < 0.01f) return nullptr;
    if (auto label = runtime::cast<UILabel>(Id(view)); label && label->text() == text) {
        // A button's title stands for the button.
        if (auto button = runtime::cast<UIButton>(Id(view->superview()))) return button;
        return view;
    }
    // Later subviews are searched first, matching the window order.
    auto &subs = view->subviewList();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (auto found = findIn(*it, text)) return found;
    return nullptr;
}

}  // namespace

std::shared_ptr<UIView> findViewWithText(const std::string &text) {
    settle();
    auto windows = UIWindow::allWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (!(*it)->isHidden())
            if (auto found = findIn(*it, text)) return found;
    return nullptr;
}

bool tapText(const std::string &text) { return tapView(findViewWithText(text)); }

bool drag(CGPoint from, CGPoint to, double seconds) {
    // A drag from or to no point would leave the content at no offset.
    for (CGFloat v : {from.x, from.y, to.x, to.y})
        if (!std::isfinite(v)) return false;
    settle();
    Hit hit = hitAt(from);
    auto scroller = scrollerFor(hit.view);
    if (!scroller) return false;
    // Scrollers inside scrollers: the drag moves the innermost one that
    // scrolls its way (a sideways drag on a vertical list pages its pager).
    const bool sideways = std::fabs(to.x - from.x) > std::fabs(to.y - from.y);
    // If none overflows in the drag's direction, the innermost scroller found above is kept. A
    // list 320 wide with content 320 wide is skipped by a sideways drag; an exactly diagonal drag
    // counts as vertical.
    for (auto s = scroller; s; s = scrollerFor(s->superview())) {
        CGSize content = s->contentSize(), size = s->bounds().size;
        if (sideways ? content.width > size.width : content.height > size.height) {
            scroller = s;
            break;
        }
    }
    scroller->_beginDrag(from);
    const int steps = 8;
    // From x 100 to 180 the steps are 110, 120 and so on; the eighth lands exactly on the end
    // point.
    for (int i = 1; i <= steps; ++i) {
        CGPoint p{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps};
        scroller->_dragTo(p);
    }
    // Zero, negative or NaN seconds become 0.2, which keeps the division below sound. The time
    // shapes only the velocity, as the steps are sent without waiting: 100 points upwards in 0.2 s
    // gives 100 / 200 = 0.5.
    double t = seconds > 0 ? seconds : 0.2;
    // Velocity in points per millisecond, in content direction.
    CGPoint velocity{static_cast<CGFloat>(-(to.x - from.x) / (t * 1000)), static_cast<CGFloat>(-(to.y - from.y) / (t * 1000))};
    scroller->_endDrag(velocity);
    settle();
    return true;
}

namespace {

Id keyInputResponder() {
    Id responder = UIResponder::currentFirstResponder();
    return responder && runtime::respondsToSelector(responder, "insertText:"_sel) ? responder : nullptr;
}

// The responder that switched the return key off; the key is on for any other.
std::weak_ptr<runtime::QFObject> &returnKeyOffFor() {
    // Never freed, so it stays usable during static destruction. Being weak, it keeps no responder
    // alive, and a new object at a dead one's address does not match.
    static auto *store = new std::weak_ptr<runtime::QFObject>();
    return *store;
}

}  // namespace

bool typeText(const std::string &text) {
    settle();
    Id responder = keyInputResponder();
    if (!responder) return false;
    send<void>(responder, "insertText:"_sel, text);
    settle();
    return true;
}

bool pressDelete() {
    settle();
    Id responder = keyInputResponder();
    if (!responder || !runtime::respondsToSelector(responder, "deleteBackward"_sel)) return false;
    send<void>(responder, "deleteBackward"_sel);
    settle();
    return true;
}

bool returnKeyEnabled() {
    Id responder = UIResponder::currentFirstResponder();
    // If A turned the key off and B becomes first responder, it reads on; when A returns, it reads
    // off again.
    return !responder || returnKeyOffFor().lock() != responder;
}

void setReturnKeyEnabled(bool enabled) {
    Id responder = UIResponder::currentFirstResponder();
    // There is one slot: a second responder turning the key off replaces the first. Any other call
    // clears it, whoever set it.
    if (!enabled && responder) returnKeyOffFor() = responder;
    else returnKeyOffFor().reset();
}

bool rotateCrown(CGFloat points) {
    settle();
    Id start = UIResponder::currentFirstResponder();
    for (Id r = start; r; r = send<Id>(r, "nextResponder"_sel)) {
        Id sequencer;
        if (runtime::respondsToSelector(r, "crownInputSequencer"_sel)) sequencer = send<Id>(r, "crownInputSequencer"_sel);
        // A sequencer that is not running is ignored and the climb goes on.
        if (auto s = runtime::cast<KUICCrownInputSequencer>(sequencer); s && s->isRunning()) {
            s->_rotate(points);
            settle();
            return true;
        }
        // The nearest scroll view ends the climb even if it could not move; the result then is
        // false.
        if (auto scroll = runtime::cast<UIScrollView>(r)) {
            bool moved = scroll->_crownScroll(points);
            settle();
            return moved;
        }
    }
    return false;
}

namespace {

std::shared_ptr<UIScrollView> frontmostScrollsToTop(const std::shared_ptr<UIView> &view) {
    if (!view || view->isHidden() || view->alpha() <= 0) return nullptr;
    const auto &children = view->subviewList();
    // Children come before the view itself, so a nested scroll view wins over the one enclosing
    // it.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (auto found = frontmostScrollsToTop(*it)) return found;
    auto scroll = runtime::cast<UIScrollView>(Id(view));
    return scroll && scroll->scrollsToTop() ? scroll : nullptr;
}

}  // namespace

bool tapStatusBar() {
    settle();
    auto key = UIWindow::keyWindow();
    auto scroll = key ? frontmostScrollsToTop(key) : nullptr;
    if (!scroll) return false;
    send<bool(bool)>(scroll, "_scrollToTopIfPossible:"_sel, true);
    settle();
    return true;
}

Id firmPress() {
    settle();
    if (!KUICActionController::_orbGestureEnabled()) return nullptr;
    Id start = UIResponder::currentFirstResponder();
    if (!start)
        if (auto key = UIWindow::keyWindow()) {
            Id vc = key->rootViewController();
            // Descends to the controller on show, preferring a presented one to the top of a
            // stack; the limit of 16 ends the walk if the links form a loop.
            for (int i = 0; vc && i < 16; ++i) {
                Id next = send<Id>(vc, "presentedViewController"_sel);
                if (!next) next = send<Id>(vc, "topViewController"_sel);
                if (!next) break;
                vc = next;
            }
            start = vc ? vc : Id(key);
        }
    for (Id r = start; r; r = send<Id>(r, "nextResponder"_sel)) {
        if (!send<bool>(r, "canProvideActionController"_sel)) continue;
        Id controller = send<Id>(r, "actionController"_sel);
        // The first responder that says it can provide a controller decides: if it returns none,
        // the press fails rather than climbing further.
        if (!controller) return nullptr;
        send<void>(controller, "present"_sel);
        settle();
        return controller;
    }
    return nullptr;
}

}  // namespace input
}  // namespace platform::ui
