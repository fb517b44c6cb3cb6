/*
 * Runs the life of view controllers: loads their views on first use, nests them under parents,
 * stacks them for navigation, presents them over one another and tells them when they appear and
 * disappear. The register blocks bind members to selector names, and lifecycle hooks are sent by
 * those names instead of being called directly. Presenting, dismissing, pushing and popping share
 * one shape: the links or the stack change, the "will" calls go out, and a finish closure sends
 * the "did" calls. That closure runs at once without animation, or when the animation block ends.
 * Parents hold children strongly, while the links back to a parent or presenter are weak.
 */
#include "platform/ui/controller.h"

#include <algorithm>

#include "platform/ui/application.h"
#include "platform/ui/controls.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;
using runtime::sendSuper;

namespace {
// A null object answers false, so an optional delegate method can be tested without checking the
// delegate first.
bool responds(const Id &o, Sel sel) { return o && runtime::respondsToSelector(o, sel); }
}  // namespace

PLATFORM_RUNTIME_REGISTER(UIBarButtonItem) {
    c.method<&UIBarButtonItem::initWithCustomView>("initWithCustomView:");
    c.method<&UIBarButtonItem::initWithTitleStyleTargetAction>("initWithTitle:style:target:action:");
    c.property<&UIBarButtonItem::title, &UIBarButtonItem::setTitle>("title");
    c.property<&UIBarButtonItem::customView, &UIBarButtonItem::setCustomView>("customView");
    c.property<&UIBarButtonItem::isEnabled, &UIBarButtonItem::setEnabled>("enabled");
}

// shared_from_this works only on an object that a shared_ptr already owns, so the init methods
// here must run on an allocated object and not from a constructor.
Id UIBarButtonItem::initWithCustomView(const std::shared_ptr<UIView> &view) {
    customView_ = view;
    return shared_from_this();
}

// The style argument is ignored.
Id UIBarButtonItem::initWithTitleStyleTargetAction(const std::string &title, int64_t, const Id &target,
                                                   const std::string &action) {
    title_ = title;
    // Held weakly: the item does not keep its target alive, and _press has to lock it before use.
    target_ = target;
    action_ = action;
    return shared_from_this();
}

// Returns whether the press triggered anything. A custom view that is a control takes the press
// itself and must be enabled too; any other custom view falls through to the target and action.
bool UIBarButtonItem::_press() {
    if (!enabled_) return false;
    if (auto control = runtime::cast<UIControl>(Id(customView_))) {
        if (!control->isEnabled()) return false;
        control->sendActionsForControlEvents(UIControlEventTouchUpInside);
        return true;
    }
    Id target = target_.lock();
    // The test for an empty action also protects the next line, as back() on an empty string is
    // undefined.
    if (!target || action_.empty()) return false;
    // A trailing colon means the selector takes one argument: "done:" is sent with this item,
    // "done" with nothing.
    if (action_.back() == ':') send<void(Id)>(target, runtime::selector(action_), shared_from_this());
    else send<void>(target, runtime::selector(action_));
    return true;
}

PLATFORM_RUNTIME_REGISTER(UINavigationItem) {
    c.property<&UINavigationItem::title, &UINavigationItem::setTitle>("title");
    c.property<&UINavigationItem::hidesBackButton, &UINavigationItem::setHidesBackButton>("hidesBackButton");
    c.method<&UINavigationItem::setHidesBackButtonAnimated>("setHidesBackButton:animated:");
    c.property<&UINavigationItem::leftBarButtonItem, &UINavigationItem::setLeftBarButtonItem>("leftBarButtonItem");
    c.property<&UINavigationItem::rightBarButtonItem, &UINavigationItem::setRightBarButtonItem>("rightBarButtonItem");
    c.property<&UINavigationItem::backBarButtonItem, &UINavigationItem::setBackBarButtonItem>("backBarButtonItem");
    c.property<&UINavigationItem::titleView, &UINavigationItem::setTitleView>("titleView");
}

// ---- view controllers ----

