/*
 * Runs the app's two levels of navigation. FLFitRingsActualRootViewController swaps its stack
 * between the getting-started flow and the activity screen, and remembers the last summary for an
 * activity screen made later. FLFitRingsRootViewController is that activity screen: a paged scroll
 * view with the activity data on page 0 and the friend list on page 1. When a scroll comes to
 * rest, its offset is turned into a page, and _setPage updates the page control, title and first
 * responder. A scroll asked for before the view is loaded waits in a
 * FLFitRingsPageScrollActionTuple until viewDidAppear.
 */
#include "apps/activity/UI/root_navigation.h"

#include <algorithm>
#include <cmath>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &activityLog() { return platform::health::VKLogActivity(); }

// Pages are one screen wide. loadView, _offsetForPage and _pageForOffset all take their width from
// here, and must, for positions and page numbers to agree.
CGSize screenSize() { return UIScreen::mainScreen()->bounds().size; }

}  // namespace

// ---- the deferred scroll ----

PLATFORM_RUNTIME_REGISTER(FLFitRingsPageScrollActionTuple) {
    c.method<&FLFitRingsPageScrollActionTuple::initWithLandingPageIndex>("initWithLandingPage:index:");
    c.property<&FLFitRingsPageScrollActionTuple::landingPage, &FLFitRingsPageScrollActionTuple::setLandingPage>("landingPage");
    c.property<&FLFitRingsPageScrollActionTuple::index, &FLFitRingsPageScrollActionTuple::setIndex>("index");
}

// Holds a scroll asked for before the scroll view exists: the page, and the index within it.
// viewDidAppear carries out those with landing page 0.
Id FLFitRingsPageScrollActionTuple::initWithLandingPageIndex(uint64_t landingPage, uint64_t index) {
    landingPage_ = landingPage;
    index_ = index;
    return shared_from_this();
}

// ---- the paged screen ----

PLATFORM_RUNTIME_REGISTER(FLFitRingsRootViewController) {
    c.method<&FLFitRingsRootViewController::initWithModelWheelchairCharacteristicCache>(
        "initWithModel:wheelchairCharacteristicCache:");
    c.method<&FLFitRingsRootViewController::loadView>("loadView");
    c.method<&FLFitRingsRootViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLFitRingsRootViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&FLFitRingsRootViewController::updateActivitySummaryAnimated>("updateActivitySummary:animated:");
    c.method<&FLFitRingsRootViewController::applicationDidBecomeActive>("applicationDidBecomeActive:");
    c.method<&FLFitRingsRootViewController::scrollToActivityPageIndexAnimated>("scrollToActivityPageIndex:animated:");
    c.method<&FLFitRingsRootViewController::returnToMyActivityDataAnimated>("returnToMyActivityDataAnimated:");
    c.property<&FLFitRingsRootViewController::scrollView>("scrollView");
    c.property<&FLFitRingsRootViewController::isFriendListCurrentlyVisible>("friendListCurrentlyVisible",
                                                                           "isFriendListCurrentlyVisible");
    c.method<&FLFitRingsRootViewController::showingThreeRings>("showingThreeRings");
    c.method<&FLFitRingsRootViewController::scrollViewDidEndDecelerating>("scrollViewDidEndDecelerating:");
    c.method<&FLFitRingsRootViewController::scrollViewDidEndScrollingAnimation>("scrollViewDidEndScrollingAnimation:");
    c.method<&FLFitRingsRootViewController::scrollViewDidEndDraggingWillDecelerate>("scrollViewDidEndDragging:willDecelerate:");
    c.method<&FLFitRingsRootViewController::_viewControllerForPage>("_viewControllerForPage:");
    c.method<&FLFitRingsRootViewController::_offsetForPage>("_offsetForPage:");
    c.method<&FLFitRingsRootViewController::_pageForOffset>("_pageForOffset:");
    c.method<&FLFitRingsRootViewController::_setPage>("_setPage:");
    c.method<&FLFitRingsRootViewController::_setTitleForPage>("_setTitleForPage:");
    c.method<&FLFitRingsRootViewController::_setResponderForPage>("_setResponderForPage:");
    c.method<&FLFitRingsRootViewController::_mainScrollViewDidEndScrolling>("_mainScrollViewDidEndScrolling:");
    c.ivar<&FLFitRingsRootViewController::model_>("_model");
    c.ivar<&FLFitRingsRootViewController::friendListManager_>("_friendListManager");
    c.ivar<&FLFitRingsRootViewController::activityDataViewController_>("_activityDataViewController");
    c.ivar<&FLFitRingsRootViewController::friendListViewController_>("_friendListViewController");
    c.ivar<&FLFitRingsRootViewController::workoutDataProvider_>("_workoutDataProvider");
    c.ivar<&FLFitRingsRootViewController::mainScrollView_>("_mainScrollView");
    c.ivar<&FLFitRingsRootViewController::pageControl_>("_pageControl");
    c.ivar<&FLFitRingsRootViewController::lastPage_>("_lastpage");
    c.ivar<&FLFitRingsRootViewController::deferScrollViewPageScroll_>("_deferScrollViewPageScroll");
    c.ivar<&FLFitRingsRootViewController::isRTL_>("_isRTL");
    c.ivar<&FLFitRingsRootViewController::deferredPageScroll_>("_deferredPageScroll");
    c.ivar<&FLFitRingsRootViewController::wheelchairCharacteristicCache_>("_wheelchairCharacteristicCache");
    c.conformsTo("UIScrollViewDelegate");
    c.conformsTo("VUZOModelObserver");
    c.conformsTo("KUICActionControllerDelegate");
    c.conformsTo("FLFriendListViewControllerVisibilityDelegate");
}

