// The app in the test process over the sample day: what launch shows, what
// follows new samples, URLs, the voice task, snapshots, time changes,
// right-to-left paging, keynote mode, the counters and the names the
// accessibility bundles look up.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/ring_views.h"
#include "apps/activity/UI/tests/app_fixture.h"
#include "platform/analytics/analytics.h"
#include "platform/health/store.h"
#include "platform/prefs/prefs.h"

namespace health = platform::health;
using namespace apps;
using namespace apps::testing;
using platform::runtime::send;

namespace {

// The first tile of the class among the layout's subviews.
template <class T>
std::shared_ptr<T> tileOf(const std::shared_ptr<FLActivityTiledViewController> &page) {
    // Tiles of other classes cast to null and are passed over. A null result means no such subview
    // exists at this moment, which the wheelchair case relies on, so a caller that needs the tile
    // checks it first.
    for (const auto &v : page->layoutView()->subviewList())
        if (auto t = platform::runtime::cast<T>(v)) return t;
    return nullptr;
}

// The tile of the class once the page shows the tile of that index at its top.
template <class T>
std::shared_ptr<T> shownTile(const std::shared_ptr<FLActivityTiledViewController> &page, uint64_t index) {
    // The scroll is not animated, so the layout pass that follows works from the final offset. The
    // index just brings a tile into place; the lookup goes by class and gives the first match,
    // whatever its index.
    page->scrollToIndexAnimated(index, false);
    runLayoutPass();
    return tileOf<T>(page);
}

std::shared_ptr<FLThreeRingView> rings(const std::shared_ptr<FLActivityTiledViewController> &page) {
    return tileOf<FLThreeRingView>(page);
}

// The vertical offset at which the tile of that index is the top of the page.
CGFloat offsetOfTile(const std::shared_ptr<FLActivityTiledViewController> &page, uint64_t index) {
    auto layout = page->layoutView();
    // The first tile is as tall as the layout and the later ones are one tile size each, so index
    // 7 starts at the layout height plus six tile heights. Index 0 is split off because index - 1
    // on an unsigned zero would wrap to a huge number.
    CGFloat y = index == 0 ? 0 : layout->frame().size.height + CGFloat(index - 1) * page->tileSize().height;
    // The last tiles cannot reach the top: scrolling ends where the content's lower edge meets the
    // layout's. Without this limit the expected offset for them would lie past the end of the
    // content.
    return std::min(y, layout->contentSize().height - layout->bounds().size.height);
}

using FitRings = FitRingsTest;

TEST_F(FitRings, LaunchShowsTheDaysRingsDetailsAndElevenTilesInSectionOne) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    EXPECT_TRUE(root->showingActivity());
    EXPECT_EQ(d->activatingUIAssertion(), nullptr) << "released by the first summary";
    CGFloat w = UIScreen::mainScreen()->bounds().size.width;
    // An offset 0.1% short of the second page is still page 0; rounding to the nearest page would
    // give 1.
    EXPECT_EQ(pages()->_pageForOffset(CGPointMake(w * 0.999f, 0)), 0u) << "the page of an offset is its floor";
    auto page = page0();
    // 8 fixed tiles, flights (the device has a barometer), two workouts.
    EXPECT_EQ(tilesInSection1(), 11);
    auto r = rings(page);
    ASSERT_NE(r, nullptr);
    EXPECT_NEAR(r->percentageActiveEnergy(), 272.9 / 500, 1e-9);
    EXPECT_NEAR(r->percentageBriskMinutes(), 32.3 / 30, 1e-9) << "an exceeded goal stays above 1";
    EXPECT_NEAR(r->percentageActiveHours(), 7.0 / 12, 1e-9);
    // The whole part of 272.9, where rounding would give 273. The ring's fraction above comes from
    // the unrounded 272.9.
    EXPECT_EQ(page->currentEnergyInUserUnit(), 272);
    EXPECT_EQ(page->goalEnergyInUserUnit(), 500);
    page->scrollToIndexAnimated(4, false);
    runLayoutPass();
    ASSERT_NE(page->moveChartView(), nullptr) << "made when it shows";
    // 48 buckets over 24 hours make each one half an hour long.
    EXPECT_EQ(page->moveChartView()->chart()->numBuckets(), 48u);
    // Compares the objects themselves: the chart shows the very statistics the page holds, not
    // equal ones fetched separately.
    EXPECT_EQ(page->moveChartView()->chart()->graphData(), page->moveStatistics());
}

