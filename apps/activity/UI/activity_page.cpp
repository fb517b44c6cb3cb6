/*
 * Runs the activity page, a tiled scroll view with a full-size rings tile in section 0 and the
 * details, charts, counts and workouts in section 1. Summaries are cached as plain numbers by
 * updateActivitySummary:animated:, while chart samples and workouts arrive through handlers that
 * move to the main queue before they change the page. The layout view then asks for tiles, which
 * are built from that cached state. One flat index, 0 for the rings and row + 1 for section 1,
 * links building, reloading, scrolling and page reports, so a tile that is added or moved affects
 * them all.
 */
#include "apps/activity/UI/activity_page.h"

#include <cmath>

#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/move_goal_editor.h"
#include "apps/activity/UI/friend_list.h"
#include "apps/activity/UI/weekly_summary.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/ring_views.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &activityLog() { return platform::health::VKLogActivity(); }

std::shared_ptr<QFIndexPath> pathOf(const Id &indexPath) { return platform::runtime::cast<QFIndexPath>(indexPath); }

// Turns the -1 that stands for "no summary yet" into 0. The comparison is also false for NaN, so
// that becomes 0 too.
double positiveOrZero(double fraction) { return fraction > 0 ? fraction : 0; }

}  // namespace

// Binds selector and variable names to the C++ members. The send calls, the notification blocks
// and the menu items below find their methods by these texts, so a name changed here has to change
// there as well, and the compiler will not point it out.
PLATFORM_RUNTIME_REGISTER(FLActivityTiledViewController) {
    c.method<&FLActivityTiledViewController::initWithModelWorkoutDataProviderWheelchairCharacteristicCache>(
        "initWithModel:workoutDataProvider:wheelchairCharacteristicCache:");
    c.method<&FLActivityTiledViewController::loadView>("loadView");
    c.method<&FLActivityTiledViewController::viewWillAppear>("viewWillAppear:");
    c.method<&FLActivityTiledViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&FLActivityTiledViewController::updateActivitySummaryAnimated>("updateActivitySummary:animated:");
    c.method<&FLActivityTiledViewController::startQueries>("startQueries");
    c.method<&FLActivityTiledViewController::_stopQueries>("_stopQueries");
    c.property<&FLActivityTiledViewController::statusBarTitle>("statusBarTitle");
    c.property<&FLActivityTiledViewController::layoutView>("layoutView");
    c.method<&FLActivityTiledViewController::scrollToIndexAnimated>("scrollToIndex:animated:");
    c.method<&FLActivityTiledViewController::numberOfSectionsInTiledLayoutView>("numberOfSectionsInTiledLayoutView:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewNumberOfTilesInSection>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewTitleForSection>("tiledLayoutView:titleForSection:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewInsetsForSection>("tiledLayoutView:insetsForSection:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewInsetsForTilesInSection>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewSizeForTilesInSection>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewTileAtIndexPath>("tiledLayoutView:tileAtIndexPath:");
    c.method<&FLActivityTiledViewController::tiledLayoutViewTappedCellAtIndexPath>("tiledLayoutView:tappedCellAtIndexPath:");
    c.method<&FLActivityTiledViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset>(
        "scrollViewWillEndDragging:withVelocity:targetContentOffset:");
    c.method<&FLActivityTiledViewController::wheelchairUseCharacteristicCacheWheelchairUsageDidChange>(
        "wheelchairUseCharacteristicCache:wheelchairUsageDidChange:");
    c.method<&FLActivityTiledViewController::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.method<&FLActivityTiledViewController::_applicationWillEnterForeground>("_applicationWillEnterForeground:");
    c.method<&FLActivityTiledViewController::_updateWheelchairStatus>("_updateWheelchairStatus");
    c.method<&FLActivityTiledViewController::_setIsWheelchairUser>("_setIsWheelchairUser:");
    c.method<&FLActivityTiledViewController::_reloadDataForTile>("_reloadDataForTile:");
    c.method<&FLActivityTiledViewController::_updateWorkouts>("_updateWorkouts");
    c.method<&FLActivityTiledViewController::_updateGraphData>("_updateGraphData");
    c.method<&FLActivityTiledViewController::_reportPageViewForPage>("_reportPageViewForPage:");
    c.method<&FLActivityTiledViewController::canProvideActionController>("canProvideActionController");
    c.method<&FLActivityTiledViewController::actionController>("actionController");
    c.method<&FLActivityTiledViewController::_viewWeeklySummary>("_viewWeeklySummary");
    c.method<&FLActivityTiledViewController::_changeGoal>("_changeGoal");
    // The three chart views can be set from outside. A view that has been set is used as it is,
    // since the tile code makes one only when the field is null.
    c.property<&FLActivityTiledViewController::moveChartView, &FLActivityTiledViewController::setMoveChartView>("moveChartView");
    c.property<&FLActivityTiledViewController::exerciseChartView, &FLActivityTiledViewController::setExerciseChartView>(
        "exerciseChartView");
    c.property<&FLActivityTiledViewController::standChartView, &FLActivityTiledViewController::setStandChartView>(
        "standChartView");
    c.ivar<&FLActivityTiledViewController::model_>("_model");
    c.ivar<&FLActivityTiledViewController::provider_>("_workoutDataProvider");
    c.ivar<&FLActivityTiledViewController::cache_>("_wheelchairUseCharacteristicCache");
    c.ivar<&FLActivityTiledViewController::lastSummary_>("_lastActivitySummary");
    c.ivar<&FLActivityTiledViewController::summaryDateComponents_>("_summaryDateComponents");
    c.ivar<&FLActivityTiledViewController::lastEnergyPercentage_>("_lastEnergyBurnedPercentage");
    c.ivar<&FLActivityTiledViewController::lastBriskPercentage_>("_lastBriskMinutesPercentage");
    c.ivar<&FLActivityTiledViewController::lastHoursPercentage_>("_lastActiveHoursPercentage");
    c.ivar<&FLActivityTiledViewController::currentEnergy_>("_currentEnergyInUserUnit");
    c.ivar<&FLActivityTiledViewController::goalEnergy_>("_goalEnergyInUserUnit");
    c.ivar<&FLActivityTiledViewController::currentMinutes_>("_currentMinutes");
    c.ivar<&FLActivityTiledViewController::goalMinutes_>("_goalMinutes");
    c.ivar<&FLActivityTiledViewController::activeHours_>("_activeHours");
    c.ivar<&FLActivityTiledViewController::goalHours_>("_goalHours");
    c.ivar<&FLActivityTiledViewController::moveStatistics_>("_moveStatistics");
    c.ivar<&FLActivityTiledViewController::exerciseStatistics_>("_exerciseStatistics");
    c.ivar<&FLActivityTiledViewController::standStatistics_>("_standStatistics");
    c.ivar<&FLActivityTiledViewController::cacheToken_>("_activityCacheQueryToken");
    c.ivar<&FLActivityTiledViewController::weeklyInfo_>("_latestWeeklySummaryInfo");
    c.ivar<&FLActivityTiledViewController::wheelchair_>("_isWheelchairUser");
    c.ivar<&FLActivityTiledViewController::tileSize_>("_tileSize");
    c.ivar<&FLActivityTiledViewController::countUnit_>("_countUnit");
    c.ivar<&FLActivityTiledViewController::lastReportedPage_>("_lastReportedPage");
    c.ivar<&FLActivityTiledViewController::updateValuesAnimated_>("_updateValuesAnimated");
    c.ivar<&FLActivityTiledViewController::layoutView_>("_layoutView");
    // The roles the page takes on below: observer of the model and of the wheelchair cache,
    // delegate of the action controller, and both delegate and data source of the layout view.
    c.conformsTo("VUZOModelObserver");
    c.conformsTo("KUICActionControllerDelegate");
    c.conformsTo("KUICTiledLayoutViewDelegate");
    c.conformsTo("KUICTiledLayoutViewDataSource");
    c.conformsTo("_VKWheelchairUseCharacteristicCacheObserver");
}

Id FLActivityTiledViewController::initWithModelWorkoutDataProviderWheelchairCharacteristicCache(
    const std::shared_ptr<VUZOModel> &model, const std::shared_ptr<VUZOWorkoutDataProvider> &provider,
    const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    updateValuesAnimated_ = true;
    // No page counts as reported yet, so that the first report, even one for page 0, is not taken
    // for a repeat.
    lastReportedPage_ = kFLNoReportedPage;
    countUnit_ = VKUnit::countUnit();
    // The blocks below hold the page weakly. The page owns the provider, so a strong reference in
    // the provider's handler would form a cycle, and the destructor that stops the query and
    // removes the observers would not run.
    std::weak_ptr<FLActivityTiledViewController> weak = selfOf(this);
    provider_ = provider;
    if (provider_)
        provider_->addUpdateHandler([weak] {
            // Checked twice: here to avoid queuing work for a page that is gone, and again on the
            // main queue, because the page may go away between the two.
            if (!weak.lock()) return;
            platform::dispatch::Queue::main()->async([weak] {
                if (auto me = weak.lock()) send<void>(me, "_updateWorkouts"_sel);
            });
        });
    model_ = model;
    if (model_) model_->addObserver(self);
    cache_ = cache;
    if (cache_) cache_->addObserver(self);
    // -1 marks percentages that no summary has filled in yet. The rings tile receives it
    // unchanged, while the details tiles clamp it to 0.
    lastEnergyPercentage_ = lastBriskPercentage_ = lastHoursPercentage_ = -1.0;
    auto center = QFNotificationCenter::defaultCenter();
    // Observers added with a block are removed by the token returned here, so each token is kept
    // for the destructor.
    observerTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
        }));
    observerTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        UIApplicationWillEnterForegroundNotification, nullptr, nullptr, [weak](const std::shared_ptr<QFNotification> &note) {
            if (auto me = weak.lock()) send<void(Id)>(me, "_applicationWillEnterForeground:"_sel, Id(note));
        }));
    return self;
}

