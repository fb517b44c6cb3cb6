// The guided tour's list: its sections and sizes, a row's exercise
// presented with the Done button and dismissed, rows ticked by their
// exercises, full progress over the list or over an open exercise, and the
// wrist-rest return to the top.

#include <gtest/gtest.h>

#include <cmath>

#include "companion/setup/tour/kw_guided_tour.h"
#include "companion/setup/views/shared_views.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

// Checks the guided tour's list by running it inside a real key window and reading the views, the
// log and the shared row data back. The fixture installs a tour controller as the window's root
// and keeps its list; tests then tap or select rows, set progress or post application
// notifications, and let time pass with advance before settling and checking. Row states live in
// static data that outlasts a tour, so they are cleared before and after a test. The delegate
// declared here counts completions, which shows whether a choice ended the tour.
class TourEnd : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TourEnd, runtime::QFObject)
    void didCompleteTour() { ++completions; }
    int completions = 0;
};
PLATFORM_RUNTIME_REGISTER(TourEnd) { c.method<&TourEnd::didCompleteTour>("didCompleteTour"); }

std::shared_ptr<QFIndexPath> at(int64_t section, int64_t item) { return std::make_shared<QFIndexPath>(section, item); }

class GuidedTourTest : public UITestCase {
  protected:
    void SetUp() override {
        (void)corvel::testing::processTempRoot();
        UITestCase::SetUp();
        // Must come before makeTour: a tick left by an earlier test would show in the cells built
        // there.
        for (auto &row : KWGuidedTourDataSoure::exerciseCellData()) row->setState(0);
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        makeTour();
    }
    // Drops the tour and list before the window that shows them, then undoes what would outlast
    // the test: the row states and the invertUI preference. The preference is removed here, not in
    // the test that sets it, so that it goes even when an assertion ends that test early.
    void TearDown() override {
        tour.reset();
        list.reset();
        window.reset();
        for (auto &row : KWGuidedTourDataSoure::exerciseCellData()) row->setState(0);
        prefs::removeValue("com.ovrin.tiko", "invertUI");
        prefs::synchronize("com.ovrin.tiko");
        UITestCase::TearDown();
    }
    // May be called again within a test: the tour, the list and the window's root are replaced,
    // while the window, the delegate and the row states carry over.
    void makeTour() {
        tour = make<KWGuidedTourViewController>(KWGuidedTourViewController::runtimeClass(), "init"_sel);
        tour->setTourDelegate(end);
        list = tour->exerciseCollectionView();
        window->setRootViewController(tour);
        window->makeKeyAndVisible();
        input::settle();
    }
    // Calls the list's selection method directly instead of touching the cell; the rows are in
    // section 1, the header being section 0. The second of advance gives the presentation time to
    // finish.
    void select(int64_t row) {
        list->collectionViewDidSelectItemAtIndexPath(list->collectionView(), at(1, row));
        advance(1);
        input::settle();
    }
    std::shared_ptr<KWPagedExerciseViewController> presented() const {
        return runtime::cast<KWPagedExerciseViewController>(tour->presentedViewController());
    }
    // Looks the cell up afresh at each call, so a check made after an update or a new tour does
    // not read a stale cell.
    std::shared_ptr<KWGuidedTourCollectionViewCell> row(int64_t i) const {
        return runtime::cast<KWGuidedTourCollectionViewCell>(list->collectionView()->cellForItemAtIndexPath(at(1, i)));
    }
    // Built with the fixture, so it also holds what SetUp logged; contains searches the whole
    // test's messages.
    log::MemorySink sink;
    std::shared_ptr<TourEnd> end = std::make_shared<TourEnd>();
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<KWGuidedTourViewController> tour;
    std::shared_ptr<KWGuidedTourCurvedListViewController> list;
};

