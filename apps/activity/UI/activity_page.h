#pragma once
// Page 0 of the paged screen: one tiled layout of the rings, a detail tile
// per ring, the hourly charts, steps (or pushes), distance, flights and one
// tile per workout of the day, fed from each summary the app delegate
// passes down and from the activity cache query, with page-view counters
// and the action menu.
//
// Tile index: 0 for the tile of section 0, row + 1 for row `row` of
// section 1; scrolling, reloading and the counters go by it.

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/UI/hourly_charts.h"

namespace apps {

inline constexpr uint64_t kFLNoReportedPage = 2147483647;

class FLActivityTiledViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLActivityTiledViewController, UIViewController)
    ~FLActivityTiledViewController() override;
    Id initWithModelWorkoutDataProviderWheelchairCharacteristicCache(const std::shared_ptr<VUZOModel> &model,
                                                                     const std::shared_ptr<VUZOWorkoutDataProvider> &provider,
                                                                     const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache);
    void loadView();
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);
    void updateActivitySummaryAnimated(const Id &summary, bool animated);
    void startQueries();
    void _stopQueries();
    std::string statusBarTitle() const;
    std::shared_ptr<KUICTiledLayoutView> layoutView() const { return layoutView_; }
    void scrollToIndexAnimated(uint64_t index, bool animated);

    // The tiled layout's data source and delegate.
    int64_t numberOfSectionsInTiledLayoutView(const Id &) const { return 2; }
    int64_t tiledLayoutViewNumberOfTilesInSection(const Id &layout, int64_t section) const;
    std::string tiledLayoutViewTitleForSection(const Id &, int64_t) const { return ""; }
    UIEdgeInsets tiledLayoutViewInsetsForSection(const Id &, int64_t) const { return UIEdgeInsetsZero; }
    UIEdgeInsets tiledLayoutViewInsetsForTilesInSection(const Id &layout, int64_t section) const;
    CGSize tiledLayoutViewSizeForTilesInSection(const Id &layout, int64_t section) const;
    Id tiledLayoutViewTileAtIndexPath(const Id &layout, const Id &indexPath);
    void tiledLayoutViewTappedCellAtIndexPath(const Id &, const Id &) {}
    void scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint velocity,
                                                                  CGPointPointer target);

    // The wheelchair cache's observer, and the page's own notifications.
    void wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &cache, bool wheelchair);
    void _unitPreferencesDidChange();
    void _applicationWillEnterForeground(const Id &notification);
    void _updateWheelchairStatus();
    void _setIsWheelchairUser(bool wheelchair);
    void _reloadDataForTile(uint64_t index);
    void _updateWorkouts();
    void _updateGraphData();
    void _reportPageViewForPage(uint64_t page);
    // The counter a tile index is counted under; empty for none.
    static std::string pageViewKeyForTileIndex(uint64_t index);

    bool canProvideActionController() const;
    Id actionController();
    void _viewWeeklySummary();
    void _changeGoal();

    std::shared_ptr<FLDetailChartView> moveChartView() const { return moveChartView_; }
    void setMoveChartView(const std::shared_ptr<FLDetailChartView> &v) { moveChartView_ = v; }
    std::shared_ptr<FLDetailChartView> exerciseChartView() const { return exerciseChartView_; }
    void setExerciseChartView(const std::shared_ptr<FLDetailChartView> &v) { exerciseChartView_ = v; }
    std::shared_ptr<FLDetailActiveHoursChartView> standChartView() const { return standChartView_; }
    void setStandChartView(const std::shared_ptr<FLDetailActiveHoursChartView> &v) { standChartView_ = v; }

    // For tests: what the page holds.
    Id lastActivitySummary() const { return lastSummary_; }
    bool isWheelchairUser() const { return wheelchair_; }
    size_t workoutCount() const { return workouts_.size(); }
    CGSize tileSize() const { return tileSize_; }
    double currentEnergyInUserUnit() const { return currentEnergy_; }
    double goalEnergyInUserUnit() const { return goalEnergy_; }
    Id latestWeeklySummaryInfo() const { return weeklyInfo_; }
    uint64_t lastReportedPage() const { return lastReportedPage_; }
    Id moveStatistics() const { return moveStatistics_; }
    Id activityCacheQueryToken() const { return cacheToken_; }

  private:
    void recomputeMove();
    bool floorCounting() const;
    std::shared_ptr<VUZOModel> model_;
    std::shared_ptr<VUZOWorkoutDataProvider> provider_;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> cache_;
    Id lastSummary_, summaryDateComponents_;
    std::vector<Id> workouts_;
    double lastEnergyPercentage_ = -1, lastBriskPercentage_ = -1, lastHoursPercentage_ = -1;
    double currentEnergy_ = 0, goalEnergy_ = 0, currentMinutes_ = 0, goalMinutes_ = 0, activeHours_ = 0, goalHours_ = 0;
    Id moveStatistics_, exerciseStatistics_, standStatistics_;
    Id cacheToken_;
    Id weeklyInfo_;
    bool wheelchair_ = false;
    CGSize tileSize_;
    std::shared_ptr<VKUnit> countUnit_ = VKUnit::countUnit();
    uint64_t lastReportedPage_ = kFLNoReportedPage;
    bool updateValuesAnimated_ = true;
    std::shared_ptr<KUICTiledLayoutView> layoutView_;
    std::shared_ptr<FLDetailChartView> moveChartView_, exerciseChartView_;
    std::shared_ptr<FLDetailActiveHoursChartView> standChartView_;
    std::vector<Id> observerTokens_;
};

}  // namespace apps