TEST_F(FitRings, WithoutAMoveGoalTheFirstSummaryShowsTheGettingStartedFlowWithGoalSetup) {
    // Written after SetUp has seeded the sample day and before launch, so the first summary
    // already carries it. A goal of 0 counts as having none.
    ASSERT_TRUE(health::setGoal({health::VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(kAfternoon), 0}));
    // No wait for the activity pages here, since this launch ends in the getting started flow. The
    // delegate's own first summary is the signal to wait for instead.
    auto d = launch(false);
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    ASSERT_TRUE(pumpUntil([&] { return d->lastActivitySummary() != nullptr; }));
    EXPECT_TRUE(root->showingGettingStarted());
    EXPECT_FALSE(root->showingActivity());
    EXPECT_TRUE(root->shouldShowGoalSetup());
    EXPECT_EQ(d->window()->rootViewController(), root);
}

TEST_F(FitRings, TheExtendedLaunchTestFinishesOnceWhenTheRingsFirstShow) {
    ::setenv("CORVEL_UI_RUN_TEST", kFLRingsDisplayedAfterLaunchTest, 1);
    // The variable has to be set before launch for the app to start in the test. It is cleared
    // before the delegate is checked, because a failed ASSERT returns at once and would leave it
    // set for the later cases of this process.
    auto d = launch();
    ::unsetenv("CORVEL_UI_RUN_TEST");
    ASSERT_NE(d, nullptr);
    // More summaries and reloads show the rings again, but the test ends once.
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, kAfternoon - 60, kAfternoon, 27.1}}));
    // The day's 272.9 and the added 27.1 make 300, so this number proves that a second summary has
    // reached the page before the events are counted.
    ASSERT_TRUE(pumpUntil([&] { return page0()->currentEnergyInUserUnit() == 300; }));
    runLayoutPass();
    auto events = UIApplication::sharedApplication()->testEvents();
    // An exact count catches both failures: a test that did not finish gives 0, and one that
    // finished again with the second summary gives 2.
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("finished RingsDisplayedAfterLaunch")), 1) << events.size();
}

TEST_F(FitRings, SamplesAddedLaterReachTheRingsAndTheCharts) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    // Taken before the sample is added. The count is expected to grow by one because the new
    // sample opens a half hour that had no entry yet.
    size_t before = objectsOf(page->moveStatistics()).size();
    // Added by the control tool, another process, as a person would.
    auto tool = corvel::testing::ChildProcess::start(HEALTHCTL_PATH,
                                                     {"add-sample", "energy", "27.1", "2025-06-14T15:19", "2025-06-14T15:20"});
    auto status = tool.wait(std::chrono::seconds(30));
    // The status is tested before it is read, as the wait may end without one, and the exit code
    // has meaning only once WIFEXITED holds.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The summary and the chart statistics are waited for separately, so the case does not depend
    // on them arriving together.
    ASSERT_TRUE(pumpUntil([&] { return page->currentEnergyInUserUnit() == 300; }));
    ASSERT_TRUE(pumpUntil([&] { return objectsOf(page->moveStatistics()).size() == before + 1; }));
    runLayoutPass();
    EXPECT_NEAR(rings(page)->percentageActiveEnergy(), 300.0 / 500, 1e-9);
    page->scrollToIndexAnimated(4, false);
    runLayoutPass();
    ASSERT_NE(page->moveChartView(), nullptr);
    // 15:19 falls in the bucket of 15:00, the 31st of the day.
    auto points = page->moveChartView()->chart()->_dataPointList();
    // Must stop the case on failure, since the next line indexes the list directly.
    ASSERT_EQ(points.size(), 48u);
    // Half-hour buckets counted from zero put 15:00 at 15 * 2 = 30. The 27.1 comes out as the
    // whole number 27, with nothing else in that bucket.
    EXPECT_EQ(platform::runtime::cast<QFNumber>(platform::runtime::cast<VUZOChartPointNumeric>(points[30])->yValue())->doubleValue(), 27);
}

