/*
 * Declares the friend tile and the page controller that feeds it. The controller owns the state:
 * the display context, the rows drawn from it and the flags that choose what shows. The tile keeps
 * just what it needs to draw one friend, and the page refills it whenever it is dequeued. Methods
 * named after the tiled layout are called by selector and answer from the same state, so they have
 * to agree with one another.
 */
#pragma once
// Page 1 of the paged screen: the friends who share their activity, one
// tile each with rings and two value lines under the chosen sort, a sort
// header, and a tile that messages them all. Until the sharing account is
// active and a friend is set up (or demo data shows) the page shows one
// message tile instead. The sort picked survives restarts.

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

// Read when a page is created and written when the user picks a sort.
inline constexpr const char *kFLFriendListDisplayModeKey = "FLFriendListDisplayMode";

class FLFriendListTileView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendListTileView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void _setupCell();
    int32_t displayMode() const { return displayMode_; }
    // Takes effect at the next setFriend:snapshot:.
    void setDisplayMode(int32_t mode) { displayMode_ = mode; }
    void setFriendSnapshot(const std::shared_ptr<ASFriend> &f, const std::shared_ptr<ASFriendActivitySnapshot> &snapshot);
    void layoutSubviews();
    std::shared_ptr<UILabel> line1Label() const { return line1_; }
    std::shared_ptr<UILabel> line2Label() const { return line2_; }
    std::shared_ptr<UILabel> line3Label() const { return line3_; }
    std::shared_ptr<platform::healthui::VKActivityRingView> ringView() const { return ringView_; }

  private:
    std::shared_ptr<ASFriend> friend_;
    std::shared_ptr<platform::healthui::VKActivityRingView> ringView_;
    int32_t displayMode_ = 0;
    std::shared_ptr<UILabel> line1_, line2_, line3_;
};

class FLFriendListViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendListViewController, UIViewController)
    ~FLFriendListViewController() override;
    Id initWithFriendListManagerHealthStore(const std::shared_ptr<ASFriendListSectionManager> &manager,
                                            const std::shared_ptr<VKHealthStore> &store);
    std::string statusBarTitle() const;
    // Null once the delegate is gone, which the page treats as not visible.
    Id visibilityDelegate() const { return visibilityDelegate_.lock(); }
    void setVisibilityDelegate(const Id &d) { visibilityDelegate_ = d; }
    std::shared_ptr<KUICTiledLayoutView> layoutView();
    void loadView();
    void scrollToTopAnimated(bool animated);
    // Sorting is offered just when there is a list to sort.
    bool canProvideActionController() const { return !_shouldShowSetupMessage(); }
    Id actionController();

    // The three sections are the sort header, the friends and the message-all tile, in that order;
    // the count, size, inset and tile methods rely on these numbers.
    int64_t numberOfSectionsInTiledLayoutView(const Id &) const { return _shouldShowSetupMessage() ? 1 : 3; }
    int64_t tiledLayoutViewNumberOfTilesInSection(const Id &layout, int64_t section) const;
    std::string tiledLayoutViewTitleForSection(const Id &, int64_t) const { return ""; }
    UIEdgeInsets tiledLayoutViewInsetsForSection(const Id &, int64_t) const { return UIEdgeInsetsZero; }
    UIEdgeInsets tiledLayoutViewInsetsForTilesInSection(const Id &layout, int64_t section) const;
    CGSize tiledLayoutViewSizeForTilesInSection(const Id &layout, int64_t section) const;
    Id tiledLayoutViewTileAtIndexPath(const Id &layout, const Id &indexPath);
    void tiledLayoutViewTappedCellAtIndexPath(const Id &layout, const Id &indexPath);
    void scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint velocity, CGPointPointer target);

    void sortPickerControllerDidSelectDisplayMode(const Id &picker, int64_t mode);

    void _updateSectionsForCurrentDisplayContext();
    std::vector<std::shared_ptr<ASFriendListRow>> _flattenedRows() const;
    bool _shouldShowSetupMessage() const;
    std::string _setupMessage() const;
    void _showSortPicker();
    void _getAndHandleLocalSkykitAccountStatus();
    void _checkForFakeData();
    void _friendsListChangedNotification(const Id &notification);

    // For tests: what the page holds.
    bool hasFriends() const { return hasFriends_; }
    bool isSkykitAccountActive() const { return accountActive_; }
    bool isDemoDataEnabled() const { return demo_; }
    std::shared_ptr<ASFriendListDisplayContext> displayContext() const { return context_; }
    CGSize tileSize() const { return tileSize_; }

  private:
    std::shared_ptr<ASFriendListSectionManager> manager_;
    std::shared_ptr<VKHealthStore> store_;
    std::shared_ptr<ASClient> client_;
    // Shared with the sort picker, not copied for it.
    std::shared_ptr<ASFriendListDisplayContext> context_;
    std::vector<std::shared_ptr<ASFriendListSection>> sections_;
    // Derived from sections_ and rebuilt with it; section 1's tile numbers are indexes into this.
    std::vector<std::shared_ptr<ASFriendListRow>> rows_;
    // Change these on the main queue and reload the layout afterwards, or it keeps tiles and
    // counts from the earlier state.
    bool hasFriends_ = false, accountActive_ = false, demo_ = false;
    // Negative until registered, so the destructor can tell whether there is anything to cancel.
    int accountToken_ = -1;
    // Zero until loadView has measured the page.
    CGSize tileSize_{};
    // Weak, so the page doesn't keep its delegate alive.
    std::weak_ptr<QFObject> visibilityDelegate_;
    // Null until the view loads; layoutView() forces that, direct use doesn't.
    std::shared_ptr<KUICTiledLayoutView> layoutView_;
    Id listToken_;
};

}  // namespace apps
