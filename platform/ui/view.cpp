/*
 * Implements the view tree: how views are nested, laid out, converted between coordinate spaces,
 * hit-tested, animated and exposed to accessibility. Calls that a subclass may override go out as
 * messages, while the shared bookkeeping is done by direct calls. A view keeps its geometry in its
 * layer, and a change of subviews is mirrored in the sublayers. Layout runs in two steps:
 * setNeedsLayout marks a view and its ancestors and queues one pass on the main queue, then that
 * pass walks down from the windows through the marked views. Active constraints are stored on
 * their first item and applied by its superview during layout.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture.h"
#include "platform/ui/screen_sizes.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

namespace {

// Recorded animations take their old and new values as objects, so plain rects, points and numbers
// are boxed first.
Id boxRect(CGRect r) { return runtime::QFValue::valueWith(r); }
Id boxPoint(CGPoint p) { return runtime::QFValue::valueWith(p); }
Id boxNumber(double v) { return std::make_shared<runtime::QFNumber>(v); }

// The store holds the first responder weakly, so a responder that is destroyed simply stops being
// first. The pointer is allocated once and never freed, which keeps it usable while other statics
// are being torn down.
std::weak_ptr<QFObject> &firstResponderStore() {
    static auto *r = new std::weak_ptr<QFObject>;
    return *r;
}

}  // namespace

// ---- responders ----

PLATFORM_RUNTIME_REGISTER(UIResponder) {
    // The strings bound here are what the _sel literals name elsewhere, so both sides must agree
    // to the letter, colons included. Renaming only the C++ method does not change the message.
    c.method<&UIResponder::nextResponder>("nextResponder");
    c.method<&UIResponder::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.method<&UIResponder::canResignFirstResponder>("canResignFirstResponder");
    c.method<&UIResponder::becomeFirstResponder>("becomeFirstResponder");
    c.method<&UIResponder::resignFirstResponder>("resignFirstResponder");
    c.method<&UIResponder::isFirstResponder>("isFirstResponder");
    c.method<&UIResponder::touchesBeganWithEvent>("touchesBegan:withEvent:");
    c.method<&UIResponder::touchesMovedWithEvent>("touchesMoved:withEvent:");
    c.method<&UIResponder::touchesEndedWithEvent>("touchesEnded:withEvent:");
    c.method<&UIResponder::touchesCancelledWithEvent>("touchesCancelled:withEvent:");
    c.method<&UIResponder::canProvideActionController>("canProvideActionController");
    c.method<&UIResponder::actionController>("actionController");
}

// The order matters: this object must agree to take over before the current responder is asked to
// leave, so a refusal here leaves the current one undisturbed. A current responder that refuses to
// resign also keeps its place, and the call returns false. Asking again while already first
// returns true without a resign.
bool UIResponder::becomeFirstResponder() {
    auto self = shared_from_this();
    if (!send<bool>(self, "canBecomeFirstResponder"_sel)) return false;
    Id current = firstResponderStore().lock();
    if (current == self) return true;
    if (current && !send<bool>(current, "resignFirstResponder"_sel)) return false;
    firstResponderStore() = self;
    return true;
}

// Clears the store only when this object is the one in it, so a late resign cannot evict a newer
// first responder. The answer is true in both cases; a subclass that wants to hold on has to
// override this.
bool UIResponder::resignFirstResponder() {
    if (firstResponderStore().lock().get() == this) firstResponderStore().reset();
    return true;
}

bool UIResponder::isFirstResponder() const { return firstResponderStore().lock().get() == this; }

Id UIResponder::currentFirstResponder() { return firstResponderStore().lock(); }

// The default handling of a touch is to hand it on unchanged to the next responder. nextResponder
// is asked by message, so an override can redirect the chain, and a responder that wants to
// consume touches overrides these methods without calling them.
void UIResponder::touchesBeganWithEvent(const Id &touches, const Id &event) {
    send<void(Id, Id)>(send<Id>(this, "nextResponder"_sel), "touchesBegan:withEvent:"_sel, touches, event);
}
void UIResponder::touchesMovedWithEvent(const Id &touches, const Id &event) {
    send<void(Id, Id)>(send<Id>(this, "nextResponder"_sel), "touchesMoved:withEvent:"_sel, touches, event);
}
void UIResponder::touchesEndedWithEvent(const Id &touches, const Id &event) {
    send<void(Id, Id)>(send<Id>(this, "nextResponder"_sel), "touchesEnded:withEvent:"_sel, touches, event);
}
void UIResponder::touchesCancelledWithEvent(const Id &touches, const Id &event) {
    send<void(Id, Id)>(send<Id>(this, "nextResponder"_sel), "touchesCancelled:withEvent:"_sel, touches, event);
}

// ---- views ----

PLATFORM_RUNTIME_REGISTER(UIView) {
    c.method<&UIView::init>("init");
    c.method<&UIView::initWithFrame>("initWithFrame:");
    // Bound as a class method because initWithFrame asks the object's class, not the object, which
    // layer to create.
    c.classMethod<&UIView::layerClass>("layerClass");
    c.property<&UIView::layer>("layer");
    // A property with a setter also answers the matching set message: sizeToFit, autoresizing and
    // constraints all send setFrame: rather than calling the C++ setter, so that overrides see
    // those changes.
    c.property<&UIView::frame, &UIView::setFrame>("frame");
    c.property<&UIView::bounds, &UIView::setBounds>("bounds");
    c.property<&UIView::center, &UIView::setCenter>("center");
    c.property<&UIView::transform, &UIView::setTransform>("transform");
    c.property<&UIView::alpha, &UIView::setAlpha>("alpha");
    // The second name gives the getter its own spelling, while the property itself stays named
    // without the prefix.
    c.property<&UIView::isHidden, &UIView::setHidden>("hidden", "isHidden");
    c.property<&UIView::isOpaque, &UIView::setOpaque>("opaque", "isOpaque");
    c.property<&UIView::clipsToBounds, &UIView::setClipsToBounds>("clipsToBounds");
    c.property<&UIView::backgroundColor, &UIView::setBackgroundColor>("backgroundColor");
    c.property<&UIView::tintColor, &UIView::setTintColor>("tintColor");
    c.method<&UIView::tintColorDidChange>("tintColorDidChange");
    c.property<&UIView::tag, &UIView::setTag>("tag");
    c.property<&UIView::isUserInteractionEnabled, &UIView::setUserInteractionEnabled>("userInteractionEnabled",
                                                                                     "isUserInteractionEnabled");
    c.property<&UIView::autoresizingMask, &UIView::setAutoresizingMask>("autoresizingMask");
    c.property<&UIView::autoresizesSubviews, &UIView::setAutoresizesSubviews>("autoresizesSubviews");
    c.property<&UIView::contentMode, &UIView::setContentMode>("contentMode");
    c.property<&UIView::translatesAutoresizingMaskIntoConstraints,
               &UIView::setTranslatesAutoresizingMaskIntoConstraints>("translatesAutoresizingMaskIntoConstraints");
    c.property<&UIView::maskView, &UIView::setMaskView>("maskView");
    c.property<&UIView::superview>("superview");
    c.property<&UIView::subviews>("subviews");
    c.property<&UIView::window>("window");
    c.method<&UIView::addSubview>("addSubview:");
    c.method<&UIView::insertSubviewAtIndex>("insertSubview:atIndex:");
    c.method<&UIView::insertSubviewBelowSubview>("insertSubview:belowSubview:");
    c.method<&UIView::insertSubviewAboveSubview>("insertSubview:aboveSubview:");
    c.method<&UIView::removeFromSuperview>("removeFromSuperview");
    c.method<&UIView::bringSubviewToFront>("bringSubviewToFront:");
    c.method<&UIView::sendSubviewToBack>("sendSubviewToBack:");
    c.method<&UIView::isDescendantOfView>("isDescendantOfView:");
    c.method<&UIView::viewWithTag>("viewWithTag:");
    c.method<&UIView::willMoveToSuperview>("willMoveToSuperview:");
    c.method<&UIView::didMoveToSuperview>("didMoveToSuperview");
    c.method<&UIView::willMoveToWindow>("willMoveToWindow:");
    c.method<&UIView::didMoveToWindow>("didMoveToWindow");
    c.method<&UIView::didAddSubview>("didAddSubview:");
    c.method<&UIView::willRemoveSubview>("willRemoveSubview:");
    c.method<&UIView::setNeedsLayout>("setNeedsLayout");
    c.method<&UIView::layoutIfNeeded>("layoutIfNeeded");
    c.method<&UIView::layoutSubviews>("layoutSubviews");
    c.method<&UIView::sizeThatFits>("sizeThatFits:");
    c.method<&UIView::sizeToFit>("sizeToFit");
    c.method<&UIView::intrinsicContentSize>("intrinsicContentSize");
    c.method<&UIView::_shouldReverseLayoutDirection>("_shouldReverseLayoutDirection");
    c.property<&UIView::semanticContentAttribute, &UIView::setSemanticContentAttribute>("semanticContentAttribute");
    c.method<&UIView::setNeedsDisplay>("setNeedsDisplay");
    c.method<&UIView::drawRect>("drawRect:");
    c.method<&UIView::snapshotViewAfterScreenUpdates>("snapshotViewAfterScreenUpdates:");
    c.method<&UIView::convertPointToView>("convertPoint:toView:");
    c.method<&UIView::convertPointFromView>("convertPoint:fromView:");
    c.method<&UIView::convertRectToView>("convertRect:toView:");
    c.method<&UIView::convertRectFromView>("convertRect:fromView:");
    c.method<&UIView::hitTestWithEvent>("hitTest:withEvent:");
    c.method<&UIView::pointInsideWithEvent>("pointInside:withEvent:");
    c.method<&UIView::addGestureRecognizer>("addGestureRecognizer:");
    c.method<&UIView::removeGestureRecognizer>("removeGestureRecognizer:");
    c.property<&UIView::gestureRecognizers>("gestureRecognizers");
    c.method<&UIView::nextResponder>("nextResponder");
    c.method<&UIView::_viewDelegate>("_viewDelegate");
    c.method<&UIView::_viewControllerForAncestor>("_viewControllerForAncestor");
    c.classMethod<&UIView::animateWithDurationAnimations>("animateWithDuration:animations:");
    c.classMethod<&UIView::animateWithDurationAnimationsCompletion>("animateWithDuration:animations:completion:");
    c.classMethod<&UIView::animateWithDurationDelayOptionsAnimationsCompletion>(
        "animateWithDuration:delay:options:animations:completion:");
    c.classMethod<&UIView::performWithoutAnimation>("performWithoutAnimation:");
    c.classMethod<&UIView::setAnimationsEnabled>("setAnimationsEnabled:");
    c.classMethod<&UIView::setAnimationPreventsAdditive>("setAnimationPreventsAdditive:");
    c.classMethod<&UIView::beginAnimationsContext>("beginAnimations:context:");
    c.classMethod<&UIView::setAnimationDuration>("setAnimationDuration:");
    c.classMethod<&UIView::setAnimationDelay>("setAnimationDelay:");
    c.classMethod<&UIView::setAnimationCurve>("setAnimationCurve:");
    c.classMethod<&UIView::commitAnimations>("commitAnimations");
    c.classMethod<&UIView::areAnimationsEnabled>("areAnimationsEnabled");
    c.property<&UIView::isAccessibilityElement, &UIView::setIsAccessibilityElement>("isAccessibilityElement");
    c.property<&UIView::accessibilityLabel, &UIView::setAccessibilityLabel>("accessibilityLabel");
    c.property<&UIView::accessibilityValue, &UIView::setAccessibilityValue>("accessibilityValue");
    c.property<&UIView::accessibilityHint, &UIView::setAccessibilityHint>("accessibilityHint");
    c.property<&UIView::accessibilityIdentifier, &UIView::setAccessibilityIdentifier>("accessibilityIdentifier");
    c.property<&UIView::accessibilityTraits, &UIView::setAccessibilityTraits>("accessibilityTraits");
    c.property<&UIView::accessibilityFrame, &UIView::setAccessibilityFrame>("accessibilityFrame");
    c.property<&UIView::accessibilityActivationPoint, &UIView::setAccessibilityActivationPoint>(
        "accessibilityActivationPoint");
    c.property<&UIView::accessibilityElements, &UIView::setAccessibilityElements>("accessibilityElements");
    c.property<&UIView::accessibilityCustomActions, &UIView::setAccessibilityCustomActions>(
        "accessibilityCustomActions");
    c.property<&UIView::accessibilityElementsHidden, &UIView::setAccessibilityElementsHidden>(
        "accessibilityElementsHidden");
    c.property<&UIView::accessibilityViewIsModal, &UIView::setAccessibilityViewIsModal>("accessibilityViewIsModal");
    c.method<&UIView::accessibilityContainer>("accessibilityContainer");
    c.method<&UIView::accessibilityActivate>("accessibilityActivate");
    c.method<&UIView::accessibilityIncrement>("accessibilityIncrement");
    c.method<&UIView::accessibilityDecrement>("accessibilityDecrement");
    c.method<&UIView::accessibilityScroll>("accessibilityScroll:");
    c.method<&UIView::accessibilityPerformEscape>("accessibilityPerformEscape");
    c.method<&UIView::_accessibilitySubelements>("_accessibilitySubelements");
    c.ivar<&UIView::layer_>("_layer");
    c.ivar<&UIView::tag_>("_tag");
}

// A plain layer exists from construction on, so accessors that go through layer_ work even before
// an init method has run.
UIView::UIView() : layer_(std::make_shared<CALayer>()) {}

// Subviews can outlive their parent when something else holds them, so their link back to it is
// cut here.
UIView::~UIView() {
    for (auto &s : subviews_) s->superview_.reset();
}

Class *UIView::layerClass() { return CALayer::runtimeClass(); }

// Goes through initWithFrame: by message, so a subclass that overrides only that initializer is
// set up by both routes.
Id UIView::init() { return send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero); }

// Needs the view to be owned by a shared_ptr already, since it takes a shared reference to itself
// and returns it. The layer swap comes first because the delegate and the frame must land on the
// layer that stays.
Id UIView::initWithFrame(CGRect frame) {
    auto self = shared_from_this();
    // A class may want its own layer; the default one is swapped before use.
    Class *wanted = send<Class *>(objectClass(), "layerClass"_sel);
    // The replacement happens only for a real subclass of CALayer that differs from the present
    // layer's class. If the instance cannot be created or cast, the default layer stays, so layer_
    // is not left null.
    if (wanted && wanted != layer_->objectClass() && wanted->isSubclassOfClass(CALayer::runtimeClass()))
        if (auto l = runtime::cast<CALayer>(wanted->createInstance())) layer_ = l;
    layer_->setDelegate(self);
    layer_->setFrame(frame);
    needsLayout_ = true;
    return self;
}

// Must be called after the layer has taken the new geometry: the old values come in as arguments,
// the new ones are read back from the view. A frame change is split into position and bounds, and
// a part that did not change records nothing. Moving a view without resizing it therefore records
// only a position animation.
void UIView::recordFrameChange(CGRect oldBounds, CGPoint oldCenter) {
    if (!(oldCenter == center())) recordViewAnimation(*layer_, "position", boxPoint(oldCenter), boxPoint(center()));
    if (!(oldBounds == bounds())) recordViewAnimation(*layer_, "bounds", boxRect(oldBounds), boxRect(bounds()));
}

// The old bounds are read before the layer is written, because both the animation record and the
// resize need them. A new size triggers layout and autoresizing of the subviews; a new origin
// alone only asks for layout, as the subviews' frames stay valid.
void UIView::setBounds(CGRect b) {
    CGRect old = bounds();
    layer_->setBounds(b);
    if (insideAnimationBlock() && !(old == b)) recordViewAnimation(*layer_, "bounds", boxRect(old), boxRect(b));
    if (!(old.size == b.size)) sizeChanged(old.size);
    else if (!(old.origin == b.origin)) setNeedsLayout();
}

void UIView::recordCenterChange(CGPoint old, CGPoint c) {
    if (!(old == c)) recordViewAnimation(*layer_, "position", boxPoint(old), boxPoint(c));
}

void UIView::setTransform(CGAffineTransform t) {
    CGAffineTransform old = transform();
    layer_->setAffineTransform(t);
    if (insideAnimationBlock() && !(old == t))
        recordViewAnimation(*layer_, "transform", runtime::QFValue::valueWith(old), runtime::QFValue::valueWith(t));
}

// The view's alpha is the layer's opacity, hence the key under which the change is recorded.
void UIView::recordAlphaChange(CGFloat old, CGFloat a) {
    if (old != a) recordViewAnimation(*layer_, "opacity", boxNumber(old), boxNumber(a));
}

void UIView::setHidden(bool h) { layer_->setHidden(h); }

// The colours are objects and may be null, so they are compared by value through objectsEqual;
// setting an equal colour in an animation block records nothing.
void UIView::setBackgroundColor(const std::shared_ptr<UIColor> &c) {
    auto old = layer_->backgroundColor();
    layer_->setBackgroundColor(c);
    if (insideAnimationBlock() && !runtime::objectsEqual(old, c)) recordViewAnimation(*layer_, "backgroundColor", old, c);
}

// A view without a tint of its own inherits one from its superview. The superview is asked by
// message, so an override partway up the chain counts for the views below it. The root falls back
// to system blue.
std::shared_ptr<UIColor> UIView::tintColor() const {
    if (tintColor_) return tintColor_;
    if (auto s = superview()) return send<std::shared_ptr<UIColor>>(s, "tintColor"_sel);
    return UIColor::systemBlueColor();
}

// Tells this view and the descendants that inherit from it that their tint changed. A subview with
// its own tint is not pushed, which also shields its whole subtree. Passing null drops this view's
// own colour and makes it inherit again, with the same notifications.
void UIView::setTintColor(const std::shared_ptr<UIColor> &c) {
    tintColor_ = c;
    std::vector<std::shared_ptr<UIView>> stack{selfOf(this)};
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        send<void>(v, "tintColorDidChange"_sel);
        for (auto &s : v->subviews_)
            if (!s->tintColor_) stack.push_back(s);
    }
}

void UIView::setMaskView(const std::shared_ptr<UIView> &m) {
    maskView_ = m;
    layer_->setMask(m ? m->layer() : nullptr);
}

Id UIView::subviews() const { return arrayOf(std::vector<Id>(subviews_.begin(), subviews_.end())); }

// The answer comes from walking up the superviews, not from window_, and a window counts as its
// own window. Callers that need the old window must therefore read it before they change
// superview_.
std::shared_ptr<UIWindow> UIView::window() const {
    for (auto v = selfOf(this); v; v = v->superview())
        if (auto w = runtime::cast<UIWindow>(Id(v))) return w;
    return nullptr;
}

// Tells a whole subtree that its window changed. The views are first collected into a list of
// strong references, so the callbacks may rearrange the tree without upsetting the walk.
// willMoveToWindow: reaches the entire list before the first didMoveToWindow is sent.
void UIView::_propagateWindow(const std::shared_ptr<UIWindow> &old, const std::shared_ptr<UIWindow> &now) {
    if (old == now) return;
    std::vector<std::shared_ptr<UIView>> order;
    std::vector<std::shared_ptr<UIView>> stack{selfOf(this)};
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        order.push_back(v);
        // Pushed in reverse so that the first subview is popped first: the list comes out parent
        // before child, siblings in subview order.
        for (auto it = v->subviews_.rbegin(); it != v->subviews_.rend(); ++it) stack.push_back(*it);
    }
    for (auto &v : order) send<void(Id)>(v, "willMoveToWindow:"_sel, Id(now));
    for (auto &v : order) {
        v->window_ = now;
        send<void>(v, "didMoveToWindow"_sel);
    }
    // A view leaving the window gives up being first responder.
    if (!now)
        for (auto &v : order)
            if (v->isFirstResponder()) send<bool>(v, "resignFirstResponder"_sel);
}

// The common path for adding, moving and reordering. The index counts places in the list without
// the view itself, since a view that is already a subview is taken out before it is put in. A move
// within the same parent sends none of the superview callbacks; it only reorders and asks for
// layout.
void UIView::insertSubviewAtIndex(const std::shared_ptr<UIView> &view, int64_t index) {
    // The descendant test refuses to insert an ancestor into its own subtree, which would close a
    // loop and make the upward walks endless.
    if (!view || view.get() == this || isDescendantOfView(view)) return;
    auto self = selfOf(this);
    // The old parent's list may hold the last other reference, and that is dropped by the erase
    // below; this one keeps the view alive until it has its new place.
    auto keep = view;
    // Read before any relinking, because window() follows the superview links that are about to
    // change.
    auto oldWindow = view->window();
    auto oldSuper = view->superview();
    if (oldSuper.get() != this) send<void(Id)>(view, "willMoveToSuperview:"_sel, Id(self));
    if (oldSuper) {
        auto &v = oldSuper->subviews_;
        auto it = std::find(v.begin(), v.end(), view);
        if (it != v.end()) {
            if (oldSuper.get() != this) send<void(Id)>(oldSuper, "willRemoveSubview:"_sel, Id(view));
            v.erase(it);
        }
    }
    // Clamped only now, after a possible removal has shortened the list. A negative index means
    // the back, and one past the end means the front.
    index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(subviews_.size()));
    subviews_.insert(subviews_.begin() + index, view);
    view->superview_ = self;
    view->layer_->setDelegate(view);
    // The layer goes among the sublayers where the subview order puts it:
    // below the next subview's, found once the layer has left its old place.
    view->layer_->removeFromSuperlayer();
    // Starts from the end, which is right when the view is the frontmost subview. Otherwise the
    // place is looked up by layer and not taken from the subview index, because the layer may also
    // hold sublayers that belong to no subview. With one such layer at the bottom and subviews A
    // and B above it, inserting a view between them uses subview index 1 but layer index 2.
    uint32_t layerIndex = static_cast<uint32_t>(layer_->sublayerList().size());
    if (index + 1 < static_cast<int64_t>(subviews_.size())) {
        const auto &next = subviews_[index + 1]->layer_;
        const auto &list = layer_->sublayerList();
        auto it = std::find(list.begin(), list.end(), next);
        if (it != list.end()) layerIndex = static_cast<uint32_t>(it - list.begin());
    }
    layer_->insertSublayerAtIndex(view->layer_, std::min<uint32_t>(layerIndex, static_cast<uint32_t>(layer_->sublayerList().size())));
    if (oldSuper.get() != this) {
        send<void(Id)>(self, "didAddSubview:"_sel, Id(view));
        send<void>(view, "didMoveToSuperview"_sel);
    }
    // Comes after the superview link is set, so that window() on this side already covers the
    // moved view. When both windows are the same it does nothing.
    view->_propagateWindow(oldWindow, window());
    setNeedsLayout();
}

// A view that is already a subview will leave the list first, so the end lies one place lower.
// With A, B, C and A added again, the end is 2: A is taken out, and inserting at 2 gives B, C, A.
void UIView::addSubview(const std::shared_ptr<UIView> &view) {
    int64_t end = static_cast<int64_t>(subviews_.size());
    if (view && view->superview().get() == this) --end;
    insertSubviewAtIndex(view, end);
}

namespace {
// The sibling's place among the subviews once the view has left them (a
// subview already before it moves it down by one); null when it is none.
std::optional<int64_t> placeWithout(const std::vector<std::shared_ptr<UIView>> &subviews,
                                    const std::shared_ptr<UIView> &view, const std::shared_ptr<UIView> &sibling) {
    auto it = std::find(subviews.begin(), subviews.end(), sibling);
    if (it == subviews.end()) return std::nullopt;
    auto own = std::find(subviews.begin(), it, view);
    // With A, B, C and A to go below C, C is at 2 and A stands before it, so the place is 1. Once
    // A is out the list is B, C, and inserting at 1 gives B, A, C.
    return (it - subviews.begin()) - (own != it ? 1 : 0);
}
}  // namespace

void UIView::insertSubviewBelowSubview(const std::shared_ptr<UIView> &view, const std::shared_ptr<UIView> &sibling) {
    if (view && view == sibling) return;
    auto place = placeWithout(subviews_, view, sibling);
    // A sibling that is not a subview here gives no place, so the view goes to the front instead
    // of being dropped.
    if (!place) return addSubview(view);
    insertSubviewAtIndex(view, *place);
}

void UIView::insertSubviewAboveSubview(const std::shared_ptr<UIView> &view, const std::shared_ptr<UIView> &sibling) {
    if (view && view == sibling) return;
    auto place = placeWithout(subviews_, view, sibling);
    if (!place) return addSubview(view);
    insertSubviewAtIndex(view, *place + 1);
}

// Both will-callbacks run while the view is still in the tree, the did-callbacks after it has
// left. The strong reference to itself is needed because erasing it from the parent's list may
// drop the last one. The old window is read at the start, as it cannot be found once the superview
// link is gone.
void UIView::removeFromSuperview() {
    auto super = superview();
    if (!super) return;
    auto self = selfOf(this);
    auto oldWindow = window();
    send<void(Id)>(super, "willRemoveSubview:"_sel, Id(self));
    send<void(Id)>(self, "willMoveToSuperview:"_sel, Id());
    auto &v = super->subviews_;
    v.erase(std::remove(v.begin(), v.end(), self), v.end());
    superview_.reset();
    layer_->removeFromSuperlayer();
    send<void>(self, "didMoveToSuperview"_sel);
    _propagateWindow(oldWindow, nullptr);
    super->setNeedsLayout();
}

// A view already in place is left alone: moving it would ask for layout
// again, and a layoutSubviews that keeps a view in front would never settle.
void UIView::bringSubviewToFront(const std::shared_ptr<UIView> &view) {
    // The last subview is the frontmost. The superview test comes before back() is read and
    // guarantees that the list is not empty.
    if (!view || view->superview().get() != this || subviews_.back() == view) return;
    insertSubviewAtIndex(view, static_cast<int64_t>(subviews_.size()));
}

void UIView::sendSubviewToBack(const std::shared_ptr<UIView> &view) {
    if (!view || view->superview().get() != this || subviews_.front() == view) return;
    insertSubviewAtIndex(view, 0);
}

bool UIView::isDescendantOfView(const std::shared_ptr<UIView> &view) const {
    if (!view) return false;
    for (auto v = selfOf(this); v; v = v->superview())
        if (v == view) return true;
    return false;
}

// Searches depth first, this view before its subviews, so with duplicate tags the first match in
// subview order wins. Returns null when the subtree has no match.
std::shared_ptr<UIView> UIView::viewWithTag(int64_t tag) const {
    if (tag_ == tag) return selfOf(this);
    for (auto &s : subviews_)
        if (auto found = s->viewWithTag(tag)) return found;
    return nullptr;
}

// ---- layout ----

void UIView::setNeedsLayout() {
    needsLayout_ = true;
    markAncestorsNeedLayout();
    scheduleLayoutPass();
}

// A marked view's ancestors are all marked, so the walk stops at the first.
void UIView::markAncestorsNeedLayout() {
    // Stopping early keeps repeated requests cheap: after one request deep in the tree, a second
    // from the same branch climbs only to the first marked ancestor.
    for (auto v = superview_.lock(); v && !v->subviewNeedsLayout_; v = v->superview_.lock()) v->subviewNeedsLayout_ = true;
}

// Lays out this view if it is marked, then the marked views below it; it does not climb to the
// superview. The view goes first because its layoutSubviews sets the frames of its children, which
// can mark them in turn.
void UIView::layoutIfNeeded() {
    if (!needsLayout_ && !subviewNeedsLayout_) return;
    auto self = selfOf(this);
    // Cleared before the subviews run: one that asks again while they lay
    // out marks this view anew for the next pass.
    subviewNeedsLayout_ = false;
    if (needsLayout_) {
        // Cleared before layoutSubviews for the same reason as the flag above. Clearing it
        // afterwards would wipe out a request made during the call.
        needsLayout_ = false;
        Id controller = _viewDelegate();
        if (controller) send<void>(controller, "viewWillLayoutSubviews"_sel);
        send<void>(self, "layoutSubviews"_sel);
        if (controller) send<void>(controller, "viewDidLayoutSubviews"_sel);
    }
    // Children that need nothing are passed by as they come (nothing runs
    // before them that could change the list); from the first that needs a
    // pass, the rest of the list is held, since its layout may change it.
    for (size_t i = 0; i < subviews_.size(); ++i) {
        const auto &s = subviews_[i];
        if (!s->needsLayout_ && !s->subviewNeedsLayout_) continue;
        // A copy of strong references, so a child's layout may add or remove siblings without
        // invalidating the loop. Children in the copy that need nothing return at once from their
        // own check.
        const std::vector<std::shared_ptr<UIView>> rest(subviews_.begin() + static_cast<long>(i), subviews_.end());
        for (const auto &r : rest) r->layoutIfNeeded();
        break;
    }
}

void UIView::_applyConstraintsOfSubviews() {
    // Most views place their subviews by frame alone: the list is held only
    // when one of them has constraints to apply.
    if (std::none_of(subviews_.begin(), subviews_.end(), [](const auto &s) { return !s->constraints_.empty(); }))
        return;
    // Applying a constraint can send setFrame: to an override that changes the subviews, so the
    // loop runs over its own copy. Constraints are applied in subview order and then in order of
    // activation, and a later one reads the frames the earlier ones left.
    auto children = subviews_;
    for (auto &s : children)
        for (auto &constraint : s->constraints_)
            if (constraint->isActive()) constraint->apply();
}

void UIView::layoutSubviews() { _applyConstraintsOfSubviews(); }

CGSize UIView::sizeThatFits(CGSize) const { return bounds().size; }

// Offers a size of zero and takes whatever sizeThatFits: answers, keeping the frame's origin. The
// default answer is the current bounds size, so for a view without its own sizeThatFits: and
// without a transform nothing changes.
void UIView::sizeToFit() {
    CGSize fit = send<CGSize(CGSize)>(this, "sizeThatFits:"_sel, CGSize{0, 0});
    CGRect f = frame();
    f.size = fit;
    send<void(CGRect)>(this, "setFrame:"_sel, f);
}

// An explicit direction on the view wins; other values of semantic_ follow the application's
// layout direction.
bool UIView::_shouldReverseLayoutDirection() const {
    if (semantic_ == 3) return false;  // forced left to right
    if (semantic_ == 4) return true;   // forced right to left
    return UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
}

void UIView::sizeChanged(CGSize oldSize) {
    setNeedsLayout();
    if (autoresizesSubviews_) resizeSubviewsWithOldSize(oldSize);
}

// Applies the autoresizing masks after a size change, each axis on its own. It needs the size from
// before the change, as bounds() already gives the new one. Subviews with an empty mask, or with
// mask translation turned off, are left to constraints or to layoutSubviews.
void UIView::resizeSubviewsWithOldSize(CGSize oldSize) {
    CGSize now = bounds().size;
    auto fit = [](CGFloat origin, CGFloat size, CGFloat oldExtent, CGFloat newExtent, bool flexLow, bool flexSize,
                  bool flexHigh, CGFloat &outOrigin, CGFloat &outSize) {
        CGFloat delta = newExtent - oldExtent;
        int parts = flexLow + flexSize + flexHigh;
        outOrigin = origin;
        outSize = size;
        if (parts == 0 || delta == 0) return;
        // The change is split equally among the flexible parts. If the parent grows from 100 to
        // 140 and both the width and the right margin are flexible, the share is 20: the subview
        // gets 20 wider, its origin stays, and the other 20 falls to the margin without being
        // stored. A shrinking parent gives a negative share in the same way.
        CGFloat share = delta / parts;
        if (flexLow) outOrigin += share;
        if (flexSize) outSize += share;
    };
    for (auto &s : subviews_) {
        uint64_t m = s->autoresizing_;
        if (m == 0 || !s->translatesMask_) continue;
        CGRect f = s->frame();
        CGRect g = f;
        fit(f.origin.x, f.size.width, oldSize.width, now.width, m & UIViewAutoresizingFlexibleLeftMargin,
            m & UIViewAutoresizingFlexibleWidth, m & UIViewAutoresizingFlexibleRightMargin, g.origin.x, g.size.width);
        fit(f.origin.y, f.size.height, oldSize.height, now.height, m & UIViewAutoresizingFlexibleTopMargin,
            m & UIViewAutoresizingFlexibleHeight, m & UIViewAutoresizingFlexibleBottomMargin, g.origin.y, g.size.height);
        if (!(g == f)) send<void(CGRect)>(s, "setFrame:"_sel, g);
    }
}

std::shared_ptr<UIView> UIView::snapshotViewAfterScreenUpdates(bool) const {
    // A plain view standing for this one: the renderer draws the original
    // subtree in its place while it lives.
    auto snapshot = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, frame());
    if (!snapshot) return nullptr;
    // The contents are the view itself rather than an image of it, which is how the renderer finds
    // the subtree to draw.
    snapshot->layer_->setContents(selfOf(this));
    return snapshot;
}

// ---- geometry ----

CGAffineTransform UIView::transformToScreen() const {
    CGAffineTransform t = CGAffineTransformIdentity;
    for (auto v = selfOf(this); v; v = v->superview()) t = CGAffineTransformConcat(t, v->layer_->transformToSuperlayer());
    return t;
}

// A null view means screen coordinates. With untransformed views and zero bounds origins, the
// point (5, 5) in a view at (10, 20) whose parent sits at (100, 0) comes out as (115, 25).
CGPoint UIView::convertPointToView(CGPoint p, const std::shared_ptr<UIView> &view) const {
    CGPoint screen = CGPointApplyAffineTransform(p, transformToScreen());
    if (!view) return screen;
    return CGPointApplyAffineTransform(screen, CGAffineTransformInvert(view->transformToScreen()));
}

CGPoint UIView::convertPointFromView(CGPoint p, const std::shared_ptr<UIView> &view) const {
    CGPoint screen = view ? CGPointApplyAffineTransform(p, view->transformToScreen()) : p;
    return CGPointApplyAffineTransform(screen, CGAffineTransformInvert(transformToScreen()));
}

// Under a rotation the result is the upright box around the turned rect, so it can be larger than
// the rect that went in, and converting back need not restore the original.
CGRect UIView::convertRectToView(CGRect r, const std::shared_ptr<UIView> &view) const {
    CGRect screen = CGRectApplyAffineTransform(r, transformToScreen());
    if (!view) return screen;
    return CGRectApplyAffineTransform(screen, CGAffineTransformInvert(view->transformToScreen()));
}

CGRect UIView::convertRectFromView(CGRect r, const std::shared_ptr<UIView> &view) const {
    CGRect screen = view ? CGRectApplyAffineTransform(r, view->transformToScreen()) : r;
    return CGRectApplyAffineTransform(screen, CGAffineTransformInvert(transformToScreen()));
}

// ---- touches ----

bool UIView::pointInsideWithEvent(CGPoint p, const Id &) const { return CGRectContainsPoint(bounds(), p); }

// Returns the deepest view under the point, or null. The point test on this view comes before the
// children are tried, so a child that sticks out of its parent gets no touches there unless
// pointInside:withEvent: is overridden. A hidden, disabled or nearly transparent view takes its
// whole subtree out of the search.
Id UIView::hitTestWithEvent(CGPoint p, const Id &event) {
    if (isHidden() || !userInteraction_ || alpha() < 0.01f) return nullptr;
    if (!send<bool(CGPoint, Id)>(this, "pointInside:withEvent:"_sel, p, event)) return nullptr;
    // Tried from the last subview to the first, so the frontmost one wins where siblings overlap.
    // The copy protects the reverse walk against an override that changes the list.
    auto children = subviews_;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        CGPoint inChild = CGPointApplyAffineTransform(p, CGAffineTransformInvert((*it)->layer_->transformToSuperlayer()));
        if (Id hit = send<Id(CGPoint, Id)>(*it, "hitTest:withEvent:"_sel, inChild, event)) return hit;
    }
    return shared_from_this();
}

// Adding the same recognizer twice has no effect, so the list holds no duplicates and one removal
// is enough.
void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer> &g) {
    if (!g || std::find(gestures_.begin(), gestures_.end(), g) != gestures_.end()) return;
    g->_attach(selfOf(this));
    gestures_.push_back(g);
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer> &g) {
    auto it = std::find(gestures_.begin(), gestures_.end(), g);
    if (it == gestures_.end()) return;
    (*it)->_attach(nullptr);
    gestures_.erase(it);
}

// Null rather than an empty array when the view has no recognizers.
Id UIView::gestureRecognizers() const {
    if (gestures_.empty()) return nullptr;
    return arrayOf(std::vector<Id>(gestures_.begin(), gestures_.end()));
}

// A view that has a controller passes events to it first; other views pass them straight to the
// superview.
Id UIView::nextResponder() const {
    if (Id controller = _viewDelegate()) return controller;
    return superview();
}

// Finds the nearest controller, starting with this view's own and then climbing the superviews.
Id UIView::_viewControllerForAncestor() const {
    for (auto v = selfOf(this); v; v = v->superview())
        if (Id c = v->_viewDelegate()) return c;
    return nullptr;
}

// ---- animation blocks ----

void UIView::animateWithDurationAnimations(double duration, const std::function<void()> &animations) {
    animateWithDurationDelayOptionsAnimationsCompletion(duration, 0, 0, animations, nullptr);
}

void UIView::animateWithDurationAnimationsCompletion(double duration, const std::function<void()> &animations,
                                                     const std::function<void(bool)> &completion) {
    animateWithDurationDelayOptionsAnimationsCompletion(duration, 0, 0, animations, completion);
}

void UIView::animateWithDurationDelayOptionsAnimationsCompletion(double duration, double delay, uint64_t options,
                                                                 const std::function<void()> &animations,
                                                                 const std::function<void(bool)> &completion) {
    AnimationTiming t;
    t.duration = duration;
    t.delay = delay;
    // Four bits of the options, from bit 16 up, select the curve. Options of 3 << 16 give 3 and so
    // linear; options of 0, as the shorter variants pass, fall to the default of ease-in-ease-out.
    switch ((options >> 16) & 0xF) {
        case 1: t.curve = kCAMediaTimingFunctionEaseIn; break;
        case 2: t.curve = kCAMediaTimingFunctionEaseOut; break;
        case 3: t.curve = kCAMediaTimingFunctionLinear; break;
        default: t.curve = kCAMediaTimingFunctionEaseInEaseOut; break;
    }
    if (options & UIViewAnimationOptionRepeat) t.repeatCount = std::numeric_limits<float>::infinity();
    t.autoreverses = (options & UIViewAnimationOptionAutoreverse) != 0;
    // With animations switched off the block still goes through runAnimationBlock, only with a
    // duration of zero, so the changes and the completion take the same route as usual.
    if (!platform::ui::areAnimationsEnabled()) t.duration = 0;
    runAnimationBlock(t, animations, completion);
}

// Puts back the previous setting instead of simply switching animations on, so nested calls, or a
// call made while animations are off already, leave the setting as they found it.
void UIView::performWithoutAnimation(const std::function<void()> &actions) {
    bool was = platform::ui::areAnimationsEnabled();
    platform::ui::setAnimationsEnabled(false);
    if (actions) actions();
    platform::ui::setAnimationsEnabled(was);
}

// The namespace must be spelled out: inside the class the bare name finds this member, which would
// call itself without end.
void UIView::setAnimationsEnabled(bool enabled) { platform::ui::setAnimationsEnabled(enabled); }

namespace {
bool preventsAdditive = false;  // main thread only
}

void UIView::setAnimationPreventsAdditive(bool prevents) { preventsAdditive = prevents; }
bool UIView::_animationPreventsAdditive() { return preventsAdditive; }

// Opens a block that stays open until commitAnimations. The setters below change the timing of the
// innermost open block, so they belong between the two calls; without an open block they do
// nothing. The name and the context are not used.
void UIView::beginAnimationsContext(const std::string &, const Id &) {
    AnimationTiming t;
    t.duration = 0.2;
    beginAnimationBlock(t);
}

void UIView::setAnimationDuration(double seconds) {
    if (auto *t = currentAnimationBlockTiming()) t->duration = seconds * animationScale();
}

void UIView::setAnimationDelay(double seconds) {
    if (auto *t = currentAnimationBlockTiming()) t->delay = seconds * animationScale();
}

void UIView::setAnimationCurve(int64_t curve) {
    auto *t = currentAnimationBlockTiming();
    if (!t) return;
    static const char *const kCurves[] = {kCAMediaTimingFunctionEaseInEaseOut, kCAMediaTimingFunctionEaseIn,
                                          kCAMediaTimingFunctionEaseOut, kCAMediaTimingFunctionLinear};
    // Index 0 is ease-in-ease-out, and a value outside 0 to 3 falls back to it rather than reading
    // past the table.
    t->curve = kCurves[curve >= 0 && curve < 4 ? curve : 0];
}

void UIView::commitAnimations() { endAnimationBlock(nullptr); }

// Moves only x and leaves y and the size alone. A rect 40 wide within one that starts at 10 and is
// 100 wide gets 10 + (100 - 40) / 2 = 40. The result is rounded for the given scale, and a scale
// of zero or less stands for the screen's own.
CGRect UIRectCenteredXInRectScale(CGRect rect, CGRect within, CGFloat scale) {
    CGFloat x = within.origin.x + (within.size.width - rect.size.width) / 2;
    rect.origin.x = UIRoundToScale(x, scale > 0 ? scale : kScreenScale);
    return rect;
}
CGRect UIRectCenteredYInRectScale(CGRect rect, CGRect within, CGFloat scale) {
    CGFloat y = within.origin.y + (within.size.height - rect.size.height) / 2;
    rect.origin.y = UIRoundToScale(y, scale > 0 ? scale : kScreenScale);
    return rect;
}
// Centres on both axes by stepping back half the size from the point, then rounds the origin;
// because of the rounding the true centre can be slightly off the point.
CGRect UIRectCenteredAboutPointScale(CGRect rect, CGPoint point, CGFloat scale) {
    const CGFloat s = scale > 0 ? scale : kScreenScale;
    rect.origin.x = UIRoundToScale(point.x - rect.size.width / 2, s);
    rect.origin.y = UIRoundToScale(point.y - rect.size.height / 2, s);
    return rect;
}
bool UIView::areAnimationsEnabled() { return platform::ui::areAnimationsEnabled(); }

// ---- accessibility ----

bool UIView::isAccessibilityElement() const { return ax_.isElement.value_or(false); }

// A frame that was set explicitly wins. Otherwise it is worked out in screen coordinates at the
// time of the call, so it follows the view as it moves.
CGRect UIView::accessibilityFrame() const {
    if (ax_.frame) return *ax_.frame;
    return convertRectToView(bounds(), nullptr);
}

CGPoint UIView::accessibilityActivationPoint() const {
    if (ax_.activationPoint) return *ax_.activationPoint;
    // Asked by message so that an overridden accessibilityFrame also moves the default activation
    // point, which is the middle of that frame.
    CGRect f = send<CGRect>(const_cast<UIView *>(this), "accessibilityFrame"_sel);
    return {CGRectGetMidX(f), CGRectGetMidY(f)};
}

Id UIView::accessibilityElements() const { return ax_.elements ? arrayOf(*ax_.elements) : nullptr; }

// Null and an empty array are different: null removes the list, so the getter answers null again,
// while an empty array is kept as a list with no elements.
void UIView::setAccessibilityElements(const Id &e) {
    if (e) ax_.elements = objectsOf(e);
    else ax_.elements.reset();
}

Id UIView::accessibilityCustomActions() const { return ax_.customActions.empty() ? nullptr : arrayOf(ax_.customActions); }

Id UIView::accessibilityContainer() const { return superview(); }

// Tries to leave the current screen and returns whether it did something. Only a view with its own
// controller acts. A presented controller is dismissed, and that takes precedence over popping.
bool UIView::accessibilityPerformEscape() {
    Id controller = _viewDelegate();
    if (!controller) return false;
    if (Id presenting = send<Id>(controller, "presentingViewController"_sel)) {
        send<void(bool, std::function<void()>)>(controller, "dismissViewControllerAnimated:completion:"_sel, true,
                                                std::function<void()>());
        return true;
    }
    Id nav = send<Id>(controller, "navigationController"_sel);
    // The pop needs more than one controller on the stack, since the root has nothing beneath it
    // to go back to.
    if (nav && objectsOf(send<Id>(nav, "viewControllers"_sel)).size() > 1) {
        send<Id(bool)>(nav, "popViewControllerAnimated:"_sel, true);
        return true;
    }
    return false;
}

// Leaves out subviews that are hidden or almost transparent, and keeps the others in subview
// order, back to front.
Id UIView::_accessibilitySubelements() const {
    std::vector<Id> out;
    for (auto &s : subviews_)
        if (!s->isHidden() && s->alpha() > 0.01f) out.push_back(s);
    return arrayOf(std::move(out));
}

std::string UIView::description() const {
    return platform::format("<%s: %p; frame = %s>", objectClass()->name(), static_cast<const void *>(this),
                            describeRect(frame()));
}

// ---- constraints ----

PLATFORM_RUNTIME_REGISTER(UILayoutConstraint) {
    c.classMethod<&UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant>(
        "constraintWithItem:attribute:relatedBy:toItem:attribute:multiplier:constant:");
    c.classMethod<&UILayoutConstraint::activateConstraints>("activateConstraints:");
    c.classMethod<&UILayoutConstraint::deactivateConstraints>("deactivateConstraints:");
    c.property<&UILayoutConstraint::isActive, &UILayoutConstraint::setActive>("active", "isActive");
    c.property<&UILayoutConstraint::constant, &UILayoutConstraint::setConstant>("constant");
    c.property<&UILayoutConstraint::priority, &UILayoutConstraint::setPriority>("priority");
    c.property<&UILayoutConstraint::relation>("relation");
}

// Builds an inactive constraint, which has no effect until setActive puts it on its first view.
// The first item must be a view and the relation between -1 and 1, otherwise the result is null.
// The second item may be null, which makes the constant alone the target.
std::shared_ptr<UILayoutConstraint>
UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
    const Id &item1, int64_t attribute1, int64_t relation, const Id &item2, int64_t attribute2, CGFloat multiplier,
    CGFloat constant) {
    auto view1 = runtime::cast<UIView>(item1);
    if (!view1 || relation < -1 || relation > 1) return nullptr;
    auto c = std::make_shared<UILayoutConstraint>();
    c->item1_ = view1;
    c->item2_ = runtime::cast<UIView>(item2);
    c->attribute1_ = attribute1;
    c->attribute2_ = attribute2;
    c->multiplier_ = multiplier;
    c->constant_ = constant;
    c->relation_ = relation;
    return c;
}

void UILayoutConstraint::activateConstraints(const Id &constraints) {
    // Entries that are not layout constraints are skipped.
    for (const Id &c : objectsOf(constraints))
        if (auto lc = runtime::cast<UILayoutConstraint>(c)) lc->setActive(true);
}

void UILayoutConstraint::deactivateConstraints(const Id &constraints) {
    for (const Id &c : objectsOf(constraints))
        if (auto lc = runtime::cast<UILayoutConstraint>(c)) lc->setActive(false);
}

// The first view's list holds an active constraint strongly, while the constraint refers back to
// its views weakly, so the two do not keep each other alive. If the view is gone, only the flag
// changes.
void UILayoutConstraint::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    auto view = item1_.lock();
    if (!view) return;
    auto self = selfOf(this);
    auto &list = view->constraints_;
    if (active) list.push_back(self);
    else list.erase(std::remove(list.begin(), list.end(), self), list.end());
    // The superview is the one asked for layout, because it is the superview's layoutSubviews that
    // applies the constraints of its children.
    if (auto s = view->superview()) s->setNeedsLayout();
}

void UILayoutConstraint::setConstant(CGFloat c) {
    constant_ = c;
    if (auto view = item1_.lock())
        if (auto s = view->superview()) s->setNeedsLayout();
}

// Solves one equation, first attribute = multiplier * second attribute + constant, and moves or
// sizes the first view to match. It changes a single attribute per call and sees only the current
// frames, so a width should be active before a right edge or centre that depends on it.
void UILayoutConstraint::apply() const {
    // The plain layout places by equalities; bounds are the solver's.
    if (relation_ != 0) return;
    auto view = item1_.lock();
    if (!view) return;
    auto super = view->superview();
    if (!super) return;
    double value = 0;
    if (auto other = item2_.lock()) {
        // The other view's rect is brought into the superview's coordinates, the space in which
        // the first view's frame is expressed. The superview itself contributes its bounds, since
        // its frame lives one level further up.
        CGRect r = other == super ? super->bounds() : other->convertRectToView(other->bounds(), super);
        switch (attribute2_) {
            case UILayoutAttributeLeft: case UILayoutAttributeLeading: value = CGRectGetMinX(r); break;
            case UILayoutAttributeRight: case UILayoutAttributeTrailing: value = CGRectGetMaxX(r); break;
            case UILayoutAttributeTop: value = CGRectGetMinY(r); break;
            case UILayoutAttributeBottom: value = CGRectGetMaxY(r); break;
            case UILayoutAttributeWidth: value = r.size.width; break;
            case UILayoutAttributeHeight: value = r.size.height; break;
            case UILayoutAttributeCenterX: value = CGRectGetMidX(r); break;
            case UILayoutAttributeCenterY: value = CGRectGetMidY(r); break;
            default: break;
        }
    }
    // Pinning the right edge to a superview 320 wide with multiplier 1 and constant -16 gives a
    // target of 304; a view 100 wide then gets x = 304 - 100 = 204. Without a second item the
    // value is 0 and the target is just the constant.
    CGFloat target = static_cast<CGFloat>(multiplier_ * value + constant_);
    CGRect f = view->frame();
    // A view placed by constraints alone takes its natural size.
    if (!view->translatesAutoresizingMaskIntoConstraints()) {
        CGSize natural = send<CGSize>(view, "intrinsicContentSize"_sel);
        // Only a dimension that is still zero is filled in, so a size set by an earlier width or
        // height constraint is not overwritten by the natural one.
        if (natural.width > 0 && f.size.width == 0) f.size.width = natural.width;
        if (natural.height > 0 && f.size.height == 0) f.size.height = natural.height;
    }
    switch (attribute1_) {
        case UILayoutAttributeLeft: case UILayoutAttributeLeading: f.origin.x = target; break;
        case UILayoutAttributeRight: case UILayoutAttributeTrailing: f.origin.x = target - f.size.width; break;
        case UILayoutAttributeTop: f.origin.y = target; break;
        case UILayoutAttributeBottom: f.origin.y = target - f.size.height; break;
        case UILayoutAttributeWidth: f.size.width = target; break;
        case UILayoutAttributeHeight: f.size.height = target; break;
        case UILayoutAttributeCenterX: f.origin.x = target - f.size.width / 2; break;
        case UILayoutAttributeCenterY: f.origin.y = target - f.size.height / 2; break;
        default: return;
    }
    // An unchanged frame is not sent, so a layout that has settled does not run setFrame:
    // overrides again.
    if (!(f == view->frame())) send<void(CGRect)>(view, "setFrame:"_sel, f);
}

// ---- the layout pass ----

namespace {
bool layoutPassQueued = false;  // main thread only
}

// Many requests before the pass runs share one queued block: the flag is set by the first and the
// others return at once.
void scheduleLayoutPass() {
    if (layoutPassQueued) return;
    layoutPassQueued = true;
    dispatch::Queue::main()->async([] { runLayoutPass(); });
}

void runLayoutPass() {
    // Cleared before the layout starts, so a view that asks again while the pass is running gets a
    // new pass queued instead of being ignored.
    layoutPassQueued = false;
    for (auto &w : UIWindow::allWindows()) w->layoutIfNeeded();
    // The application and the commit handlers are told only after the windows have been laid out,
    // so they see the finished frames of this pass.
    UIApplication::_didFinishLayoutPass();
    CATransaction::_runCommitHandlers();
}

// If the queued block is discarded without running, the flag would stay set and scheduleLayoutPass
// would never queue again; this clears it. A block that is still queued is not cancelled by the
// call.
void resetLayoutPass() { layoutPassQueued = false; }

}  // namespace platform::ui