// Ends what outlives the page unless told otherwise: the running model query and the two
// notification observers. Weak pointers to the page have already expired here, so blocks still
// waiting on the main queue do nothing.
FLActivityTiledViewController::~FLActivityTiledViewController() {
    _stopQueries();
    for (const Id &token : observerTokens_) QFNotificationCenter::defaultCenter()->removeObserver(token);
}

std::string FLActivityTiledViewController::statusBarTitle() const { return FLLocalizedString("Activity"); }

void FLActivityTiledViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    CGRect screen = UIScreen::mainScreen()->bounds();
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    setView(root);
    CGRect bar, rest;
    // Without an application object there is no status bar to leave room for, and the tiles get
    // the whole screen.
    CGFloat barHeight = KUICApplication::sharedKUICApplication() ? KUICApplication::sharedKUICApplication()->statusBarFrame().size.height
                                                                 : 0;
    // Cuts the status bar's strip off the top of the screen; the rest becomes the frame of the
    // layout view.
    CGRectDivide(screen, &bar, &rest, barHeight, CGRectMinYEdge);
    auto self = selfOf(this);
    layoutView_ = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel, rest);
    layoutView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    layoutView_->setDataSource(self);
    layoutView_->setDelegate(self);
    // Three tiles of section 1 fill one screen. The rounding needs the layout view for its scale,
    // so this comes after its creation. For example, a rest 170 points high gives 56.67, which
    // becomes 56.5 at a scale of 2.
    tileSize_ = CGSizeMake(rest.size.width, UIRoundToViewScale(rest.size.height / 3, layoutView_));
    root->addSubview(layoutView_);
}

void FLActivityTiledViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // Runs on each appearance, but startQueries returns at once while a token is held, so coming
    // back to the page does not start a second query.
    send<void>(this, "startQueries"_sel);
    send<void>(this, "_updateWheelchairStatus"_sel);
}

void FLActivityTiledViewController::viewDidDisappear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
    // Forgets the last reported page, so the same page counts again after the user has left and
    // returned. The statistics query is not stopped here and goes on while the page is hidden.
    lastReportedPage_ = kFLNoReportedPage;
}

// Wheelchair use may have changed while the app was in the background, so it is read again on
// return.
void FLActivityTiledViewController::_applicationWillEnterForeground(const Id &) { send<void>(this, "_updateWheelchairStatus"_sel); }

void FLActivityTiledViewController::_updateWheelchairStatus() {
    // Without a cache the last known value stays.
    if (cache_) send<void(bool)>(this, "_setIsWheelchairUser:"_sel, cache_->isWheelchairUser());
}

void FLActivityTiledViewController::_setIsWheelchairUser(bool wheelchair) {
    // An unchanged value stops here. This method is reached on each appearance, on each return to
    // the foreground and from the cache's observer call, and a full reload each time would be
    // wasted.
    if (wheelchair == wheelchair_) return;
    wheelchair_ = wheelchair;
    // The tile count and the tiles of section 1 change.
    if (layoutView_) layoutView_->reloadData();
}