// Prepares what the pages will need but builds none of them; the page controllers are made when
// first asked for. A null model is accepted and gives the workout provider a null health store.
Id FLFitRingsRootViewController::initWithModelWheelchairCharacteristicCache(
    const std::shared_ptr<VUZOModel> &model, const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    model_ = model;
    lastPage_ = 0;
    deferScrollViewPageScroll_ = false;
    setTitle(FLLocalizedString("Activity"));
    // The notification centre keeps the block until the observer is removed, which the destructor
    // does. A strong capture would keep the controller alive, and the destructor would never run.
    std::weak_ptr<FLFitRingsRootViewController> weak = selfOf(this);
    becomeActiveToken_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        UIApplicationDidBecomeActiveNotification, nullptr, nullptr, [weak](const std::shared_ptr<QFNotification> &note) {
            if (auto me = weak.lock()) send<void(Id)>(me, "applicationDidBecomeActive:"_sel, Id(note));
        });
    workoutDataProvider_ = make<VUZOWorkoutDataProvider>(VUZOWorkoutDataProvider::runtimeClass(), "initWithHealthStore:"_sel,
                                                         model_ ? model_->healthStore() : nullptr);
    wheelchairCharacteristicCache_ = cache;
    return self;
}

FLFitRingsRootViewController::~FLFitRingsRootViewController() {
    if (becomeActiveToken_) QFNotificationCenter::defaultCenter()->removeObserver(becomeActiveToken_);
}

// Builds the controller on first use and returns the same one afterwards. Callers that must not
// create it, such as _setTitleForPage and showingThreeRings, read activityDataViewController_
// instead.
std::shared_ptr<FLActivityTiledViewController> FLFitRingsRootViewController::activityDataViewController() {
    if (!activityDataViewController_)
        activityDataViewController_ = make<FLActivityTiledViewController>(
            FLActivityTiledViewController::runtimeClass(), "initWithModel:workoutDataProvider:wheelchairCharacteristicCache:"_sel,
            model_, workoutDataProvider_, wheelchairCharacteristicCache_);
    return activityDataViewController_;
}