TEST_F(FitRings, AWheelchairUserLosesDistanceAndFlightsAndSeesPushes) {
    // Stored before launch so that the first layout is already the wheelchair one. Further down,
    // the value 1 turns the setting off again while the app runs.
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicWheelchairUse, int64_t{2}));
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    EXPECT_TRUE(page->isWheelchairUser());
    // The usual 11 less the distance and flights tiles.
    EXPECT_EQ(tilesInSection1(), 9);
    auto steps = shownTile<FLStepView>(page, 7);
    ASSERT_NE(steps, nullptr);
    EXPECT_TRUE(steps->isWheelchairUser());
    // The lookup sees just the subviews present at this scroll position; the count of 9 above is
    // what shows that the tiles are gone from the section.
    EXPECT_EQ(tileOf<FLDistanceView>(page), nullptr);
    EXPECT_EQ(tileOf<FLFlightsClimbedView>(page), nullptr);
    // The cache tells the page when the user changes the setting.
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicWheelchairUse, int64_t{1}));
    ASSERT_TRUE(pumpUntil([&] { return !page->isWheelchairUser(); }));
    EXPECT_EQ(tilesInSection1(), 11);
}

TEST_F(FitRings, AUnitChangeReloadsTheMoveDetailInTheNewUnit) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    // The unit manager outlives the case, so this choice would reach the next one if the fixture's
    // SetUp did not invalidate it.
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    runLayoutPass();
    EXPECT_EQ(page->goalEnergyInUserUnit(), std::floor(500 * 4.184));
    // Conversion comes first and the cut to a whole number after: 272.9 * 4.184 is 1141.81, shown
    // as 1141. Converting the already cut 272 would give 1138.
    EXPECT_EQ(page->currentEnergyInUserUnit(), std::floor(272.9 * 4.184));
    auto detail = shownTile<FLActivityRingDetailsView>(page, 1);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->ringType(), 0);
    EXPECT_EQ(detail->goal(), std::floor(500 * 4.184)) << "tile 1 was reloaded";
    EXPECT_NE(detail->totalLabel()->text().find("1,141/2,092"), std::string::npos) << detail->totalLabel()->text();
}

TEST_F(FitRings, URLsScrollToTheirTilesAfterReturningToTheActivityPage) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto app = UIApplication::sharedApplication();
    auto page = page0();
    // Gives the offset after the layout pass, so each expectation below compares where the page
    // stands once the URL has been handled.
    auto open = [&](const char *url) {
        app->_openURLFromSystem(QFURL::URLWithString(url), "com.ovrin.other");
        runLayoutPass();
        return page->layoutView()->contentOffset().y;
    };
    EXPECT_EQ(open("FitRingsApp://steps"), offsetOfTile(page, 7));
    // Keeps the comparison above from passing trivially: if the content fitted the layout, the
    // expected offset would not be above 0, and an unscrolled page could match it.
    EXPECT_GT(offsetOfTile(page, 7), 0);
    EXPECT_EQ(open("FitRingsApp://elsewhere"), offsetOfTile(page, 7)) << "other hosts do nothing";
    EXPECT_EQ(open("FitRingsApp://overview"), 0);
    // From the friends page, "steps" comes back to the activity page first.
    pages()->_setPage(1);
    EXPECT_EQ(open("other://steps?x=1"), offsetOfTile(page, 7)) << "only the host counts";
    EXPECT_EQ(pages()->lastPage(), 0u);

    // The key appears twice, and the callback comes from the second value. The query holds a short
    // name, which is turned into the app's URL scheme; it is not taken as a URL itself.
    open("FitRingsApp://setup?callback-app=other&callback-app=exertrack");
    EXPECT_EQ(d->setupCallbackURLString(), "ExertrackApp://");
}

TEST_F(FitRings, TheVoiceTaskScrollsToStepsOrMoveAndIsAlwaysCompleted) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    struct Case {
        int64_t view, dataType;
        uint64_t tile;
    } cases[] = {{1, 0, 7}, {1, 1, 1}, {0, 0, 1}};
    // The view is looked at before the data type: type 0 leads to tile 7 under view 1 but to tile
    // 1 under view 0.
    for (const Case &c : cases) {
        auto request = std::make_shared<VQShowActivityRequest>(c.view, c.dataType);
        auto task = VFVeyraTask::taskWithRequestCompletion(request, nullptr);
        d->_applicationHandleVeyraTask(UIApplication::sharedApplication(), task);
        ASSERT_TRUE(pumpUntil([&] { return page->layoutView()->contentOffset().y == offsetOfTile(page, c.tile); }))
            << c.view << "/" << c.dataType;
        ASSERT_TRUE(task->isCompleted());
        EXPECT_TRUE(platform::runtime::cast<platform::assistant::VFVeyraResponse>(task->response())->succeeded());
    }
    // A task of another kind is answered with a failure, not left waiting.
    auto other = VFVeyraTask::taskWithRequestCompletion(std::make_shared<platform::assistant::VFVeyraRequest>(), nullptr);
    d->_applicationHandleVeyraTask(UIApplication::sharedApplication(), other);
    // Checked without running the main loop, so the failure must be given before the handler
    // returns.
    ASSERT_TRUE(other->isCompleted());
    EXPECT_FALSE(platform::runtime::cast<platform::assistant::VFVeyraResponse>(other->response())->succeeded());
}