void FLActivityTiledViewController::wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &, bool wheelchair) {
    // The cache tells on its own queue; the tiles change on the main thread.
    std::weak_ptr<FLActivityTiledViewController> weak = selfOf(this);
    platform::dispatch::Queue::main()->async([weak, wheelchair] {
        if (auto me = weak.lock()) send<void(bool)>(me, "_setIsWheelchairUser:"_sel, wheelchair);
    });
}

// Works out the move numbers again from the stored summary. It is separate from the rest of the
// update because a change of the energy unit needs it without a new summary; minutes and hours do
// not depend on that unit.
void FLActivityTiledViewController::recomputeMove() {
    auto summary = platform::runtime::cast<VKActivitySummary>(lastSummary_);
    if (!summary) return;
    lastEnergyPercentage_ = summary->_activeEnergyCompletionPercentage();
    auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
    // Rounded down, not to the nearest, so that 299.7 of 300 shows as 299 and a goal does not look
    // reached too early. The percentage comes from the summary and is not affected by this.
    currentEnergy_ = std::floor(FLValueIn(summary->activeEnergyBurned(), unit));
    goalEnergy_ = std::floor(FLValueIn(summary->activeEnergyBurnedGoal(), unit));
}

// Takes in a summary in a fixed order: first the day, then the check for the same object, then the
// cached numbers and last the reload that reads them. Anything that is not a summary, null
// included, leaves the page as it was.
void FLActivityTiledViewController::updateActivitySummaryAnimated(const Id &summaryId, bool animated) {
    auto summary = platform::runtime::cast<VKActivitySummary>(summaryId);
    if (!summary) return;
    updateValuesAnimated_ = animated;
    auto last = platform::runtime::cast<VKActivitySummary>(lastSummary_);
    // The index tells one day from another, with 0 standing in while there is no earlier summary.
    // Updates within the same day skip this block and so keep their workouts.
    if (summary->_activitySummaryIndex() != (last ? last->_activitySummaryIndex() : 0)) {
        summaryDateComponents_ = summary->dateComponentsForCalendar(QFCalendar::currentCalendar());
        // Emptied before the fetch, or the previous day's workouts would stay on show under the
        // new day until the provider reports. _updateWorkouts fills the list again.
        workouts_.clear();
        auto day = platform::runtime::cast<QFDate>(
            QFCalendar::currentCalendar()->dateFromComponents(summaryDateComponents_));
        if (provider_ && day) provider_->startFetchingFromDate(QFCalendar::currentCalendar()->startOfDayForDate(day));
    }
    // Compares the objects themselves, not their contents. The same object skips the recalculation
    // below, and the tiles are reloaded only for an update that is not animated.
    if (summaryId == lastSummary_) {
        if (!animated && layoutView_) layoutView_->reloadData();
        return;
    }
    // Stored before recomputeMove, which reads the summary from this field and not from an
    // argument.
    lastSummary_ = summaryId;
    recomputeMove();
    goalMinutes_ = FLValueIn(summary->ovrinExerciseTimeGoal(), VKUnit::minuteUnit());
    currentMinutes_ = FLValueIn(summary->ovrinExerciseTime(), VKUnit::minuteUnit());
    lastBriskPercentage_ = summary->_exerciseTimeCompletionPercentage();
    activeHours_ = FLValueIn(summary->ovrinStandHours(), countUnit_);
    goalHours_ = FLValueIn(summary->ovrinStandHoursGoal(), countUnit_);
    lastHoursPercentage_ = summary->_standHoursCompletionPercentage();
    if (layoutView_) layoutView_->reloadData();
}

// Two tiles depend on the unit preferences here: the move details at index 1 and the distance at
// index 8. A wheelchair user has no distance tile, and index 8 is then the first workout, so it is
// left alone.
void FLActivityTiledViewController::_unitPreferencesDidChange() {
    recomputeMove();
    send<void(uint64_t)>(this, "_reloadDataForTile:"_sel, uint64_t{1});
    if (!wheelchair_) send<void(uint64_t)>(this, "_reloadDataForTile:"_sel, uint64_t{8});
}

// Turns the flat index back into section and row: 0 is the only tile of section 0, and 8 is row 7
// of section 1. The separate branch for 0 also keeps the unsigned index - 1 from wrapping around.
void FLActivityTiledViewController::_reloadDataForTile(uint64_t index) {
    if (!layoutView_) return;
    if (index == 0) layoutView_->reloadDataInSectionItemIndexes(0, FLNumber(int64_t{0}));
    else layoutView_->reloadDataInSectionItemIndexes(1, FLNumber(static_cast<int64_t>(index - 1)));
}