PLATFORM_RUNTIME_REGISTER(KUICApplicationStatusBarItem) {
    c.property<&KUICApplicationStatusBarItem::title, &KUICApplicationStatusBarItem::setTitle>("title");
    c.property<&KUICApplicationStatusBarItem::titleColor, &KUICApplicationStatusBarItem::setTitleColor>("titleColor");
    c.property<&KUICApplicationStatusBarItem::backgroundColor, &KUICApplicationStatusBarItem::setBackgroundColor>(
        "backgroundColor");
    c.method<&KUICApplicationStatusBarItem::commitChangesAnimated>("commitChangesAnimated:");
    c.property<&KUICApplicationStatusBarItem::isTitleInteractive, &KUICApplicationStatusBarItem::setTitleInteractive>(
        "titleInteractive", "isTitleInteractive");
}

// The notification carries this item as its object, so an observer can tell which item was tapped.
// False means the title is not interactive and nothing was posted.
bool KUICApplicationStatusBarItem::_tapTitle() {
    if (!interactive_) return false;
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(KUICStatusBarTitleTappedNotification,
                                                                      shared_from_this());
    return true;
}

// Made on the first request and kept, so changes made through one call are seen by the next.
std::shared_ptr<KUICApplicationStatusBarItem> UIViewController::kuic_applicationStatusBarItem() {
    if (!statusBarItem_) statusBarItem_ = std::make_shared<KUICApplicationStatusBarItem>();
    return statusBarItem_;
}

PLATFORM_RUNTIME_REGISTER(UIViewController) {
    c.property<&UIViewController::kuic_applicationStatusBarItem>("kuic_applicationStatusBarItem");
    c.method<&UIViewController::init>("init");
    c.method<&UIViewController::initWithNibNameBundle>("initWithNibName:bundle:");
    c.property<&UIViewController::view, &UIViewController::setView>("view");
    c.property<&UIViewController::preferredContentSize, &UIViewController::setPreferredContentSize>("preferredContentSize");
    c.method<&UIViewController::isViewLoaded>("isViewLoaded");
    c.property<&UIViewController::modalPresentationStyle, &UIViewController::setModalPresentationStyle>("modalPresentationStyle");
    c.method<&UIViewController::loadView>("loadView");
    c.method<&UIViewController::viewDidLoad>("viewDidLoad");
    c.method<&UIViewController::viewWillAppear>("viewWillAppear:");
    c.method<&UIViewController::viewDidAppear>("viewDidAppear:");
    c.method<&UIViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&UIViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&UIViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&UIViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.property<&UIViewController::title, &UIViewController::setTitle>("title");
    c.property<&UIViewController::navigationItem>("navigationItem");
    c.property<&UIViewController::navigationController>("navigationController");
    c.property<&UIViewController::parentViewController>("parentViewController");
    c.property<&UIViewController::childViewControllers>("childViewControllers");
    c.method<&UIViewController::addChildViewController>("addChildViewController:");
    c.method<&UIViewController::removeFromParentViewController>("removeFromParentViewController");
    c.method<&UIViewController::willMoveToParentViewController>("willMoveToParentViewController:");
    c.method<&UIViewController::didMoveToParentViewController>("didMoveToParentViewController:");
    c.method<&UIViewController::presentViewControllerAnimatedCompletion>("presentViewController:animated:completion:");
    c.method<&UIViewController::dismissViewControllerAnimatedCompletion>("dismissViewControllerAnimated:completion:");
    c.property<&UIViewController::presentedViewController>("presentedViewController");
    c.property<&UIViewController::presentingViewController>("presentingViewController");
    c.method<&UIViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&UIViewController::preferredStatusBarStyle>("preferredStatusBarStyle");
    c.method<&UIViewController::childViewControllerForStatusBarStyle>("childViewControllerForStatusBarStyle");
    c.method<&UIViewController::isMovingFromParentViewController>("isMovingFromParentViewController");
    c.method<&UIViewController::setNeedsStatusBarAppearanceUpdate>("setNeedsStatusBarAppearanceUpdate");
    c.method<&UIViewController::supportedInterfaceOrientations>("supportedInterfaceOrientations");
    c.property<&UIViewController::statusBarNavUIDisabled, &UIViewController::setStatusBarNavUIDisabled>(
        "statusBarNavUIDisabled");
    c.method<&UIViewController::nextResponder>("nextResponder");
    c.ivar<&UIViewController::view_>("_view");
    c.ivar<&UIViewController::title_>("_title");
}

