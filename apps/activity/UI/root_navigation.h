/*
 * Declares the outer navigation controller, the paged controller it can hold, and a small value
 * object for a scroll that has to wait. The outer controller holds the health store, the settings
 * controller and the model; the paged one is initialised from a model and a wheelchair
 * characteristic cache, types the outer one also stores. Activity summaries enter through a method
 * of the same signature on both controllers. Inside the paged controller, lastPage_ is the record
 * of the current page, and the friend list's visibility is answered from it.
 */
#pragma once
// The window's root, a navigation stack that holds either the
// getting-started flow or the paged activity screen; and that paged
// screen: page 0 the activity page, page 1 the friends page, with a page
// indicator, the current page's title and first responder, and the app's
// current user activity.

#include <memory>
#include <string>

#include "apps/activity/UI/activity_page.h"
#include "apps/activity/UI/friend_list.h"

namespace apps {

// A page scroll asked for before the paging view existed.
class FLFitRingsPageScrollActionTuple : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitRingsPageScrollActionTuple, QFObject)
    Id initWithLandingPageIndex(uint64_t landingPage, uint64_t index);
    uint64_t landingPage() const { return landingPage_; }
    void setLandingPage(uint64_t p) { landingPage_ = p; }
    uint64_t index() const { return index_; }
    void setIndex(uint64_t i) { index_ = i; }

  private:
    // Both numbers start at 0, and 0 is also a real page, so a zero-filled tuple cannot mean "no
    // request". An empty deferredPageScroll_ pointer in the paged controller can.
    uint64_t landingPage_ = 0, index_ = 0;
};

class FLFitRingsRootViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitRingsRootViewController, UIViewController)
    ~FLFitRingsRootViewController() override;
    Id initWithModelWheelchairCharacteristicCache(const std::shared_ptr<VUZOModel> &model,
                                                  const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache);
    void loadView();
    void viewDidAppear(bool animated);
    bool prefersStatusBarHidden() const { return false; }
    void updateActivitySummaryAnimated(const Id &summary, bool animated);
    void applicationDidBecomeActive(const Id &notification);
    void scrollToActivityPageIndexAnimated(uint64_t index, bool animated);
    void returnToMyActivityDataAnimated(bool animated);
    std::shared_ptr<KUICTiledLayoutView> scrollView();
    // Compares the recorded page, not the live scroll offset: with lastPage_ at 1 this is true
    // even while a drag is moving the content. Code that changes pages must therefore keep
    // lastPage_ current.
    bool isFriendListCurrentlyVisible() const { return lastPage_ == 1; }
    bool showingThreeRings();
    void scrollViewDidEndDecelerating(const Id &scrollView);
    // UIKit sends this after an animated scroll started by code, whereas a scroll made by the
    // user's finger ends in one of the two neighbouring callbacks.
    void scrollViewDidEndScrollingAnimation(const Id &scrollView);
    // With decelerate true the content is still gliding and scrollViewDidEndDecelerating follows;
    // with false no such call comes, so this is the last word on the drag.
    void scrollViewDidEndDraggingWillDecelerate(const Id &scrollView, bool decelerate);

    Id _viewControllerForPage(uint64_t page);
    // This conversion and its counterpart below are const, so asking where a page lies, or which
    // page an offset falls on, leaves lastPage_ as it was.
    CGPoint _offsetForPage(uint64_t page) const;
    uint64_t _pageForOffset(CGPoint offset) const;
    void _setPage(uint64_t page);
    void _setTitleForPage(uint64_t page);
    void _setResponderForPage(uint64_t page);
    void _mainScrollViewDidEndScrolling(const Id &scrollView);

    std::shared_ptr<FLActivityTiledViewController> activityDataViewController();
    std::shared_ptr<FLFriendListViewController> friendListViewController();
    std::shared_ptr<UIScrollView> mainScrollView() const { return mainScrollView_; }
    std::shared_ptr<KUICPageIndicatorView> pageControl() const { return pageControl_; }
    uint64_t lastPage() const { return lastPage_; }
    // Empty while no scroll is stored, so test the result before reading a page from it.
    Id deferredPageScroll() const { return deferredPageScroll_; }
    std::shared_ptr<QFUserActivity> userActivity() const;
    // Hands out the queue that guards userActivity_, so that work touching the activity can be put
    // in order with this controller's own.
    std::shared_ptr<platform::dispatch::Queue> userActivityQueue() const { return userActivityQueue_; }

  private:
    std::shared_ptr<VUZOModel> model_;
    std::shared_ptr<ASFriendListSectionManager> friendListManager_;
    std::shared_ptr<FLActivityTiledViewController> activityDataViewController_;
    std::shared_ptr<FLFriendListViewController> friendListViewController_;
    std::shared_ptr<VUZOWorkoutDataProvider> workoutDataProvider_;
    std::shared_ptr<QFUserActivity> userActivity_;  // on the user-activity queue
    std::shared_ptr<UIScrollView> mainScrollView_;
    std::shared_ptr<KUICPageIndicatorView> pageControl_;
    uint64_t lastPage_ = 0;
    std::shared_ptr<platform::dispatch::Queue> userActivityQueue_;
    bool deferScrollViewPageScroll_ = false, isRTL_ = false;
    std::shared_ptr<FLFitRingsPageScrollActionTuple> deferredPageScroll_;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> wheelchairCharacteristicCache_;
    Id becomeActiveToken_;
};

class FLFitRingsActualRootViewController : public KUICNavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitRingsActualRootViewController, KUICNavigationController)
    Id initWithHealthStoreModel(const std::shared_ptr<VKHealthStore> &store, const std::shared_ptr<VUZOModel> &model);
    void presentGettingStarted();
    void presentActivity();
    bool showingActivity() const;
    bool showingGettingStarted() const;
    std::shared_ptr<FLFitRingsRootViewController> activityViewController();
    void updateActivitySummaryAnimated(const Id &summary, bool animated);
    void viewControllerDidFinishGettingStartedFlow(const Id &sender);
    void viewControllerDidCollectActivitySettings(const Id &sender, const Id &settings);
    bool shouldShowGoalSetup() const { return shouldShowGoalSetup_; }
    // Just stores the flag; setting it presents nothing by itself, so set it before the step that
    // is meant to read it.
    void setShouldShowGoalSetup(bool s) { shouldShowGoalSetup_ = s; }
    // The delegate is held weakly, so this returns null once its owner has let it go, or if none
    // was set. The returned pointer keeps it alive while the caller uses it.
    Id setupDelegate() const { return setupDelegate_.lock(); }
    void setSetupDelegate(const Id &d) { setupDelegate_ = d; }
    std::shared_ptr<VKHealthStore> healthStore();
    std::shared_ptr<FIActivitySettingsController> settingsController();

    // A plain read of the stored controller, empty until one has been assigned. Being const, it
    // cannot fill the field, unlike introController().
    Id introViewController() const { return introViewController_; }
    std::shared_ptr<VKWheelchairUseCharacteristicCache> wheelchairCharacteristicCache() const { return wheelchairCache_; }

  private:
    Id introController();
    Id introViewController_;
    std::shared_ptr<FLFitRingsRootViewController> activityController_;
    std::shared_ptr<FIActivitySettingsController> settingsController_;
    std::shared_ptr<VKHealthStore> healthStore_;
    std::shared_ptr<VUZOModel> model_;
    Id lastActivitySummary_;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> wheelchairCache_;
    bool shouldShowGoalSetup_ = false;
    std::weak_ptr<QFObject> setupDelegate_;
};

}  // namespace apps