// Reads the workouts of the day that the last summary set. The number of tiles depends on how many
// there are, so everything is reloaded and not just single tiles.
void FLActivityTiledViewController::_updateWorkouts() {
    workouts_ = provider_ ? objectsOf(provider_->workoutsForDay(summaryDateComponents_)) : std::vector<Id>{};
    if (layoutView_) layoutView_->reloadData();
}

void FLActivityTiledViewController::startQueries() {
    // The token doubles as the "running" flag: while it is set, further calls do nothing.
    // _stopQueries clears it, after which a new query can start.
    if (cacheToken_ || !model_) return;
    activityLog().notice("Launching activity statistics cache query");
    std::weak_ptr<FLActivityTiledViewController> weak = selfOf(this);
    cacheToken_ = model_->startCurrentActivityCacheWithChartsQueryWithHandler(
        [weak](const Id &cache, const Id &move, const Id &exercise, const Id &stand) {
            if (!weak.lock()) return;
            // The statistics are stored on the main queue, because the tiles that read them are
            // built there.
            platform::dispatch::Queue::main()->async([weak, cache, move, exercise, stand] {
                auto me = weak.lock();
                if (!me) return;
                activityLog().debug("Received current activity cache: %@ and graph samples.", cache);
                // An answer without a cache is dropped whole, so the charts keep the samples they
                // already have.
                if (!cache) return;
                me->moveStatistics_ = move;
                me->exerciseStatistics_ = exercise;
                me->standStatistics_ = stand;
                send<void>(me, "_updateGraphData"_sel);
            });
        });
}

// Can be called when nothing is running, as the destructor may do; then only the log line is
// written. The model needs the token to know which query to end, so it is cleared last.
void FLActivityTiledViewController::_stopQueries() {
    activityLog().notice("Stopping activity statistics cache query");
    if (!cacheToken_) return;
    if (model_) model_->stopCurrentActivityCacheWithGraphsQueryForClientToken(cacheToken_);
    cacheToken_ = nullptr;
}

void FLActivityTiledViewController::_updateGraphData() {
    // Indexes 4, 5 and 6 are the move, exercise and stand charts. Reloading them leads back to the
    // tile code, which passes the new samples on to the charts.
    for (uint64_t tile : {4, 5, 6}) send<void(uint64_t)>(this, "_reloadDataForTile:"_sel, tile);
}

bool FLActivityTiledViewController::floorCounting() const { return CMPedometer::isFloorCountingAvailable(); }

// Seven tiles are there for everyone: three details, three charts and the step tile. Walkers also
// get distance, which makes 8, and floors where the device counts them, which makes 9. With two
// workouts the last case gives 11. These numbers have to agree with the branches and the first
// workout index in tileAtIndexPath.
int64_t FLActivityTiledViewController::tiledLayoutViewNumberOfTilesInSection(const Id &, int64_t section) const {
    if (section == 0) return 1;
    int64_t fixed = wheelchair_ ? 7 : (floorCounting() ? 9 : 8);
    return fixed + static_cast<int64_t>(workouts_.size());
}

UIEdgeInsets FLActivityTiledViewController::tiledLayoutViewInsetsForTilesInSection(const Id &, int64_t section) const {
    return section == 0 ? UIEdgeInsetsZero : UIEdgeInsetsMake(2, 1, 2, 1);
}

CGSize FLActivityTiledViewController::tiledLayoutViewSizeForTilesInSection(const Id &, int64_t section) const {
    // The rings tile fills the layout view's whole frame, and scrollToIndex relies on that height.
    // The tiles of section 1 share tileSize_.
    return section == 0 && layoutView_ ? layoutView_->frame().size : tileSize_;
}