Id UIViewController::init() { return shared_from_this(); }
// Both arguments are ignored. init is sent by selector so that an init registered by a subclass is
// the one that runs.
Id UIViewController::initWithNibNameBundle(const std::string &, const Id &) { return send<Id>(this, "init"_sel); }

// The first call loads the view and later calls return it. Until view_ is set, a call to view()
// starts the load again, so a loadView override must store its view with setView and must not ask
// for view() before that.
std::shared_ptr<UIView> UIViewController::view() {
    if (!view_) {
        auto self = shared_from_this();
        send<void>(self, "loadView"_sel);
        // A loadView that stored nothing still ends with a view, a plain one the size of the
        // screen, so viewDidLoad has one to work with.
        if (!view_) view_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        view_->_setViewDelegate(self);
        // Sent last: view_ is set by now, so viewDidLoad can call view() without loading again.
        send<void>(self, "viewDidLoad"_sel);
    }
    return view_;
}

// The old view loses its delegate first, or it would go on reporting to a controller that no
// longer shows it. Setting null drops the view, and the next view() call loads a new one.
void UIViewController::setView(const std::shared_ptr<UIView> &view) {
    if (view_ && view_ != view) view_->_setViewDelegate(nullptr);
    view_ = view;
    if (view_) view_->_setViewDelegate(shared_from_this());
}

void UIViewController::loadView() {
    setView(make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds()));
}

// The title reaches the navigation item only if one exists; navigationItem() copies title_ when it
// makes one. Either order therefore gives the same title, but a title set on the item does not
// come back here.
void UIViewController::setTitle(const std::string &t) {
    title_ = t;
    if (navigationItem_) navigationItem_->setTitle(t);
}

std::shared_ptr<UINavigationItem> UIViewController::navigationItem() {
    if (!navigationItem_) {
        navigationItem_ = std::make_shared<UINavigationItem>();
        navigationItem_->setTitle(title_);
    }
    return navigationItem_;
}

// Finds the nearest navigation controller among the ancestors. The search starts at the parent, so
// a navigation controller does not find itself.
Id UIViewController::navigationController() const {
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
        if (runtime::cast<UINavigationController>(Id(p))) return p;
    return nullptr;
}

Id UIViewController::childViewControllers() const { return arrayOf(std::vector<Id>(children_.begin(), children_.end())); }

// Null, the controller itself and a child it already has are ignored. A child of another parent is
// removed there first, so it has one parent at a time. didMoveToParentViewController: is left to
// the caller, as the push does after its transition.
void UIViewController::addChildViewController(const std::shared_ptr<UIViewController> &child) {
    if (!child || child.get() == this) return;
    if (auto old = child->parent_.lock()) {
        if (old.get() == this) return;
        child->removeFromParentViewController();
    }
    auto self = shared_from_this();
    // Sent before the link is made, so the child is not yet in children_ while it handles this.
    send<void(Id)>(child, "willMoveToParentViewController:"_sel, self);
    // A pop may have left this flag set; a child that joins again is no longer leaving.
    child->movingFromParent_ = false;
    children_.push_back(child);
    child->parent_ = selfOf(this);
}

void UIViewController::removeFromParentViewController() {
    auto parent = parent_.lock();
    if (!parent) return;
    // Keeps the controller alive through the erase below, which may drop the last other reference
    // to it.
    auto self = selfOf(this);
    auto &v = parent->children_;
    v.erase(std::remove(v.begin(), v.end(), self), v.end());
    parent_.reset();
    // A null parent means it has left. Both links are already cut, so the handler may add the
    // controller elsewhere.
    send<void(Id)>(self, "didMoveToParentViewController:"_sel, Id());
}

void UIViewController::_appearanceWill(bool appearing, bool animated) {
    auto self = shared_from_this();
    send<void(bool)>(self, appearing ? "viewWillAppear:"_sel : "viewWillDisappear:"_sel, animated);
    // A child inside this view is told now, even before this view reaches the
    // window (a container pushed or set as a root appears as a whole).
    for (auto &c : std::vector(children_))
        if (c->isViewLoaded() && (c->view_->window() || (view_ && c->view_->isDescendantOfView(view_))))
            c->_appearanceWill(appearing, animated);
}

