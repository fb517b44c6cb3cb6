#pragma once
// One friend's day: the three rings as large as the page, a tile per ring,
// steps (or pushes), distance (not for a wheelchair user), one tile per
// workout of that day, and the sharing tile with its message button. The
// page follows friend-list changes (on the same day) and unit changes.

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

// The friends pages' view: a root view the size of the screen and, below
// the status bar, a tiled layout view that the controller feeds and
// follows; gives the layout view's frame.
CGRect FLLoadFriendsTiledPage(UIViewController *controller, std::shared_ptr<KUICTiledLayoutView> &layoutView);

class FLFriendDetailViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendDetailViewController, UIViewController)
    ~FLFriendDetailViewController() override;
    Id initWithFriendListManagerFriendSnapshotIsDemoModeEnabled(const std::shared_ptr<ASFriendListSectionManager> &manager,
                                                                const std::shared_ptr<ASFriend> &f,
                                                                const std::shared_ptr<ASFriendActivitySnapshot> &snapshot,
                                                                bool demo);
    std::string statusBarTitle() const;
    std::shared_ptr<KUICTiledLayoutView> layoutView() const { return layoutView_; }
    void loadView();
    void viewDidAppear(bool animated);

    int64_t numberOfSectionsInTiledLayoutView(const Id &) const { return 3; }
    int64_t tiledLayoutViewNumberOfTilesInSection(const Id &layout, int64_t section) const;
    std::string tiledLayoutViewTitleForSection(const Id &, int64_t) const { return ""; }
    UIEdgeInsets tiledLayoutViewInsetsForSection(const Id &, int64_t) const { return UIEdgeInsetsZero; }
    UIEdgeInsets tiledLayoutViewInsetsForTilesInSection(const Id &layout, int64_t section) const;
    CGSize tiledLayoutViewSizeForTilesInSection(const Id &layout, int64_t section) const;
    Id tiledLayoutViewTileAtIndexPath(const Id &layout, const Id &indexPath);
    void tiledLayoutViewTappedCellAtIndexPath(const Id &, const Id &) {}
    void scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint velocity, CGPointPointer target);

    void _friendDataUpdated(const Id &notification);
    void _unitPreferencesDidChange();

    // For tests: what the page holds.
    std::shared_ptr<ASFriend> friendShown() const { return friend_; }
    std::shared_ptr<ASFriendActivitySnapshot> activitySnapshot() const { return snapshot_; }
    bool isWheelchairUser() const { return wheelchair_; }
    CGSize tileSize() const { return tileSize_; }

  private:
    void readDay();
    std::shared_ptr<ASFriendListSectionManager> manager_;
    std::shared_ptr<ASFriend> friend_;
    std::shared_ptr<ASFriendActivitySnapshot> snapshot_;
    std::vector<std::shared_ptr<ASFriendWorkout>> workouts_;
    std::string uuid_;
    // The day the page shows, kept while the friend is gone.
    int64_t day_ = 0;
    bool wheelchair_ = false, demo_ = false;
    CGSize tileSize_{};
    std::shared_ptr<KUICTiledLayoutView> layoutView_;
    std::vector<Id> observerTokens_;
};

}  // namespace apps