TEST_F(FitRings, ASnapshotMoreThanTheResumeTimeoutAfterResigningScrollsToTheTop) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto app = UIApplication::sharedApplication();
    auto page = page0();
    // The two waits sit on either side of the limit: after exactly 480 seconds the page keeps its
    // place, and one second more makes it expire. Both pass on the test clock, not in real time.
    for (double waited : {480.0, 481.0}) {
        // Each round starts by scrolling away from the top, otherwise a return to offset 0 could
        // not be told from staying put.
        app->_openURLFromSystem(QFURL::URLWithString("FitRingsApp://steps"), "");
        runLayoutPass();
        app->_resignActive();
        advance(waited);
        Id context;
        d->prepareForSnapshotCompletion(false, [&](Id c) { context = c; });
        ASSERT_TRUE(pumpUntil([&] { return context != nullptr; })) << "completed at once in the foreground";
        bool expired = waited > 480;
        EXPECT_EQ(platform::runtime::cast<KUICSnapshotContext>(context)->atGlanceableUI(), expired) << waited;
        EXPECT_EQ(page->layoutView()->contentOffset().y, expired ? 0 : offsetOfTile(page, 7)) << waited;
        // Undoes the resign, so that the next round again opens its URL and starts its wait from
        // an active app.
        app->_becomeActive();
    }
}

TEST_F(FitRings, ASummaryThatCameInTheBackgroundShowsAfterTheSnapshotWindow) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto app = UIApplication::sharedApplication();
    auto page = page0();
    app->_resignActive();
    app->_enterBackground();
    // Holds the summary on show when the app left the foreground. The checks below compare
    // objects, so a new summary differs even where its numbers agree.
    Id shown = page->lastActivitySummary();
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, kAfternoon - 60, kAfternoon, 27.1}}));
    ASSERT_TRUE(pumpUntil([&] { return d->lastActivitySummary() != shown; }));
    EXPECT_EQ(page->lastActivitySummary(), shown) << "stored, not shown, in the background";
    bool completed = false;
    d->prepareForSnapshotCompletion(false, [&](Id) { completed = true; });
    // Together with the 0.2 seconds below this brackets the window: at 1.4 seconds the snapshot is
    // still open and the page shows 272, and by 1.6 it has completed and shows 300.
    advance(1.4);
    EXPECT_FALSE(completed);
    EXPECT_EQ(page->currentEnergyInUserUnit(), 272);
    advance(0.2);
    EXPECT_TRUE(completed);
    EXPECT_EQ(page->currentEnergyInUserUnit(), 300);
}

TEST_F(FitRings, ASignificantTimeChangeZeroesTheRingsKeepsTheGoalsThenRefills) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    // Keeping the old token alive also means the new one cannot be given the same address, so the
    // comparison below is sound.
    Id oldToken = d->activitySummaryQueryToken();
    UIApplication::sharedApplication()->_significantTimeChange();
    // The main loop has not run since the time change, so the zeroed summary must be in place when
    // that call returns, ahead of the new query's answer.
    auto zeroed = platform::runtime::cast<VKActivitySummary>(page->lastActivitySummary());
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed->_activeEnergyCompletionPercentage(), 0);
    EXPECT_EQ(page->currentEnergyInUserUnit(), 0);
    EXPECT_EQ(page->goalEnergyInUserUnit(), 500) << "goals stay";
    runLayoutPass();
    EXPECT_EQ(rings(page)->percentageActiveEnergy(), 0);
    EXPECT_NE(d->activitySummaryQueryToken(), oldToken) << "a fresh query";
    // The test clock has not moved off the sample day, so the fresh query brings back the same
    // 272.
    ASSERT_TRUE(pumpUntil([&] { return page->currentEnergyInUserUnit() == 272; }));
}