void UIViewController::_appearanceDid(bool appearing, bool animated) {
    auto self = shared_from_this();
    // Set before the callback, so a push made inside viewDidAppear already counts this controller
    // as on screen. It also records who must later hear of the disappearance.
    appeared_ = appearing;
    send<void(bool)>(self, appearing ? "viewDidAppear:"_sel : "viewDidDisappear:"_sel, animated);
    // Cleared only after viewDidDisappear, whose handler may still ask whether the controller is
    // being popped.
    if (!appearing) movingFromParent_ = false;
    // A child appears only if its view is in a window. On the way out the views may have left the
    // window already, so appeared_ decides instead: those told they appeared are told they have
    // gone.
    for (auto &c : std::vector(children_))
        if (c->isViewLoaded() && (appearing ? c->view_->window() != nullptr : c->appeared_)) c->_appearanceDid(appearing, animated);
    if (appearing) UIApplication::_screenChanged();
}

namespace {
// Over full screen (5), over the current context (6) and the wrist
// framework's style 17 leave the presenter on screen: it neither
// disappears nor appears again.
bool presentsOverContext(int64_t style) { return style == 5 || style == 6 || style == 17; }

// A sheet over the whole screen covers the whole hierarchy its presenter is
// part of: the topmost ancestor, with its children, leaves and comes back.
std::shared_ptr<UIViewController> coveredHierarchy(std::shared_ptr<UIViewController> vc) {
    while (auto parent = runtime::cast<UIViewController>(send<Id>(vc, "parentViewController"_sel))) vc = parent;
    // For a presenter inside a navigation controller that has no parent, this is the navigation
    // controller; a presenter without a parent gives itself.
    return vc;
}
}  // namespace

void UIViewController::presentViewControllerAnimatedCompletion(const std::shared_ptr<UIViewController> &vc,
                                                               bool animated, const std::function<void()> &completion) {
    if (!vc) return;
    // Presented over what this one already presents, unless that is leaving.
    if (presented_ && !presented_->dismissing_)
        return presented_->presentViewControllerAnimatedCompletion(vc, animated, completion);
    // The new view is added to the window and not to the presenter's view, so the presenter must
    // be in a window. If it is not, the call returns before any state changes.
    auto window = view()->window();
    if (!window) return;
    auto self = selfOf(this);
    // Linked before any callback, so the new controller can already find its presenter in
    // viewWillAppear. One link is strong and the other weak, so the two do not keep each other
    // alive.
    presented_ = vc;
    vc->presenting_ = self;
    // Loads the view here, so viewDidLoad comes before the "will" calls.
    auto shownView = vc->view();
    const bool over = presentsOverContext(vc->modalPresentationStyle());
    auto covered = coveredHierarchy(self);
    if (!over) covered->_appearanceWill(false, animated);
    vc->_appearanceWill(true, animated);
    CGRect bounds = window->bounds();
    shownView->setFrame(bounds);
    window->addSubview(shownView);
    auto finish = [self, covered, vc, animated, completion, over](bool) {
        // Taken off again while it came in: its dismissal told the rest.
        if (self->presented_ == vc && !vc->dismissing_) {
            if (!over) covered->_appearanceDid(false, animated);
            vc->_appearanceDid(true, animated);
        }
        // Runs even when the controller was dismissed on its way in and the "did" calls above were
        // skipped.
        if (completion) completion();
    };
    if (!animated) return finish(true);
    AnimationTiming t;
    t.duration = kNavigationTransitionDuration;
    runAnimationBlock(
        t,
        [&] {
            // The start position is set without animation; only the second setFrame is animated.
            // In a window 250 high the view starts at y = 250 and slides to y = 0.
            UIView::performWithoutAnimation([&] { shownView->setFrame(CGRectOffset(bounds, 0, bounds.size.height)); });
            shownView->setFrame(bounds);
        },
        finish);
}