// Builds the tile for a path from the cached numbers. The order of the branches matters: indexes 8
// and 9 belong to distance and floors only under certain conditions, and whatever no branch claims
// is a workout.
Id FLActivityTiledViewController::tiledLayoutViewTileAtIndexPath(const Id &layoutId, const Id &indexPath) {
    auto layout = platform::runtime::cast<KUICTiledLayoutView>(layoutId);
    auto path = pathOf(indexPath);
    if (!layout || !path) return nullptr;
    // The flat index: section 0 is always 0, and row 0 of section 1 becomes 1.
    uint64_t index = path->section() == 0 ? 0 : static_cast<uint64_t>(path->row()) + 1;
    auto dequeue = [&](Class *cls) { return layout->dequeueTileOfClassForIndexPath(cls, indexPath); };
    auto summary = platform::runtime::cast<VKActivitySummary>(lastSummary_);
    Id tile;
    if (index == 0) {
        tile = dequeue(FLThreeRingView::runtimeClass());
        activityLog().debug("Setting rings to percentages: %.5f, %.5f, %.5f, Animated: %s", lastEnergyPercentage_,
                    lastBriskPercentage_, lastHoursPercentage_, updateValuesAnimated_ ? "YES" : "NO");
        send<void(double, double, double, bool)>(
            tile, "setEnergyBurnedRingPercentage:briskMinutesRingPrecentage:activeHoursRingPercentage:animated:"_sel,
            lastEnergyPercentage_, lastBriskPercentage_, lastHoursPercentage_, updateValuesAnimated_);
        // Returns early, so the rings tile does not get the rounded background that the others
        // receive at the end.
        return tile;
    }
    if (index <= 3) {
        tile = dequeue(FLActivityRingDetailsView::runtimeClass());
        // Indexes 1, 2 and 3 become ring types 0 for move, 1 for exercise and 2 for stand. Only
        // the last one is told about wheelchair use.
        int32_t type = static_cast<int32_t>(index - 1);
        send<void(int32_t)>(tile, "setupForRingType:"_sel, type);
        if (type == 2) send<void(bool)>(tile, "setWheelchairUser:"_sel, wheelchair_);
        double v = type == 0 ? currentEnergy_ : (type == 1 ? currentMinutes_ : activeHours_);
        double g = type == 0 ? goalEnergy_ : (type == 1 ? goalMinutes_ : goalHours_);
        double p = type == 0 ? lastEnergyPercentage_ : (type == 1 ? lastBriskPercentage_ : lastHoursPercentage_);
        send<void(double, double, double, bool)>(tile, "setValue:goal:percentage:animated:"_sel, v, g, positiveOrZero(p),
                                                 updateValuesAnimated_);
    } else if (index == 4 || index == 5) {
        bool move = index == 4;
        // A reference to the field, so the view made below is stored in the page. The two charts
        // are kept for good and not dequeued, which lets them hold on to their setup and samples
        // across reloads.
        auto &held = move ? moveChartView_ : exerciseChartView_;
        if (!held) {
            held = make<FLDetailChartView>(FLDetailChartView::runtimeClass(), "init"_sel);
            auto chart = held->chart();
            auto colors = move ? VUZOMetricColors::energyColors() : VUZOMetricColors::briskColors();
            send<void(std::shared_ptr<UIColor>, std::shared_ptr<UIColor>)>(chart, "setBarGradientStartColor:endColor:"_sel,
                                                                           colors->gradientDarkColor(), colors->gradientLightColor());
            send<void(std::shared_ptr<UIColor>)>(chart, "setFadedBarColor:"_sel, colors->adjustmentButtonBackgroundColor());
            chart->setDefaultMinimumYValue(0);
            // The upper end for a chart by default: 200 in the user's energy unit for move, 30
            // minutes for exercise.
            chart->setDefaultMaximumYValue(move ? 200 : 30);
            chart->setChartUnit(move ? VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit()
                                     : VKUnit::minuteUnit());
            if (!move) chart->setAccumulateFracationalValues(true);
        }
        const Id &data = move ? moveStatistics_ : exerciseStatistics_;
        // Passes on the samples only when they are a different object, so a reload for another
        // reason, such as a new workout, does not update the chart again.
        if (held->chart()->graphData() != data) send<void(Id)>(held, "updateGraphData:"_sel, data);
        tile = held;
    } else if (index == 6) {
        // Dequeued once and then kept, unlike the other two charts, which are made directly. The
        // result of the cast can be null, hence the check before the update.
        if (!standChartView_)
            standChartView_ = platform::runtime::cast<FLDetailActiveHoursChartView>(dequeue(FLDetailActiveHoursChartView::runtimeClass()));
        if (standChartView_ && standChartView_->chart()->graphData() != standStatistics_)
            send<void(Id)>(standChartView_, "updateGraphData:"_sel, standStatistics_);
        tile = standChartView_;
    } else if (index == 7) {
        tile = dequeue(FLStepView::runtimeClass());
        // Without a summary both counts are 0. The tile gets steps and pushes alike, together with
        // the wheelchair flag.
        send<void(int64_t)>(tile, "setSteps:"_sel, FLTruncated(summary ? FLValueIn(summary->stepCount(), countUnit_) : 0));
        send<void(int64_t)>(tile, "setPushCount:"_sel, FLTruncated(summary ? FLValueIn(summary->_pushCount(), countUnit_) : 0));
        send<void(bool)>(tile, "setWheelchairUser:"_sel, wheelchair_);
    } else if (index == 8 && !wheelchair_) {
        tile = dequeue(FLDistanceView::runtimeClass());
        send<void(std::shared_ptr<VKQuantity>)>(tile, "setDistance:"_sel, summary ? summary->distanceWalkingRunning() : nullptr);
    } else if (index == 9 && !wheelchair_ && floorCounting()) {
        tile = dequeue(FLFlightsClimbedView::runtimeClass());
        send<void(std::shared_ptr<VKQuantity>)>(tile, "setFlightsClimbed:"_sel, summary ? summary->_flightsClimbed() : nullptr);
    } else {
        tile = dequeue(FLWorkoutView::runtimeClass());
        send<void(std::shared_ptr<VUZOFormattingManager>)>(tile, "setFormattingManager:"_sel,
                                                           VUZOSharedApplication::sharedApplication()->formattingManager());
        // One more than the number of fixed tiles, since index 0 is the rings. Without floors the
        // first workout is at 9, so index 10 shows workouts_[1]. The branches above have taken all
        // smaller indexes, so the subtraction cannot go below zero.
        uint64_t first = wheelchair_ ? 8 : (floorCounting() ? 10 : 9);
        uint64_t at = index - first;
        // An index past the end of the list gives the tile a null workout instead of reading
        // outside the vector.
        send<void(Id)>(tile, "setWorkout:"_sel, at < workouts_.size() ? workouts_[at] : Id());
    }
    if (tile) {
        // Drawn at tileSize_, the size that section 1 uses, in a dark grey of about 11 percent
        // white.
        auto image = platform::fitness::VUZOGenerateRoundedCornerImage(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f), tileSize_);
        send<void(std::shared_ptr<UIView>)>(tile, "setBackgroundView:"_sel,
                                            make<UIView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image));
    }
    return tile;
}