std::shared_ptr<FLFriendListViewController> FLFitRingsRootViewController::friendListViewController() {
    if (!friendListViewController_) {
        // The manager has its own check, so it is made once and is ready before the controller
        // that is given it.
        if (!friendListManager_)
            friendListManager_ = make<ASFriendListSectionManager>(
                ASFriendListSectionManager::runtimeClass(), "initWithModel:andWorkoutDataProvider:"_sel, Id(model_),
                Id(workoutDataProvider_));
        friendListViewController_ = make<FLFriendListViewController>(
            FLFriendListViewController::runtimeClass(), "initWithFriendListManager:healthStore:"_sel, friendListManager_,
            model_ ? model_->healthStore() : nullptr);
        if (friendListViewController_) friendListViewController_->setVisibilityDelegate(shared_from_this());
    }
    return friendListViewController_;
}

// Page 0 is the activity data and page 1 the friend list; loadView skips a page for which this
// gives null.
Id FLFitRingsRootViewController::_viewControllerForPage(uint64_t page) {
    if (page == 0) return activityDataViewController();
    if (page == 1) return friendListViewController();
    return nullptr;
}

// Builds the view tree, then sizes and places it. The scroll view starts at zero size and gets its
// frame and a content width of two screens once the pages are in. The counts of 2 in the page
// control, content size and page loops have to change together.
void FLFitRingsRootViewController::loadView() {
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    // Read before any page is placed, since _offsetForPage depends on it.
    isRTL_ = root->_shouldReverseLayoutDirection();
    auto self = selfOf(this);
    mainScrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    mainScrollView_->setDirectionalLockEnabled(true);
    mainScrollView_->setShowsHorizontalScrollIndicator(false);
    mainScrollView_->setBackgroundColor(UIColor::blackColor());
    mainScrollView_->setPagingEnabled(true);
    mainScrollView_->setDelegate(self);
    // Behaviour 2 is UIKit's never: the system adds no insets, so content offsets match the page
    // positions computed here.
    mainScrollView_->setContentInsetAdjustmentBehavior(2);
    pageControl_ = make<KUICPageIndicatorView>(KUICPageIndicatorView::runtimeClass(), "initWithNumberOfPages:"_sel, int64_t{2});
    root->addSubview(mainScrollView_);
    root->addSubview(pageControl_);
    setView(root);
    for (uint64_t page : {0, 1}) {
        auto controller = platform::runtime::cast<UIViewController>(send<Id(uint64_t)>(this, "_viewControllerForPage:"_sel, page));
        if (!controller) continue;
        auto pageView = controller->view();
        // UIKit's containment order: add the child, add its view, then tell the child it has
        // moved.
        addChildViewController(controller);
        mainScrollView_->addSubview(pageView);
        send<void(Id)>(controller, "didMoveToParentViewController:"_sel, Id(self));
    }
    CGSize s = screenSize();
    mainScrollView_->setFrame(CGRectMake(0, 0, s.width, s.height));
    mainScrollView_->setContentSize(CGSizeMake(2 * s.width, s.height));
    for (uint64_t page : {0, 1}) {
        auto controller = platform::runtime::cast<UIViewController>(send<Id(uint64_t)>(this, "_viewControllerForPage:"_sel, page));
        if (!controller) continue;
        // The page keeps its own size and gets its x from its number: at width 200 the pages start
        // at 0 and 200, or at 200 and 0 in right-to-left. y is set to 0 because _offsetForPage
        // returns the scroll view's current y.
        CGRect f = controller->view()->frame();
        f.origin = send<CGPoint(uint64_t)>(this, "_offsetForPage:"_sel, page);
        f.origin.y = 0;
        controller->view()->setFrame(f);
    }
    CGSize fit = pageControl_->sizeThatFits(s);
    pageControl_->setClipsToBounds(false);
    pageControl_->setFrame(CGRectMake((s.width - fit.width) * 0.5f, s.height - fit.height - 1.5f, fit.width, fit.height));
    auto layer = pageControl_->layer();
    // The shadow falls outside the layer's bounds, so the layer must not clip. The path reaches 3
    // points past each side: a 40 by 10 control gets a shadow of 46 by 16.
    layer->setMasksToBounds(false);
    layer->setShadowColor(UIColor::blackColor());
    layer->setShadowOffset(CGSizeMake(0, 0));
    layer->setShadowOpacity(0.9f);
    CGRect b = pageControl_->bounds();
    layer->setShadowPath(UIBezierPath::bezierPathWithRect(
        CGRectMake(b.origin.x - 3, b.origin.y - 3, b.size.width + 6, b.size.height + 6)));
    if (auto app = KUICApplication::sharedKUICApplication()) app->statusBarTakeDisableAppContextAnimationsAssertion();
}