void UIViewController::dismissViewControllerAnimatedCompletion(bool animated, const std::function<void()> &completion) {
    // Sent to the presented controller, or to the one presenting it.
    std::shared_ptr<UIViewController> presenter = presented_ ? selfOf(this) : presenting_.lock();
    // With nothing to dismiss the completion still runs, so a caller that continues from it is not
    // left waiting.
    if (!presenter || !presenter->presented_) {
        if (completion) completion();
        return;
    }
    auto vc = presenter->presented_;
    // Already leaving: it leaves once, and this completion runs as it has.
    if (vc->dismissing_) {
        if (completion) vc->laterDismissalCompletions_.push_back(completion);
        return;
    }
    // A chain is taken down from its far end. If A presents B and B presents C, a dismissal sent
    // to A first asks B to take C off without animation, then takes B off A.
    if (vc->presented_) vc->dismissViewControllerAnimatedCompletion(false, nullptr);
    // The style is read again here, so it must not change while the controller is shown: the
    // hierarchy told it disappeared must be the one told it appears.
    const bool over = presentsOverContext(vc->modalPresentationStyle());
    auto covered = coveredHierarchy(presenter);
    // Set before the callbacks, so a second dismissal sent from viewWillDisappear joins the
    // waiting completions, and a new presentation is not passed on to the leaving controller.
    vc->dismissing_ = true;
    vc->_appearanceWill(false, animated);
    if (!over) covered->_appearanceWill(true, animated);
    auto finish = [presenter, covered, vc, animated, completion, over](bool) {
        if (vc->view_) vc->view_->removeFromSuperview();
        // What the presenter presented meanwhile stays, and covers it.
        const bool uncovered = presenter->presented_ == vc;
        // The links are cut before the "did" calls and completions, so those may present again
        // from the same presenter.
        if (uncovered) presenter->presented_ = nullptr;
        vc->presenting_.reset();
        vc->dismissing_ = false;
        // Moved to a local list first, since a completion may start a new dismissal that adds to
        // the member while this list is walked.
        auto later = std::move(vc->laterDismissalCompletions_);
        // A moved-from vector has unspecified contents, so it is emptied explicitly.
        vc->laterDismissalCompletions_.clear();
        vc->_appearanceDid(false, animated);
        if (!over && uncovered) covered->_appearanceDid(true, animated);
        if (completion) completion();
        for (auto &c : later) c();
    };
    if (!animated) return finish(true);
    AnimationTiming t;
    t.duration = kNavigationTransitionDuration;
    auto v = vc->view_;
    // Fades the view out, then puts the alpha back, because the controller keeps its view and
    // would otherwise be invisible when presented again.
    runAnimationBlock(t, [&] { v->setAlpha(0); }, [finish, v](bool f) {
        v->setAlpha(1);
        finish(f);
    });
}

// The responder chain goes from the view's superview to the presenter and then to the parent,
// taking the first that exists. Null ends the chain.
Id UIViewController::nextResponder() const {
    if (view_)
        if (auto s = view_->superview()) return s;
    if (auto p = presenting_.lock()) return p;
    return parent_.lock();
}

// ---- navigation ----

PLATFORM_RUNTIME_REGISTER(UINavigationBar) {
    c.property<&UINavigationBar::shadowImage, &UINavigationBar::setShadowImage>("shadowImage");
    c.method<&UINavigationBar::setBackgroundImageForBarMetrics>("setBackgroundImage:forBarMetrics:");
}

