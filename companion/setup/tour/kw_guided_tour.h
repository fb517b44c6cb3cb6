#pragma once
// The guided tour: a curved list of the header with the sync progress and
// the three exercise rows. A row's tap presents its exercise with a Done
// button over it; an exercise reaching its last page ticks its row. Full
// progress completes the header and, over an open exercise, asks whether
// to start using the device; Start ends the tour. A list left in the
// background for 30 s goes back to its top.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion/setup/tour/kw_exercise_pages.h"
#include "companion/setup/tour/kw_guided_tour_cells.h"
#include "platform/notify/center.h"
#include "platform/ui/curved_collection.h"
#include "platform/ui/ui.h"

namespace companion {

inline constexpr const char *KWGuidedTourCurvedListViewControllerCellID = "KWGuidedTourCurvedListViewControllerCellID";
inline constexpr const char *KWGuidedTourCurvedListViewControllerHeaderCellID =
    "KWGuidedTourCurvedListViewControllerHeaderCellID";
inline constexpr const char *GTKUICCurvedCollectionViewWillBeginDragging = "GTKUICCurvedCollectionViewWillBeginDragging";
inline constexpr const char *GTKUICCurvedCollectionViewDidEndDragging = "GTKUICCurvedCollectionViewDidEndDragging";
// The list's resting offset, under the status bar.
inline constexpr platform::ui::CGPoint kGuidedTourTopOffset{0, -50};
inline constexpr double kGuidedTourWristRestSeconds = 30;

class KWGuidedTourCurvedListViewController : public platform::ui::UIViewController, public KWExerciseDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourCurvedListViewController, platform::ui::UIViewController)
    Id init();
    ~KWGuidedTourCurvedListViewController() override;

    // The tour (guidedTourDidRequestDismissal, navigationController).
    Id guidedTourDelegate() const { return guidedTourDelegate_.lock(); }
    void setGuidedTourDelegate(const Id &d);
    std::shared_ptr<platform::ui::KUICCurvedCollectionView> collectionView() const { return collectionView_; }
    std::shared_ptr<platform::ui::KUICCurvedFlowLayout> flowLayout() const { return flowLayout_; }
    std::shared_ptr<KWGuidedTourCollectionViewHeaderCell> headerCell() const { return headerCell_.lock(); }
    bool isCrownOnLeft() const { return isCrownOnLeft_; }
    float progress() const { return progress_; }
    std::shared_ptr<platform::ui::UIButton> doneButton() const { return doneButton_; }
    Id syncCompleteController() const { return syncCompleteController_; }
    std::shared_ptr<platform::ui::QFTimer> wristRestTimer() const { return wristRestTimer_; }
    std::shared_ptr<KWPagedExerciseViewController> cachedExercise(const std::string &className) const;

    void setProgress(float progress);
    void shouldDismissExerciseFlow(const Id &sender) override;
    void didCompleteExercise(const std::shared_ptr<KWPagedExerciseViewController> &exercise) override;
    void showSyncCompleteAlert();
    void actionSheetControllerDidDismissWithActionAtIndexPath(const Id &sheet, const Id &indexPath);

    void loadView();
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewDidLayoutSubviews();

    // The collection view's data source and delegate, the layout's delegate.
    int64_t numberOfSectionsInCollectionView(const Id &) const { return 2; }
    int64_t collectionViewNumberOfItemsInSection(const Id &, int64_t section) const;
    Id collectionViewCellForItemAtIndexPath(const Id &view, const Id &indexPath);
    platform::ui::CGSize collectionViewLayoutSizeForItemAtIndexPath(const Id &, const Id &, const Id &indexPath) const;
    bool collectionViewShouldHighlightItemAtIndexPath(const Id &, const Id &indexPath) const;
    void collectionViewDidSelectItemAtIndexPath(const Id &view, const Id &indexPath);
    int64_t curvedFlowLayoutPreferredCellCountForSection(const Id &, int64_t) const { return 1; }
    int64_t curvedFlowLayoutSnappingBehaviorForSection(const Id &, int64_t section) const { return section == 1 ? 1 : 0; }
    void scrollViewWillBeginDragging(const Id &);
    void scrollViewDidEndDraggingWillDecelerate(const Id &, bool);

    void _resetCollectionViewOffset(const Id &timer);
    void _didEnterBackground();
    void _willEnterForeground();

  private:
    std::shared_ptr<platform::ui::UINavigationController> tour() const;
    std::shared_ptr<KWPagedExerciseViewController> makeExercise(const std::string &className);
    void addDoneButton();

    std::weak_ptr<platform::runtime::QFObject> guidedTourDelegate_;
    std::shared_ptr<platform::ui::KUICCurvedCollectionView> collectionView_;
    std::shared_ptr<platform::ui::KUICCurvedFlowLayout> flowLayout_;
    std::map<std::string, std::shared_ptr<KWPagedExerciseViewController>> exercisePageControllersMapping_;
    std::weak_ptr<KWGuidedTourCollectionViewHeaderCell> headerCell_;
    bool isCrownOnLeft_ = false;
    float progress_ = 0;
    std::shared_ptr<platform::ui::UIButton> doneButton_;
    Id syncCompleteController_;
    std::shared_ptr<platform::ui::QFTimer> wristRestTimer_;
    std::vector<platform::notify::Center::Token> tokens_;
};

// The tour's navigation stack, the list at its root. The finished screen
// is its tourDelegate (didCompleteTour) and sends it the sync progress.
class KWGuidedTourViewController : public platform::ui::UINavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourViewController, platform::ui::UINavigationController)
    Id init();
    Id tourDelegate() const { return tourDelegate_.lock(); }
    void setTourDelegate(const Id &d) { tourDelegate_ = d; }
    std::shared_ptr<KWGuidedTourCurvedListViewController> exerciseCollectionView() const { return list_; }
    Id navigationController() const { return std::const_pointer_cast<platform::runtime::QFObject>(shared_from_this()); }
    bool _usesTransitionController() const { return false; }
    void viewDidLoad();
    void setProgress(float progress);
    void guidedTourDidRequestDismissal();

  private:
    std::weak_ptr<platform::runtime::QFObject> tourDelegate_;
    std::shared_ptr<KWGuidedTourCurvedListViewController> list_;
    bool initializing_ = false;
};

// Makes the tour's classes known by name, so the finished screen finds it.
void KWRegisterGuidedTourClasses();

}  // namespace companion