TEST_F(FitRings, RightToLeftPagingMirrorsThePages) {
    // Set before launch so that the pages are laid out mirrored from the start; the fixture's
    // TearDown sets it back.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto p = pages();
    CGFloat w = UIScreen::mainScreen()->bounds().size.width;
    // With two pages of width w the places swap: page 0 sits at w and page 1 at 0. Page numbers
    // themselves are not mirrored, so the page control still reads 0.
    EXPECT_EQ(p->_offsetForPage(0).x, w);
    EXPECT_EQ(p->_offsetForPage(1).x, 0);
    EXPECT_EQ(page0()->view()->frame().origin.x, w);
    EXPECT_EQ(p->_pageForOffset(CGPointMake(0, 0)), 1u);
    EXPECT_EQ(p->_pageForOffset(CGPointMake(w, 0)), 0u);
    EXPECT_EQ(p->pageControl()->currentPage(), 0);
}

// Offsets past any page or of no number, against the pages they give
// (at least, at most), for one layout direction.
struct FarOffsetCase {
    CGFloat x;
    uint64_t atLeast, atMost;
};

// Takes bounds because a far offset has no one right page. UINT64_MAX as the upper bound leaves
// the lower one to decide, and equal bounds ask for an exact page.
void expectPagesOfFarOffsets(const FLFitRingsRootViewController &pages, const std::vector<FarOffsetCase> &cases) {
    for (const auto &c : cases) {
        uint64_t page = pages._pageForOffset(CGPointMake(c.x, 0));
        EXPECT_GE(page, c.atLeast) << c.x;
        EXPECT_LE(page, c.atMost) << c.x;
    }
}

// Divided by a screen width of hundreds of points, 1e30 is still far above the 1.8e19 that a
// uint64_t holds. Converting such a value or a NaN to an integer is undefined in C++, so both need
// handling before the conversion.
const CGFloat kFar = 1e30f, kNoNumber = std::numeric_limits<CGFloat>::quiet_NaN();

TEST_F(FitRings, AnOffsetPastAnyPageOrOfNoNumberStillNamesAPage) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    // Far right is beyond the last page, never the first.
    expectPagesOfFarOffsets(*pages(), {{kFar, 2, UINT64_MAX}, {-kFar, 0, 0}, {kNoNumber, 0, 0}});
}

// The signs swap against the case above: going left leads past page 1, so -1e30 gives 2 or more
// and 1e30 gives 0. A NaN gives page 1, because offset 0 belongs to page 1 in this direction.
TEST_F(FitRings, RightToLeftAnOffsetPastAnyPageOrOfNoNumberStillNamesAPage) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto d = launch();
    ASSERT_NE(d, nullptr);
    // No number reads as offset 0, the first page's place on the right.
    expectPagesOfFarOffsets(*pages(), {{-kFar, 2, UINT64_MAX}, {kFar, 0, 0}, {kNoNumber, 1, 1}});
}

TEST_F(FitRings, KeynoteModeShowsTheStaticRingsOnly) {
    // Launch takes a different path with this preference, so it is written first. No model or
    // health store is made, so waiting for pages or a summary would run into the time limit.
    ASSERT_TRUE(platform::prefs::setValue(kFLFitRingsBundleIdentifier, "EnableKeynoteMode", true));
    auto d = launch(false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->model(), nullptr);
    EXPECT_EQ(d->healthStore(), nullptr);
    EXPECT_EQ(d->activatingUIAssertion(), nullptr);
    auto root = d->window()->rootViewController();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->title(), "Activity");
    auto views = root->view()->subviewList();
    ASSERT_EQ(views.size(), 1u);
    auto image = platform::runtime::cast<UIImageView>(views[0]);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(image->image(), nullptr) << "the static rings image is among the resources";
    UIApplication::sharedApplication()->_significantTimeChange();  // only logs
    EXPECT_EQ(d->lastActivitySummary(), nullptr);
}