PLATFORM_RUNTIME_REGISTER(UINavigationController) {
    c.method<&UINavigationController::initWithRootViewController>("initWithRootViewController:");
    c.method<&UINavigationController::initWithNavigationBarClassToolbarClass>("initWithNavigationBarClass:toolbarClass:");
    c.property<&UINavigationController::viewControllers, &UINavigationController::setViewControllers>("viewControllers");
    c.method<&UINavigationController::setViewControllersAnimated>("setViewControllers:animated:");
    c.method<&UINavigationController::pushViewControllerAnimated>("pushViewController:animated:");
    c.method<&UINavigationController::popViewControllerAnimated>("popViewControllerAnimated:");
    c.method<&UINavigationController::popToViewControllerAnimated>("popToViewController:animated:");
    c.method<&UINavigationController::popToRootViewControllerAnimated>("popToRootViewControllerAnimated:");
    c.property<&UINavigationController::topViewController>("topViewController");
    c.property<&UINavigationController::visibleViewController>("visibleViewController");
    c.property<&UINavigationController::delegate, &UINavigationController::setDelegate>("delegate");
    c.property<&UINavigationController::navigationBar>("navigationBar");
    c.property<&UINavigationController::isNavigationBarHidden, &UINavigationController::setNavigationBarHidden>(
        "navigationBarHidden", "isNavigationBarHidden");
    c.property<&UINavigationController::interactivePopGestureRecognizer>("interactivePopGestureRecognizer");
    c.method<&UINavigationController::loadView>("loadView");
    c.method<&UINavigationController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.ivar<&UINavigationController::delegate_>("_delegate", "UINavigationControllerDelegate");
}

Id UINavigationController::initWithRootViewController(const std::shared_ptr<UIViewController> &root) {
    Id self = send<Id>(this, "init"_sel);
    // While the navigation controller has no view, this push only makes the root a child and the
    // top of the stack; loadView places its view later.
    if (root) pushViewControllerAnimated(root, false);
    return self;
}

Id UINavigationController::initWithNavigationBarClassToolbarClass(Class *barClass, Class *) {
    Id self = send<Id>(this, "init"_sel);
    Class *cls = barClass && barClass->isSubclassOfClass(UINavigationBar::runtimeClass()) ? barClass : UINavigationBar::runtimeClass();
    // Made ahead of loadView, which creates a standard bar only when there is none yet.
    bar_ = make<UINavigationBar>(cls, "initWithFrame:"_sel, CGRectZero);
    return self;
}

Id UINavigationController::viewControllers() const { return arrayOf(std::vector<Id>(stack_.begin(), stack_.end())); }

Id UINavigationController::visibleViewController() const {
    if (presented_) return presented_;
    return topViewController();
}

void UINavigationController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    // Set before the top controller's view is loaded, so a child that asks for this container's
    // view in viewDidLoad gets it and does not start the load again.
    setView(v);
    if (!bar_) bar_ = make<UINavigationBar>(UINavigationBar::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    if (!stack_.empty()) {
        // Of several controllers pushed before loading, only the top one has its view loaded here;
        // a lower one waits until it is shown.
        shown_ = stack_.back();
        auto top = shown_->view();
        top->setFrame(v->bounds());
        top->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        v->addSubview(top);
    }
}

void UINavigationController::viewWillLayoutSubviews() {
    // Left alone during a transition, as resetting the frame would cut the slide short.
    if (shown_ && shown_->isViewLoaded() && !transitioning_) shown_->view()->setFrame(view()->bounds());
}