void FLActivityTiledViewController::scrollToIndexAnimated(uint64_t index, bool animated) {
    if (!layoutView_) return;
    // The rings take one frame height and each tile before the target adds one tile height. With a
    // frame of 170 and tiles of 56.5, index 3 starts at 170 + 2 * 56.5 = 283.
    CGFloat y = index == 0 ? 0 : layoutView_->frame().size.height + static_cast<CGFloat>(index - 1) * tileSize_.height;
    // The target is as tall as the visible area, so the tile ends up at the top and not merely
    // somewhere in view. Near the end of the content the scroll range sets the limit.
    CGRect target = CGRectMake(layoutView_->contentOffset().x, y, layoutView_->contentSize().width,
                               layoutView_->bounds().size.height);
    send<void(CGRect, bool)>(layoutView_, "scrollRectToVisible:animated:"_sel, target, animated);
}

// Maps a flat index to its counter by fixed position, whatever the wheelchair state. The table is
// built once, on the first call, and all eleven entries are filled in. Indexes above 10 have no
// counter, and _reportPageViewForPage skips them.
std::string FLActivityTiledViewController::pageViewKeyForTileIndex(uint64_t index) {
    static const std::vector<const char *> keys = [] {
        std::vector<const char *> k(11);
        k[0] = "com.ovrin.FitRingsApp.viewed.rings";
        for (int i : {1, 2, 3}) k[i] = "com.ovrin.FitRingsApp.viewed.rings.details";
        for (int i : {4, 5, 6}) k[i] = "com.ovrin.FitRingsApp.viewed.graph";
        for (int i : {7, 8, 9}) k[i] = "com.ovrin.FitRingsApp.viewed.data";
        k[10] = "com.ovrin.FitRingsApp.viewed.workouts";
        return k;
    }();
    return index < keys.size() ? keys[index] : "";
}