TEST_F(GuidedTourTest, TheListIsTheHeaderOverTheThreeRowsAtTheTop) {
    auto view = list->collectionView();
    EXPECT_EQ(tour->topViewController(), Id(list));
    EXPECT_EQ(view->numberOfSections(), 2);
    EXPECT_EQ(view->numberOfItemsInSection(0), 1);
    EXPECT_EQ(view->numberOfItemsInSection(1), 3);
    EXPECT_EQ(view->contentOffset(), kGuidedTourTopOffset);
    EXPECT_FALSE(list->collectionViewShouldHighlightItemAtIndexPath(view, at(0, 0)));
    EXPECT_TRUE(list->collectionViewShouldHighlightItemAtIndexPath(view, at(1, 2)));
    EXPECT_EQ(list->curvedFlowLayoutSnappingBehaviorForSection(nullptr, 1), 1);
    EXPECT_EQ(list->curvedFlowLayoutSnappingBehaviorForSection(nullptr, 0), 0);
    const CGFloat w = list->view()->bounds().size.width;
    EXPECT_EQ(view->_frameForItem(0, 0).size,
              CGSizeMake(w, KWGuidedTourCollectionViewHeaderCell::heightForProgress(0)));
    EXPECT_EQ(view->_frameForItem(1, 0).size.width, w);
    EXPECT_GE(view->_frameForItem(1, 0).origin.y, CGRectGetMaxY(view->_frameForItem(0, 0)));
    ASSERT_TRUE(list->headerCell());
    ASSERT_TRUE(row(0));
    EXPECT_EQ(row(0)->textLabel()->text(), KWGuidedTourDataSoure::exerciseCellData()[0]->localizedName());
    EXPECT_TRUE(CATransform3DIsIdentity(row(0)->imageView()->layer()->transform()));
}

TEST_F(GuidedTourTest, WornWithTheCrownOnTheLeftTheRowPicturesTurnUpsideDown) {
    prefs::setValue("com.ovrin.tiko", "invertUI", Value(true));
    prefs::synchronize("com.ovrin.tiko");
    // SetUp has already built a tour without the preference, so a second one is made once it is
    // stored.
    makeTour();
    ASSERT_TRUE(list->isCrownOnLeft());
    ASSERT_TRUE(row(1));
    CGAffineTransform t = CATransform3DGetAffineTransform(row(1)->imageView()->layer()->transform());
    // A half turn has cosine -1 in both a and d; a mirror image would negate one of them alone.
    // The tolerance takes up floating-point rounding.
    EXPECT_NEAR(t.a, -1, 1e-5);
    EXPECT_NEAR(t.d, -1, 1e-5);
}

TEST_F(GuidedTourTest, ARowPresentsItsExerciseWithTheDoneButtonWhichDismissesIt) {
    // Made ahead of the first tap.
    ASSERT_TRUE(list->cachedExercise("KWTouchExerciseViewController"));
    auto cached = list->cachedExercise("KWTouchExerciseViewController");
    ASSERT_TRUE(row(0));
    ASSERT_TRUE(input::tapView(row(0)));
    advance(1);
    input::settle();
    // Identity with the controller fetched before the tap, and no cache miss logged, show that the
    // prepared one was used.
    ASSERT_EQ(presented(), cached);
    EXPECT_FALSE(sink.contains("Cache Miss"));
    auto done = list->doneButton();
    ASSERT_TRUE(done && done->superview());
    EXPECT_FLOAT_EQ(done->alpha(), 1);
    EXPECT_EQ(done->frame().origin, CGPointMake(0, 0));

    // Leaves page 0 first, so that the return to it after the dismissal can be seen.
    presented()->_setPage(presented()->lastPage());
    done->sendActionsForControlEvents(UIControlEventTouchUpInside);
    advance(1);
    input::settle();
    EXPECT_FALSE(tour->presentedViewController());
    EXPECT_FALSE(done->superview());
    EXPECT_FLOAT_EQ(done->alpha(), 1);
    EXPECT_EQ(cached->mainScrollView()->contentOffset(), cached->offsetForPage(0));

    // Nothing presented: logged and ignored.
    list->shouldDismissExerciseFlow(nullptr);
    EXPECT_TRUE(sink.contains("Guided Tour had the wrong presented controller type!"));

    // The same controller again, the same button.
    select(0);
    EXPECT_EQ(presented(), cached);
    EXPECT_EQ(list->doneButton(), done);
}