// Shared by push, pop and replacing the stack. Callers change stack_ first. from is null when
// nothing was shown, and to is null when the stack became empty.
void UINavigationController::transition(const std::shared_ptr<UIViewController> &from,
                                        const std::shared_ptr<UIViewController> &to, bool animated, bool forward) {
    auto self = selfOf(this);
    // Recorded even with no view loaded. finish compares against it to learn whether a later
    // transition has taken over.
    shown_ = to;
    if (!isViewLoaded()) return;
    auto container = view();
    // Only a container already on screen sends appearance calls from here. Otherwise the children
    // hear through the container's own appearance calls, and sending both would tell them twice.
    bool onScreen = container->window() != nullptr && appeared_;
    Id dg = delegate();
    if (to && responds(dg, "navigationController:willShowViewController:animated:"_sel))
        send<void(Id, Id, bool)>(dg, "navigationController:willShowViewController:animated:"_sel, self, Id(to), animated);
    if (onScreen && from) from->_appearanceWill(false, animated);
    if (to) {
        auto v = to->view();
        v->setFrame(container->bounds());
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        // By now the view is loaded and sized but not yet added to the container, so
        // viewWillAppear can still prepare it.
        if (onScreen) to->_appearanceWill(true, animated);
        container->addSubview(v);
    }
    auto finish = [self, from, to, animated, onScreen](bool) {
        // A later transition (a pop during the push) owns the screen: it
        // ends the sliding, and the screen it brought back keeps its view.
        if (self->shown_ == to) self->transitioning_ = false;
        // Say B is pushed over A and popped during the slide: shown_ is A again when the push
        // finishes. Its to is B, so transitioning_ is left to the pop, and its from is A, so A's
        // view is kept.
        if (from && from != to && from != self->shown_ && from->isViewLoaded()) from->view()->removeFromSuperview();
        if (onScreen && from) from->_appearanceDid(false, animated);
        if (onScreen && to) to->_appearanceDid(true, animated);
        // Fetched again, because the delegate may have changed or gone during the animation.
        Id dg = self->delegate();
        if (to && responds(dg, "navigationController:didShowViewController:animated:"_sel))
            send<void(Id, Id, bool)>(dg, "navigationController:didShowViewController:animated:"_sel, Id(self), Id(to), animated);
    };
    if (!animated || !to) return finish(true);
    // Until finish clears it, this holds back the layout of the shown view and the interactive
    // pop.
    transitioning_ = true;
    AnimationTiming t;
    t.duration = kNavigationTransitionDuration;
    CGRect b = container->bounds();
    auto v = to->view();
    runAnimationBlock(
        t,
        [&] {
            // With a width of 200, a push starts at x = 200 and a pop at x = -200, and both end at
            // 0. The old view stays still beneath until finish removes it.
            CGFloat w = forward ? b.size.width : -b.size.width;
            UIView::performWithoutAnimation([&] { v->setFrame(CGRectOffset(b, w, 0)); });
            v->setFrame(b);
        },
        finish);
}

void UINavigationController::pushViewControllerAnimated(const std::shared_ptr<UIViewController> &vc, bool animated) {
    // A controller can be in the stack only once; pushing it again does nothing.
    if (!vc || std::find(stack_.begin(), stack_.end(), vc) != stack_.end()) return;
    auto from = shown_;
    addChildViewController(vc);
    stack_.push_back(vc);
    transition(from, vc, animated, true);
    // Sent after the transition has started, so in an animated push it arrives before the slide
    // ends.
    send<void(Id)>(vc, "didMoveToParentViewController:"_sel, shared_from_this());
}

Id UINavigationController::popViewControllerAnimated(bool animated) {
    // The root is not popped: a stack of one or none returns null.
    if (stack_.size() <= 1) return nullptr;
    auto popped = stack_.back();
    // Set before the transition, so viewWillDisappear can tell a pop from being covered by a push.
    popped->_setMovingFromParent(true);
    stack_.pop_back();
    transition(popped, stack_.back(), animated, false);
    // Done after the transition call, so the popped controller is still a child during its "will"
    // call. finish holds it directly, so viewDidDisappear reaches it even after it has left the
    // parent.
    popped->removeFromParentViewController();
    return popped;
}

// Returns the popped controllers from lowest to highest, or null if vc is not in the stack or
// already on top. With A, B, C, D and a pop to B, it returns C and D and slides from D to B; C,
// not being shown, gets no appearance calls from the transition.
Id UINavigationController::popToViewControllerAnimated(const std::shared_ptr<UIViewController> &vc, bool animated) {
    auto it = std::find(stack_.begin(), stack_.end(), vc);
    if (it == stack_.end() || it + 1 == stack_.end()) return nullptr;
    // Copied before the erase, which invalidates the iterators and drops the stack's references.
    std::vector<Id> popped(it + 1, stack_.end());
    for (auto p = it + 1; p != stack_.end(); ++p) (*p)->_setMovingFromParent(true);
    auto from = stack_.back();
    stack_.erase(it + 1, stack_.end());
    transition(from, vc, animated, false);
    for (const Id &p : popped)
        if (auto c = runtime::cast<UIViewController>(p)) c->removeFromParentViewController();
    return arrayOf(std::move(popped));
}

Id UINavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.empty()) return nullptr;
    // With only the root in the stack this returns null too, as the root is already on top.
    return popToViewControllerAnimated(stack_.front(), animated);
}