// Right-to-left mirrors the pages: at width 200, page 0 is at 200 and page 1 at 0. y is carried
// over so that a horizontal move leaves the vertical position alone; without a scroll view it is
// 0.
CGPoint FLFitRingsRootViewController::_offsetForPage(uint64_t page) const {
    CGFloat w = screenSize().width;
    CGFloat x = isRTL_ ? w * (1.0f - static_cast<CGFloat>(page)) : w * static_cast<CGFloat>(page);
    return {x, mainScrollView_ ? mainScrollView_->contentOffset().y : 0};
}

// The reverse of _offsetForPage. At width 200 an offset of 200 is page 1, or page 0 in
// right-to-left, and 199 still counts as the slot before. A negative result, such as from pulling
// past the first page, becomes 0, which the unsigned return type needs.
uint64_t FLFitRingsRootViewController::_pageForOffset(CGPoint offset) const {
    CGFloat w = screenSize().width;
    // An offset of no number, or pages beyond any count, would not fit an integer.
    double q = w > 0 ? double(std::floor(offset.x / w)) : 0;
    int64_t p = std::isfinite(q) ? static_cast<int64_t>(std::clamp(q, -1e15, 1e15)) : 0;
    if (isRTL_) p = 1 - p;
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

// Makes a page current. The number is kept even when there is no page control yet; title and
// responder then follow in viewDidAppear, which reads lastPage_. A call for the page already
// current does nothing.
void FLFitRingsRootViewController::_setPage(uint64_t page) {
    if (page == lastPage_) return;
    lastPage_ = page;
    if (pageControl_ && page < static_cast<uint64_t>(pageControl_->numberOfPages())) {
        pageControl_->setCurrentPage(static_cast<int64_t>(page));
        send<void(uint64_t)>(this, "_setTitleForPage:"_sel, page);
        send<void(uint64_t)>(this, "_setResponderForPage:"_sel, page);
    }
}

// Reads the fields and not the accessors, so asking for a title builds no controller. A missing
// controller or another page gives an empty title.
void FLFitRingsRootViewController::_setTitleForPage(uint64_t page) {
    std::string title;
    if (page == 0 && activityDataViewController_) title = activityDataViewController_->statusBarTitle();
    else if (page == 1 && friendListViewController_) title = friendListViewController_->statusBarTitle();
    setTitle(title);
}

// One view at a time is first responder, so the leaving page's layout gives it up before the other
// takes it. Either may be missing if its controller has not been made.
void FLFitRingsRootViewController::_setResponderForPage(uint64_t page) {
    if (page > 1) return;
    std::shared_ptr<UIView> activity = activityDataViewController_ ? activityDataViewController_->layoutView() : nullptr;
    std::shared_ptr<UIView> friends = friendListViewController_ ? friendListViewController_->layoutView() : nullptr;
    auto leaving = page == 1 ? activity : friends, coming = page == 1 ? friends : activity;
    if (leaving) send<bool>(leaving, "resignFirstResponder"_sel);
    if (coming) send<bool>(coming, "becomeFirstResponder"_sel);
}

void FLFitRingsRootViewController::_mainScrollViewDidEndScrolling(const Id &) {
    if (mainScrollView_) send<void(uint64_t)>(this, "_setPage:"_sel, _pageForOffset(mainScrollView_->contentOffset()));
}

// Only the main scroll view decides the page; an end reported by another scroll view must not
// change it.
void FLFitRingsRootViewController::scrollViewDidEndDecelerating(const Id &scrollView) {
    if (scrollView && scrollView == Id(mainScrollView_)) send<void(Id)>(this, "_mainScrollViewDidEndScrolling:"_sel, scrollView);
}

// Programmed scrolls with animation end here and not in the decelerating call, so both lead to the
// same check.
void FLFitRingsRootViewController::scrollViewDidEndScrollingAnimation(const Id &scrollView) {
    send<void(Id)>(this, "scrollViewDidEndDecelerating:"_sel, scrollView);
}

// If the view still decelerates, it is not at rest yet and scrollViewDidEndDecelerating handles
// the end.
void FLFitRingsRootViewController::scrollViewDidEndDraggingWillDecelerate(const Id &scrollView, bool decelerate) {
    if (!decelerate && scrollView && scrollView == Id(mainScrollView_))
        send<void(Id)>(this, "_mainScrollViewDidEndScrolling:"_sel, scrollView);
}

// The accessor makes the activity controller if needed, so a summary may arrive before the view is
// loaded.
void FLFitRingsRootViewController::updateActivitySummaryAnimated(const Id &summary, bool animated) {
    send<void(Id, bool)>(activityDataViewController(), "updateActivitySummary:animated:"_sel, summary, animated);
}

void FLFitRingsRootViewController::applicationDidBecomeActive(const Id &) {
    platform::health::VKLogLegacy().info("Activity did become active. Starting Queries.");
    send<void>(activityDataViewController(), "startQueries"_sel);
}

// Brings the activity page to the index, or the friend list to its top, whichever page is current.
// Before loadView there is nothing to scroll, so the request is kept for viewDidAppear; a later
// request replaces it, and animated is not kept.
void FLFitRingsRootViewController::scrollToActivityPageIndexAnimated(uint64_t index, bool animated) {
    if (!mainScrollView_) {
        deferScrollViewPageScroll_ = true;
        deferredPageScroll_ = make<FLFitRingsPageScrollActionTuple>(FLFitRingsPageScrollActionTuple::runtimeClass(),
                                                                    "initWithLandingPage:index:"_sel, uint64_t{0}, index);
        return;
    }
    // Cleared before scrolling, so viewDidAppear does not carry out the same request twice.
    deferScrollViewPageScroll_ = false;
    deferredPageScroll_ = nullptr;
    mainScrollView_->setContentOffset(_offsetForPage(lastPage_));
    send<void(uint64_t)>(this, "_setPage:"_sel, lastPage_);
    if (lastPage_ == 0) send<void(uint64_t, bool)>(activityDataViewController(), "scrollToIndex:animated:"_sel, index, animated);
    else if (lastPage_ == 1) send<void(bool)>(friendListViewController(), "scrollToTopAnimated:"_sel, animated);
}

// Jumps without animation whatever the argument. Setting the page first updates the page control,
// title and responder if another page was current.
void FLFitRingsRootViewController::returnToMyActivityDataAnimated(bool) {
    send<void(uint64_t)>(this, "_setPage:"_sel, uint64_t{0});
    if (mainScrollView_) mainScrollView_->setContentOffset(_offsetForPage(0));
}

std::shared_ptr<KUICTiledLayoutView> FLFitRingsRootViewController::scrollView() {
    return activityDataViewController()->layoutView();
}

// True when the activity page is current and its layout is exactly at the top. The field is read,
// so the question builds no controller, and the answer is false before there is one.
bool FLFitRingsRootViewController::showingThreeRings() {
    auto layout = activityDataViewController_ ? activityDataViewController_->layoutView() : nullptr;
    return lastPage_ == 0 && layout && layout->contentOffset().y == 0;
}

// userActivity_ is used on the queue alone, so the read goes through it and waits for work queued
// earlier. Before the first appearance there is no queue and the result is null. Calling this from
// the queue itself would deadlock.
std::shared_ptr<QFUserActivity> FLFitRingsRootViewController::userActivity() const {
    std::shared_ptr<QFUserActivity> current;
    if (userActivityQueue_) userActivityQueue_->sync([&] { current = userActivity_; });
    return current;
}

void FLFitRingsRootViewController::viewDidAppear(bool animated) {
    if (!userActivityQueue_) userActivityQueue_ = platform::dispatch::Queue::createSerial("activity_app_user_activity_queue");
    std::weak_ptr<FLFitRingsRootViewController> weak = selfOf(this);
    // Each appearance ends the previous activity before a new one becomes current. The weak
    // pointer keeps queued work from extending the controller's life while it waits.
    userActivityQueue_->async([weak] {
        auto me = weak.lock();
        if (!me) return;
        if (me->userActivity_) me->userActivity_->invalidate();
        me->userActivity_ = make<QFUserActivity>(QFUserActivity::runtimeClass(), "initWithActivityType:"_sel,
                                                 std::string(platform::fitness::VUZOActivityContinuityKey));
        if (me->userActivity_) me->userActivity_->becomeCurrent();
    });
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    send<void(uint64_t)>(this, "_setTitleForPage:"_sel, lastPage_);
    // By now the scroll view exists, so the call scrolls at once and clears the request.
    if (deferScrollViewPageScroll_ && deferredPageScroll_ && deferredPageScroll_->landingPage() == 0)
        send<void(uint64_t, bool)>(this, "scrollToActivityPageIndex:animated:"_sel, deferredPageScroll_->index(), true);
    // A new scroll view stands at x 0, which in right-to-left is the friend list; this moves it to
    // the page held in lastPage_.
    if (mainScrollView_) mainScrollView_->setContentOffset(_offsetForPage(lastPage_));
    send<void(uint64_t)>(this, "_setResponderForPage:"_sel, lastPage_);
}

// ---- the navigation root ----

PLATFORM_RUNTIME_REGISTER(FLFitRingsActualRootViewController) {
    c.method<&FLFitRingsActualRootViewController::initWithHealthStoreModel>("initWithHealthStore:model:");
    c.method<&FLFitRingsActualRootViewController::presentGettingStarted>("presentGettingStarted");
    c.method<&FLFitRingsActualRootViewController::presentActivity>("presentActivity");
    c.method<&FLFitRingsActualRootViewController::showingActivity>("showingActivity");
    c.method<&FLFitRingsActualRootViewController::showingGettingStarted>("showingGettingStarted");
    c.method<&FLFitRingsActualRootViewController::activityViewController>("activityViewController");
    c.method<&FLFitRingsActualRootViewController::updateActivitySummaryAnimated>("updateActivitySummary:animated:");
    c.method<&FLFitRingsActualRootViewController::viewControllerDidFinishGettingStartedFlow>(
        "viewControllerDidFinishGettingStartedFlow:");
    c.method<&FLFitRingsActualRootViewController::viewControllerDidCollectActivitySettings>(
        "viewController:didCollectActivitySettings:");
    c.property<&FLFitRingsActualRootViewController::shouldShowGoalSetup, &FLFitRingsActualRootViewController::setShouldShowGoalSetup>(
        "shouldShowGoalSetup");
    c.property<&FLFitRingsActualRootViewController::setupDelegate, &FLFitRingsActualRootViewController::setSetupDelegate>(
        "setupDelegate");
    c.property<&FLFitRingsActualRootViewController::healthStore>("healthStore");
    c.property<&FLFitRingsActualRootViewController::settingsController>("settingsController");
    c.ivar<&FLFitRingsActualRootViewController::introViewController_>("_introViewController");
    c.ivar<&FLFitRingsActualRootViewController::activityController_>("_activityController");
    c.ivar<&FLFitRingsActualRootViewController::settingsController_>("_settingsController");
    c.ivar<&FLFitRingsActualRootViewController::healthStore_>("_healthStore");
    c.ivar<&FLFitRingsActualRootViewController::model_>("_model");
    c.ivar<&FLFitRingsActualRootViewController::lastActivitySummary_>("_lastActivitySummary");
    c.ivar<&FLFitRingsActualRootViewController::wheelchairCache_>("_wheelchairCharacteristicCache");
    c.ivar<&FLFitRingsActualRootViewController::shouldShowGoalSetup_>("_shouldShowGoalSetup");
    c.ivar<&FLFitRingsActualRootViewController::setupDelegate_>("_setupDelegate", "FLActivityGettingStartedDelegate");
    c.conformsTo("FLActivityGettingStartedDelegate");
    c.conformsTo("FLActivitySetupDelegate");
}

PLATFORM_RUNTIME_PROTOCOL("FLActivityGettingStartedDelegate") { p.instanceMethod("viewControllerDidFinishGettingStartedFlow:"); }
PLATFORM_RUNTIME_PROTOCOL("FLActivitySetupDelegate") { p.instanceMethod("viewController:didCollectActivitySettings:"); }

// Makes the wheelchair cache that both the getting-started flow and the activity screen are given.
// No screen is put in the stack until presentGettingStarted or presentActivity is called.
Id FLFitRingsActualRootViewController::initWithHealthStoreModel(const std::shared_ptr<VKHealthStore> &store,
                                                                 const std::shared_ptr<VUZOModel> &model) {
    Id self = sendSuper<Id()>(KUICNavigationController::runtimeClass(), this, "init"_sel);
    healthStore_ = store;
    model_ = model;
    wheelchairCache_ = make<VKWheelchairUseCharacteristicCache>(VKWheelchairUseCharacteristicCache::runtimeClass(),
                                                                "initWithHealthStore:"_sel, store);
    return self;
}

std::shared_ptr<VKHealthStore> FLFitRingsActualRootViewController::healthStore() {
    if (!healthStore_) healthStore_ = make<VKHealthStore>(VKHealthStore::runtimeClass(), "init"_sel);
    return healthStore_;
}

Id FLFitRingsActualRootViewController::introController() {
    if (!introViewController_) {
        // The getting-started flow is found by name, as it lives apart.
        introViewController_ = make<QFObject>(platform::runtime::classFromString("FLGSIntroViewController"),
                                              "initWithHealthStore:wheelchairCharacteristicCache:"_sel, healthStore(),
                                              wheelchairCache_);
        // Being the delegate is what brings the end of the flow back to
        // viewControllerDidFinishGettingStartedFlow.
        send<void(Id)>(introViewController_, "setDelegate:"_sel, shared_from_this());
        send<void(bool)>(introViewController_, "setStatusBarNavUIDisabled:"_sel, true);
    }
    return introViewController_;
}

// Made on demand; presentGettingStarted drops it, and the next call then builds a fresh one.
std::shared_ptr<FLFitRingsRootViewController> FLFitRingsActualRootViewController::activityViewController() {
    if (!activityController_) {
        activityController_ = make<FLFitRingsRootViewController>(FLFitRingsRootViewController::runtimeClass(),
                                                                 "initWithModel:wheelchairCharacteristicCache:"_sel, model_,
                                                                 wheelchairCache_);
        if (activityController_) activityController_->setStatusBarNavUIDisabled(true);
    }
    return activityController_;
}

std::shared_ptr<FIActivitySettingsController> FLFitRingsActualRootViewController::settingsController() {
    if (!settingsController_)
        settingsController_ = make<FIActivitySettingsController>(FIActivitySettingsController::runtimeClass(),
                                                                 "initWithHealthStore:"_sel, healthStore());
    // Runs on every call, also for an existing controller, so the characteristics are populated
    // again each time the settings are handed out.
    if (settingsController_) settingsController_->populateExistingCharacteristics();
    return settingsController_;
}

// Does nothing if the flow is anywhere in the stack, so a metrics screen pushed on top of it is
// not thrown away. Otherwise the stack is replaced first and the activity controller released
// after it has left.
void FLFitRingsActualRootViewController::presentGettingStarted() {
    Id intro = introViewController_;
    for (auto &c : stack())
        if (intro && Id(c) == intro) return;
    auto controller = platform::runtime::cast<UIViewController>(introController());
    if (controller) setViewControllersAnimated(arrayOf({controller}), false);
    activityController_ = nullptr;
}

// Dismisses a presented screen, puts the activity screen alone in the stack and replays the last
// summary, because a controller made just now has not received it. The intro is released last,
// once it is out of the stack; a later presentGettingStarted makes a new one.
void FLFitRingsActualRootViewController::presentActivity() {
    if (presentedViewController()) dismissViewControllerAnimatedCompletion(false, nullptr);
    setViewControllersAnimated(arrayOf({activityViewController()}), false);
    send<void(Id, bool)>(activityViewController(), "updateActivitySummary:animated:"_sel, lastActivitySummary_, true);
    introViewController_ = nullptr;
}

// Looks at the bottom of the stack, so it stays true with other screens pushed on top.
bool FLFitRingsActualRootViewController::showingActivity() const {
    return activityController_ && !stack().empty() && stack().front() == activityController_;
}

bool FLFitRingsActualRootViewController::showingGettingStarted() const {
    return introViewController_ && !stack().empty() && Id(stack().front()) == introViewController_;
}

// Stored for controllers made later, which presentActivity brings up to date from it. The activity
// controller is created here if there is none, even while getting started is showing.
void FLFitRingsActualRootViewController::updateActivitySummaryAnimated(const Id &summary, bool animated) {
    lastActivitySummary_ = summary;
    send<void(Id, bool)>(activityViewController(), "updateActivitySummary:animated:"_sel, summary, animated);
}

// With goal setup wanted, a metrics screen follows, and its delegate call leads on to
// viewControllerDidCollectActivitySettings; without it, the activity screen comes up right away.
void FLFitRingsActualRootViewController::viewControllerDidFinishGettingStartedFlow(const Id &) {
    platform::fitness::VUZOSetHasPresentedRingExplanation();
    if (shouldShowGoalSetup_) {
        auto metrics = make<UIViewController>(platform::runtime::classFromString("FLGSMetricsTableViewController"),
                                              "initWithSettingsController:"_sel, settingsController());
        send<void(Id)>(metrics, "setDelegate:"_sel, shared_from_this());
        if (metrics) pushViewControllerAnimated(metrics, true);
    } else {
        send<void>(this, "presentActivity"_sel);
    }
}

// Saves the settings first and goes on to the activity levels only if that worked. An object of
// another class is ignored.
void FLFitRingsActualRootViewController::viewControllerDidCollectActivitySettings(const Id &, const Id &settingsId) {
    auto settings = platform::runtime::cast<FIActivitySettingsController>(settingsId);
    if (!settings) return;
    platform::Error error;
    if (!settings->commmitWithError(&error)) {
        // Settings that were not kept must not set up a goal: the user stays
        // on the metrics to correct them.
        activityLog().error("[FitRings] Could not save the personal settings: %@", error);
        auto alert = KUICAlertController::alertControllerWithTitleMessage(FLLocalizedString("SETTINGS_NOT_SAVED_TITLE"),
                                                                          error.localizedDescription());
        alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(FLLocalizedString("OK"), 0, nullptr));
        // The alert goes on the top screen of the stack, or on this controller if there is none.
        auto top = platform::runtime::cast<UIViewController>(topViewController());
        (top ? top : std::static_pointer_cast<UIViewController>(shared_from_this()))
            ->presentViewControllerAnimatedCompletion(alert, true, nullptr);
        return;
    }
    // The BMR is computed from the settings just saved and turned into activity levels, which are
    // handed to the next screen before it is pushed.
    double bmr = platform::fitness::VUZOCalculateBMR(settings->biologicalSex(), settings->weight(), settings->leanBodyMass(),
                                                     settings->height(), settings->dateOfBirth(), settings->wheelchairUse());
    Id levels = platform::fitness::VUZOActivityLevelsForBMR(bmr, VUZOSharedApplication::sharedApplication()->formattingManager());
    auto chooser = make<UIViewController>(platform::runtime::classFromString("KWGActivityLevelViewController"), "init"_sel);
    send<void(Id)>(chooser, "setActivityLevels:"_sel, levels);
    if (chooser) pushViewControllerAnimated(chooser, true);
}

}  // namespace apps