TEST_F(FitRings, PageViewsAreCountedOncePerTileUnderTheirKeys) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    auto layout = page->layoutView();
    // Calls the scroll handler directly with the offset a drag would end at; the page itself does
    // not move. The extra point puts the target inside the tile instead of on the edge shared with
    // the one before.
    auto drag = [&](uint64_t tile) {
        CGPoint target = CGPointMake(0, offsetOfTile(page, tile) + 1);
        page->scrollViewWillEndDraggingWithVelocityTargetContentOffset(layout, CGPointZero, CGPointPointer{&target});
    };
    drag(4);
    drag(4);
    drag(5);
    drag(7);
    // The counters are read back through the analytics store, so what this process has gathered
    // must be written out first. Tile 4 counts once despite two drags and tile 5 adds one, making
    // 2 for graph; tile 7 is the 1 for data.
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.FitRingsApp.viewed.graph").value_or(0), 2);
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.FitRingsApp.viewed.data").value_or(0), 1);
}

TEST_F(FitRings, TheAccessibilityBundlesFindTheClassesAndIvarsTheyNameAtRunTime) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char *cls;
        std::vector<const char *> ivars;
    } cases[] = {
        {"FLFitRingsAppDelegate", {"_healthStore", "_activityRootViewController", "_lastActivitySummary"}},
        {"FLFitRingsRootViewController", {"_lastpage", "_mainScrollView", "_pageControl"}},
        {"FLActivityTiledViewController", {"_layoutView", "_lastActivitySummary", "_isWheelchairUser"}},
        {"FLActivityRingDetailsView", {"_goal", "_percentage", "_title", "_value"}},
        {"FLThreeRingView", {}},
        {"FLOdometerNumberView", {}},
        {"FLStepView", {}},
        {"FLDetailChartView", {}},
        {"FLDetailActiveHoursChartView", {}},
    };
    // The names are plain strings, so renaming a class or ivar still compiles and shows up here.
    // An empty list asks for the class alone.
    for (const Case &c : cases) {
        auto cls = platform::runtime::classFromString(c.cls);
        ASSERT_NE(cls, nullptr) << c.cls;
        for (const char *ivar : c.ivars) EXPECT_NE(cls->instanceVariable(ivar), nullptr) << c.cls << "." << ivar;
    }
    auto odometer = platform::runtime::classFromString("FLOdometerNumberView");
    EXPECT_TRUE(odometer->instancesRespondToSelector("currentNumber"_sel));
    // A value read through the runtime, as a bundle reads it.
    auto detail = shownTile<FLActivityRingDetailsView>(page0(), 1);
    ASSERT_NE(detail, nullptr);
    const auto *goal = platform::runtime::classFromString("FLActivityRingDetailsView")->instanceVariable("_goal");
    ASSERT_TRUE(goal && goal->boxedValue);
    // The reader takes a raw pointer, so the shared pointer to the tile has to stay alive across
    // the call.
    auto boxed = platform::runtime::cast<QFNumber>(goal->boxedValue(detail.get()));
    ASSERT_NE(boxed, nullptr);
    EXPECT_EQ(boxed->doubleValue(), 500);
}

TEST_F(FitRings, TheFakeSharingPushAnswersOnlyWhileTheHarnessRuns) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto app = UIApplication::sharedApplication();
    // This launch was made without the test variable, so the request is refused, yet its name is
    // still recorded, as the next line shows.
    EXPECT_FALSE(d->applicationRunTestOptions(app, kFLPushRingmateDataTest, nullptr));
    EXPECT_EQ(d->currentTestName(), kFLPushRingmateDataTest);
    EXPECT_FALSE(d->applicationRunTestOptions(app, "noSuchTest", nullptr));
}

TEST_F(FitRings, SettingsThatCannotBeSavedAlertAndStayOnTheMetrics) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    auto settings = root->settingsController();
    // A height of zero is what makes the save fail.
    settings->setHeight(VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnit(), 0));
    root->presentGettingStarted();
    // Measured after the getting started flow is presented, so that its own controllers are
    // included and just a further push would change the number.
    size_t depth = objectsOf(root->viewControllers()).size();
    root->viewControllerDidCollectActivitySettings(nullptr, settings);
    runLayoutPass();
    EXPECT_EQ(objectsOf(root->viewControllers()).size(), depth) << "no activity level chooser";
    auto top = platform::runtime::cast<UIViewController>(root->topViewController());
    ASSERT_NE(top, nullptr);
    // The alert is presented over the top controller and not pushed, which is why the depth stays
    // the same while it shows.
    EXPECT_NE(platform::runtime::cast<KUICAlertController>(top->presentedViewController()), nullptr);
}

}  // namespace