// Replaces the whole stack: controllers left out are removed, new ones join, and a transition runs
// only if the top changes. Objects in the array that are not view controllers are skipped.
void UINavigationController::setViewControllersAnimated(const Id &controllers, bool animated) {
    std::vector<std::shared_ptr<UIViewController>> next;
    for (const Id &o : objectsOf(controllers))
        if (auto c = runtime::cast<UIViewController>(o)) next.push_back(c);
    auto from = shown_;
    for (auto &old : std::vector(stack_))
        if (std::find(next.begin(), next.end(), old) == next.end()) old->removeFromParentViewController();
    // Kept to tell newcomers from those that stay, since only newcomers get the didMove call
    // below.
    const auto before = stack_;
    // Controllers that stay are already children, so addChildViewController returns early and does
    // not announce them again.
    for (auto &c : next) addChildViewController(c);
    stack_ = next;
    auto to = stack_.empty() ? nullptr : stack_.back();
    // The slide is forward even when the new stack is shorter. From A, B to A, C, C comes in from
    // the right; from A, B to C, B nothing moves.
    if (to != from) transition(from, to, animated, true);
    // Those that joined are told, as a push tells its controller.
    for (auto &c : next)
        if (std::find(before.begin(), before.end(), c) == before.end())
            send<void(Id)>(c, "didMoveToParentViewController:"_sel, shared_from_this());
}

// Made on first use. _interactivePop reads only its enabled flag, so disabling the recognizer
// turns the back gesture off.
std::shared_ptr<UIGestureRecognizer> UINavigationController::interactivePopGestureRecognizer() {
    if (!popGesture_) popGesture_ = std::make_shared<UIGestureRecognizer>();
    return popGesture_;
}

bool UINavigationController::_interactivePop() {
    if (stack_.size() < 2 || transitioning_ || !interactivePopGestureRecognizer()->isEnabled()) return false;
    // Sent by selector so that an overriding pop takes part. True means a controller was popped.
    return send<Id(bool)>(this, "popViewControllerAnimated:"_sel, true) != nullptr;
}

// Follows each container to the child it names for the style and asks the last one. A controller
// that names no child, or itself, answers for itself.
int64_t UIViewController::_effectiveStatusBarStyle() {
    std::shared_ptr<UIViewController> at = runtime::cast<UIViewController>(shared_from_this());
    // A chain of containers is short; a loop among them is not followed.
    for (int depth = 0; at && depth < 16; ++depth) {
        auto child = runtime::cast<UIViewController>(send<Id>(at, "childViewControllerForStatusBarStyle"_sel));
        if (!child || child == at) break;
        at = child;
    }
    return send<int64_t>(at, "preferredStatusBarStyle"_sel);
}

PLATFORM_RUNTIME_REGISTER(KUICNavigationController) {}

// ---- table controllers ----

PLATFORM_RUNTIME_REGISTER(UITableViewController) {
    c.method<&UITableViewController::init>("init");
    c.method<&UITableViewController::initWithStyle>("initWithStyle:");
    c.property<&UITableViewController::tableView, &UITableViewController::setTableView>("tableView");
    c.method<&UITableViewController::loadView>("loadView");
}

PLATFORM_RUNTIME_REGISTER(KUICTableViewController) {}

Id UITableViewController::initWithStyle(int64_t style) {
    // Starts at UIViewController's init, past any init of this class or a subclass, so an init
    // that itself calls initWithStyle: does not recurse.
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    // Read when loadView makes the table, so it has to be set before the view is first asked for.
    style_ = style;
    return self;
}

// Loads the view if needed. The result is null when the controller's view is not a table.
std::shared_ptr<UITableView> UITableViewController::tableView() { return runtime::cast<UITableView>(view()); }

void UITableViewController::setTableView(const std::shared_ptr<UITableView> &t) { setView(t); }

void UITableViewController::loadView() {
    auto table = make<UITableView>(tableViewClass(), "initWithFrame:style:"_sel, UIScreen::mainScreen()->bounds(), style_);
    // Leaves the view unset, and view() then supplies a plain one, so tableView() gives null.
    if (!table) return;
    // The controller becomes data source and delegate before the table is installed as its view,
    // so the table has both by the time viewDidLoad runs.
    table->setDataSource(shared_from_this());
    table->setDelegate(shared_from_this());
    setView(table);
}

}  // namespace platform::ui