// Runs when the finger lifts. Writing through the target pointer changes where the scrolling comes
// to rest, and the page is then looked up at that adjusted point, so the report names the tile the
// user will see.
void FLActivityTiledViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint,
                                                                                             CGPointPointer target) {
    auto dragged = platform::runtime::cast<KUICTiledLayoutView>(scrollView);
    if (!dragged || !target.pointer) return;
    *target.pointer = dragged->adjustTargetContentOffsetVerticalGravity(*target.pointer, 0);
    auto path = pathOf(layoutView_ ? layoutView_->indexPathAtPoint(*target.pointer) : nullptr);
    if (!path) return;
    // Section plus row equals the flat index: 0 + 0 for the rings, and 1 + row for the tiles of
    // section 1.
    send<void(uint64_t)>(this, "_reportPageViewForPage:"_sel, static_cast<uint64_t>(path->section() + path->row()));
}

// Counts a page once while the user stays on it. Repeated drags that end on the same page add
// nothing until another page is reported or the view disappears.
void FLActivityTiledViewController::_reportPageViewForPage(uint64_t page) {
    if (page == lastReportedPage_) return;
    lastReportedPage_ = page;
    std::string key = pageViewKeyForTileIndex(page);
    if (!key.empty()) platform::analytics::addValueForScalarKey(key, 1);
}

bool FLActivityTiledViewController::canProvideActionController() const {
    auto app = UIApplication::sharedApplication();
    // Only the store's demo mode turns the menu off; without an application object it stays
    // available.
    return !(app && app->isRunningInStoreDemoMode());
}

// Builds the menu and, at the same time, asks for the weekly summary, so that it can be ready by
// the time the user picks the first item.
Id FLActivityTiledViewController::actionController() {
    if (!send<bool>(this, "canProvideActionController"_sel)) return nullptr;
    auto self = selfOf(this);
    // The action is given as text and sent to this page, so it has to match one of the registered
    // selectors.
    auto item = [&](const char *image, const char *title, const char *action) {
        return KUICActionItem::actionItemWithImageTitleTargetAction(
            KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant(image, nullptr, true, true), FLLocalizedString(title),
            self, action);
    };
    auto controller = make<KUICActionController>(
        KUICActionController::runtimeClass(), "initWithActionItems:"_sel,
        arrayOf({item("calendar", "Weekly Summary", "_viewWeeklySummary"), item("goal", "Change Move Goal", "_changeGoal")}));
    if (controller) controller->setDelegate(self);
    std::weak_ptr<FLActivityTiledViewController> weak = self;
    if (model_)
        model_->weeklySummaryInfoForDateWithCompletion(currentDate(), [weak](const Id &info, const Id &error) {
            // The model answers on its own queue; the page keeps its state on the main thread.
            platform::dispatch::Queue::main()->async([weak, info, error] {
                if (error) activityLog().error("Error getting weekly summary: %@", error);
                // Kept for _viewWeeklySummary, which shows whatever this field holds when the item
                // is chosen.
                if (auto me = weak.lock()) me->weeklyInfo_ = info;
            });
        });
    return controller;
}

void FLActivityTiledViewController::_viewWeeklySummary() {
    auto summary = make<UIViewController>(FLWeeklySummaryViewController::runtimeClass(),
                                          "initWithWeeklySummaryInfo:formattingManager:"_sel, weeklyInfo_,
                                          VUZOSharedApplication::sharedApplication()->formattingManager());
    presentViewControllerAnimatedCompletion(summary, true, nullptr);
}

// The editor opens only after the model has answered, because it needs the current goal to start
// from. Without a model nothing happens.
void FLActivityTiledViewController::_changeGoal() {
    if (!model_) return;
    std::weak_ptr<FLActivityTiledViewController> weak = selfOf(this);
    model_->weeklyGoalModel()->fetchMostRecentWeeklyGoalWithCompletion([weak](const Id &goal, const Id &error) {
        // Presenting a view belongs on the main thread, so the answer moves there first. An error
        // is logged but does not stop the editor, which then receives the goal just as it came.
        platform::dispatch::Queue::main()->async([weak, goal, error] {
            if (error) activityLog().error("Error getting most recent weekly calorie goal: %@", error);
            auto me = weak.lock();
            if (!me) return;
            auto editor = make<UIViewController>(KWGAdjustAcceptViewController::runtimeClass(), "initForGoalAdjustment:"_sel, true);
            // Set before the editor is presented, so the goal is already there when it appears.
            send<void(Id)>(editor, "setWeeklyGoal:"_sel, goal);
            me->presentViewControllerAnimatedCompletion(editor, true, nullptr);
        });
    });
}

}  // namespace apps