TEST_F(GuidedTourTest, AFinishedExerciseTicksItsRowForTheProcess) {
    auto crown = list->cachedExercise("KWCrownExerciseViewController");
    ASSERT_TRUE(crown);
    // Reported twice: the state must read 1 afterwards, as a flag would, not 2 as a count would.
    list->didCompleteExercise(crown);
    list->didCompleteExercise(crown);
    input::settle();
    EXPECT_EQ(KWGuidedTourDataSoure::exerciseCellData()[1]->state(), 1u);
    EXPECT_EQ(KWGuidedTourDataSoure::exerciseCellData()[0]->state(), 0u);
    ASSERT_TRUE(row(1));
    EXPECT_TRUE(row(1)->isComplete());
    EXPECT_FALSE(row(0)->isComplete());

    // A controller the model does not hold is not recorded.
    auto stranger = make<KWPagedExerciseViewController>(KWPagedExerciseViewController::runtimeClass(), "init"_sel);
    list->didCompleteExercise(stranger);
    EXPECT_TRUE(sink.contains("not found in data model!!"));

    // A new tour shows the tick.
    makeTour();
    EXPECT_TRUE(row(1)->isComplete());
}

TEST_F(GuidedTourTest, FullProgressOverTheListCompletesTheHeaderOnly) {
    list->setProgress(0.5f);
    input::settle();
    EXPECT_EQ(list->headerCell()->headerLabel()->text(), KWLocalizedString("GUIDED_TOUR_TITLE"));
    list->setProgress(1);
    input::settle();
    // With no exercise open there is no sheet, and the log shows that the alert was not even
    // tried.
    EXPECT_FALSE(list->syncCompleteController());
    EXPECT_FALSE(sink.contains("showSyncCompleteAlert"));
    EXPECT_EQ(list->headerCell()->headerLabel()->text(), KWLocalizedString("GUIDED_TOUR_TITLE_COMPLETE"));
    EXPECT_EQ(list->collectionView()->_frameForItem(0, 0).size.height,
              KWGuidedTourCollectionViewHeaderCell::heightForProgress(1));
}

TEST_F(GuidedTourTest, FullProgressOverAnExerciseAsksAndOnlyStartEndsTheTour) {
    struct Case {
        const char *choice;
        int completions;
    } cases[] = {{"DISMISS_BUTTON", 0}, {"START_BUTTON", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.choice);
        makeTour();
        // The delegate is shared by the tours of both passes, so its count starts afresh with the
        // case.
        end->completions = 0;
        select(0);
        auto exercise = presented();
        ASSERT_TRUE(exercise);
        tour->setProgress(1);
        advance(1);
        input::settle();
        // The list keeps the sheet, but the open exercise presents it, so the exercise stays
        // underneath when the sheet goes.
        auto sheet = runtime::cast<KUICAlertSheetController>(list->syncCompleteController());
        ASSERT_TRUE(sheet);
        EXPECT_EQ(exercise->presentedViewController(), Id(sheet));
        EXPECT_EQ(sheet->message(), KWLocalizedString("ZIDIZ_READY_TITLE"));
        ASSERT_TRUE(input::tapText(KWLocalizedString(c.choice)));
        advance(1);
        input::settle();
        EXPECT_FALSE(list->syncCompleteController());
        EXPECT_EQ(end->completions, c.completions);
        EXPECT_EQ(presented(), exercise);  // the user stays where they were
        EXPECT_FALSE(exercise->presentedViewController());
    }
}

TEST_F(GuidedTourTest, AWristRestOfThirtySecondsTakesTheListBackToItsTop) {
    auto view = list->collectionView();
    const CGPoint away = CGPointMake(0, 60);
    auto &center = notify::Center::defaultCenter();
    // At 29 seconds the foreground notification arrives before the timer is due and the offset
    // stays at 60; at 30 the timer fires and the list returns to the top.
    struct Case {
        double seconds;
        bool back;
    } cases[] = {{29, false}, {30, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        view->setContentOffset(away);
        center.post(UIApplicationDidEnterBackgroundNotification);
        ASSERT_TRUE(list->wristRestTimer());
        advance(c.seconds);
        // Posted in the short case alone, so in the other the timer must go by firing.
        if (!c.back) center.post(UIApplicationWillEnterForegroundNotification);
        advance(1);
        input::settle();
        EXPECT_FALSE(list->wristRestTimer());
        EXPECT_EQ(view->contentOffset(), c.back ? kGuidedTourTopOffset : away);
        // A further minute shows that a cancelled timer does not fire late.
        advance(60);
        EXPECT_EQ(view->contentOffset(), c.back ? kGuidedTourTopOffset : away);
    }
    // With an exercise open nothing is scheduled.
    select(2);
    center.post(UIApplicationDidEnterBackgroundNotification);
    EXPECT_FALSE(list->wristRestTimer());
}

}  // namespace
}  // namespace companion
