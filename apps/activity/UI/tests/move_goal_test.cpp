// The Move-goal editor: stepping and its limits in both energy units, hold
// to repeat on the clock, the crown, the value's font, the accept in setup
// and in adjustment (what is saved and counted), cancelling, and a save the
// store refuses.

#include <gtest/gtest.h>

#include <cmath>

#include "apps/activity/UI/activity_page.h"
#include "apps/activity/UI/move_goal_editor.h"
#include "apps/activity/UI/tests/app_fixture.h"
#include "platform/analytics/analytics.h"
#include "platform/health/store.h"

namespace health = platform::health;
using namespace apps;
using namespace apps::testing;
using platform::runtime::send;

namespace {

// Drives the Move goal editor through its view controller, in setup mode and in adjustment mode,
// on a clock the tests advance by hand. An editor is made with a goal, the goal is changed by a
// button, a crown turn or a change of unit, and the result is read back from the view in the
// user's current unit. The tests that save or cancel also launch the app and then compare the
// health store, the app delegate and the flushed analytics. The energy unit sits on the shared
// application and outlives any one editor, so TearDown puts it back.
class MoveGoal : public FitRingsTest {
  protected:
    // Some tests end with kilojoules chosen: the last pass of the crown loop does, and so does the
    // unit change test. Without the reset, a later test that expects "CALORIES" or steps of 10
    // could start in the wrong unit.
    void TearDown() override {
        VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilocalorieUnit());
        FitRingsTest::TearDown();
    }
    static std::shared_ptr<VKQuantity> kcal(double v) { return VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), v); }
    static std::shared_ptr<VKUnit> userUnit() {
        return VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
    }
    // An editor of either mode, loaded, with the goal.
    std::shared_ptr<KWGAdjustAcceptViewController> editor(bool adjustment, const std::shared_ptr<VKQuantity> &goal) {
        auto vc = make<KWGAdjustAcceptViewController>(KWGAdjustAcceptViewController::runtimeClass(),
                                                      "initForGoalAdjustment:"_sel, adjustment);
        vc->setWeeklyGoal(goal);
        return vc;
    }
    // Converts to the unit chosen at the moment of the call, not the one the goal was made with:
    // 500 kcal reads as 2092 once kilojoules are chosen.
    static double shown(const std::shared_ptr<KWGAdjustAcceptView> &v) { return FLValueIn(v->weeklyGoal(), userUnit()); }
    // Empty when no goal holds on the fixture's afternoon. An empty optional equals no number, so
    // a comparison with a missing goal fails instead of passing as 0.
    static std::optional<double> storedGoal() {
        return health::goal(health::VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(kAfternoon));
    }
};

TEST_F(MoveGoal, StepsFromTheNearestStepAndStaysWithinTheUnitsLimits) {
    // The goal is first rounded to the nearest step, then moved by one step, and limited last. 437
    // kcal rounds to 440 and goes to 430 or 450; 437 kJ has steps of 20, rounds to 440 and goes to
    // 460. The order shows at 20000 kcal going down: 19990 is limited to 9999, whereas limiting
    // first would end at 9990. A start that is not finite counts as 0, so the result is the lower
    // limit.
    struct Case {
        bool kilojoules;
        double start;
        int direction;
        double expected;
    } cases[] = {
        {false, 437, -1, 430}, {false, 437, 1, 450},   {false, 435, 1, 450},  {false, 10, -1, 10},
        {false, 9999, 1, 9999}, {false, 9995, 1, 9999}, {false, 0, 1, 10},    {false, NAN, -1, 10},
        {false, INFINITY, 1, 10}, {true, 20, -1, 20},  {true, 39999, 1, 39999}, {true, 0, 1, 20},
        {true, 437, 1, 460},     {false, -5000, 1, 10},  {false, 20000, -1, 9999}, {true, 50000, -1, 39999},
    };
    for (const Case &c : cases) {
        // The unit is chosen before the editor is made, because the start value on the next line
        // is expressed in it and the step and limits follow from it.
        VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(
            c.kilojoules ? VKUnit::kilojouleUnit() : VKUnit::kilocalorieUnit());
        auto v = editor(true, VKQuantity::quantityWithUnitDoubleValue(userUnit(), c.start))->adjustAcceptView();
        if (c.direction < 0) v->decrementEnergy(nullptr);
        else v->incrementEnergy(nullptr);
        // A step called directly has no touch-up to end the hold, so the repeat timer is stopped
        // by hand. Left running, it could step again when the clock moves.
        v->invalidateButtonTimer(nullptr);
        EXPECT_EQ(shown(v), c.expected) << c.start << (c.kilojoules ? " kJ" : " kcal") << " by " << c.direction;
        // The crown's offset has to follow the buttons, or the next turn would start from the old
        // value.
        EXPECT_EQ(v->crownInputSequencer()->offset(), c.expected);
    }
    // The last case left kilojoules chosen, and the roundings below are for steps of 10.
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilocalorieUnit());
    auto v = editor(true, kcal(437))->adjustAcceptView();
    EXPECT_EQ(v->_stepAdjustedValueForRawValue(435), 440) << "halfway goes away from zero";
    EXPECT_EQ(v->_stepAdjustedValueForRawValue(-435), -440);
    EXPECT_EQ(v->_stepAdjustedValueForRawValue(NAN), 0);
    EXPECT_EQ(v->weeklyGoalLabel()->text(), "437") << "shown unstepped until the first step";
}

TEST_F(MoveGoal, HoldingMinusStepsAtOnceAndEveryHalfSecondUntilReleased) {
    auto v = editor(true, kcal(500))->adjustAcceptView();
    // The first step comes with the touch itself, 500 to 490. The repeats at 0.5 s and 1.0 s make
    // it 470, and 1.2 s stops well short of the next one at 1.5 s.
    v->minusButton()->sendActionsForControlEvents(UIControlEventTouchDown);
    EXPECT_EQ(shown(v), 490);
    advance(1.2);
    EXPECT_EQ(shown(v), 470) << "at the touch-down, at 0.5 s and at 1.0 s";
    // Lifting the finger outside the button must end the hold as well. The two seconds that follow
    // would otherwise bring four more steps.
    v->minusButton()->sendActionsForControlEvents(UIControlEventTouchUpOutside);
    EXPECT_EQ(v->buttonTimer(), nullptr);
    advance(2);
    EXPECT_EQ(shown(v), 470) << "released: no more steps";
    // The touch area reaches 10 points beyond the drawn button.
    CGFloat side = v->minusButton()->bounds().size.width;
    // The point lies half a point inside the widened area at a corner, so both axes are tested.
    // Its y comes from the button's width, which counts on the button being at least as tall as it
    // is wide.
    EXPECT_TRUE(send<bool(CGPoint, Id)>(v->minusButton(), "pointInside:withEvent:"_sel, CGPointMake(-9.5f, side + 9.5f), nullptr));
    EXPECT_FALSE(send<bool(CGPoint, Id)>(v->minusButton(), "pointInside:withEvent:"_sel, CGPointMake(-10.5f, 0), nullptr));
}

TEST_F(MoveGoal, ACrownTurnIsFortyUnitsAndRestsOnAStepWithinTheLimits) {
    for (bool kj : {false, true}) {
        VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(
            kj ? VKUnit::kilojouleUnit() : VKUnit::kilocalorieUnit());
        auto v = editor(true, VKQuantity::quantityWithUnitDoubleValue(userUnit(), 500))->adjustAcceptView();
        auto crown = v->crownInputSequencer();
        crown->_rotate(kKUICCrownPointsPerRevolution);
        EXPECT_EQ(shown(v), 540) << (kj ? "two steps of 20" : "four steps of 10");
        // A tenth of a turn is 4 units and brings the offset to 544. The nearest step is 540 in
        // both units, since 544 / 10 rounds to 54 and 544 / 20 to 27. The snap happens once the
        // crown is idle, hence the advance before the check.
        crown->_rotate(kKUICCrownPointsPerRevolution * 0.1);  // 4 units: between steps
        advance(0.3);
        EXPECT_TRUE(crown->isIdle());
        EXPECT_EQ(crown->offset(), kj ? 540 : 540) << "comes to rest on a step";
        crown->_rotate(-kKUICCrownPointsPerRevolution * 1000);
        EXPECT_EQ(shown(v), kj ? 20 : 10);
        // 9999 and 39999 are not multiples of their steps. Rounding alone would give 10000 and
        // 40000, so the limit has to be applied after the rounding.
        crown->_rotate(kKUICCrownPointsPerRevolution * 10000);
        EXPECT_EQ(shown(v), kj ? 39999 : 9999) << "a stepped end stays at the end";
        advance(0.3);
    }
}

TEST_F(MoveGoal, TenValueFontsAndANewChoiceOnlyWhenTheLengthChanges) {
    for (int64_t variant : {0, 1}) {
        platform::ui::setDeviceVariant(variant);
        auto v = editor(true, kcal(990))->adjustAcceptView();
        const auto &fonts = v->valueLabelSizeFonts();
        // Each candidate is nine tenths of the one before it. From 50 points the fourth is 50 x
        // 0.9 x 0.9 x 0.9 = 36.45 and the tenth 19.371; from 48 points the tenth is 18.5962.
        ASSERT_EQ(fonts.size(), 10u);
        EXPECT_FLOAT_EQ(fonts.front()->pointSize(), variant == 1 ? 48 : 50);
        EXPECT_NEAR(fonts.back()->pointSize(), variant == 1 ? 18.5962 : 19.371, 1e-3);
        if (variant == 0) {
            EXPECT_NEAR(fonts[3]->pointSize(), 36.45, 1e-4);
        }
        auto threeDigits = v->weeklyGoalLabel()->font();
        v->incrementEnergy(nullptr);
        v->invalidateButtonTimer(nullptr);
        auto fourDigits = v->weeklyGoalLabel()->font();
        EXPECT_EQ(v->weeklyGoalLabel()->text(), "1,000");
        EXPECT_LT(fourDigits->pointSize(), threeDigits->pointSize()) << "a longer text takes a smaller font";
        // The largest font is planted as a marker. Going from "1,000" to "1,010" keeps the text's
        // length, so a fresh measurement would show up as the marker being replaced.
        v->weeklyGoalLabel()->setFont(fonts.front());
        v->incrementEnergy(nullptr);
        v->invalidateButtonTimer(nullptr);
        EXPECT_EQ(v->weeklyGoalLabel()->font(), fonts.front()) << "same length: not measured again";
        // A text no candidate fits keeps the smallest font.
        v->weeklyGoalLabel()->setText("88,888,888,888");
        EXPECT_EQ(v->weeklyGoalLabel()->font(), fonts.back());
    }
}

TEST_F(MoveGoal, AUnitChangeWhileOpenConvertsTheGoalMovesTheLimitsAndRenamesTheUnit) {
    auto v = editor(true, kcal(500))->adjustAcceptView();
    EXPECT_EQ(v->energyLabel()->text(), "CALORIES");
    // The label and the crown are checked straight after the setter, with no advance of the clock,
    // so the editor has to react to the change at once.
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    EXPECT_EQ(v->energyLabel()->text(), "KILOJOULES");
    EXPECT_NEAR(v->crownInputSequencer()->offset(), 500 * 4.184, 1e-6) << "converted, unstepped";
    EXPECT_EQ(v->crownInputSequencer()->endOffset(), 39999);
    EXPECT_EQ(v->crownInputSequencer()->startOffset(), 20);
    v->incrementEnergy(nullptr);
    v->invalidateButtonTimer(nullptr);
    // 2092 / 20 is 104.6, which rounds to 105 steps or 2100 kJ; one more step gives 2120.
    EXPECT_EQ(shown(v), 2120) << "2092 kJ steps to 2100 first";
}

TEST_F(MoveGoal, SetupAcceptSavesCountsAndCompletesSetupWithoutDismissing) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    // With the getting started screens up, the activity is not showing, so the later check of
    // showingActivity proves that the accept moved setup on.
    root->presentGettingStarted();
    auto vc = make<KWGAdjustAcceptViewController>(KWGAdjustAcceptViewController::runtimeClass(), "init"_sel);
    vc->setWeeklyGoal(kcal(437));
    root->pushViewControllerAnimated(vc, false);
    // The tap further down finds its button by its text on the screen, which needs the pushed view
    // to be laid out first.
    runLayoutPass();
    EXPECT_EQ(vc->kuic_applicationStatusBarItem()->title(), "Move Goal");
    EXPECT_TRUE(vc->kuic_applicationStatusBarItem()->isTitleInteractive());
    EXPECT_EQ(vc->adjustAcceptView()->adjustHeaderLabel()->text(), "Here's your daily Move goal:");
    vc->adjustAcceptView()->incrementEnergy(nullptr);
    vc->adjustAcceptView()->invalidateButtonTimer(nullptr);
    ASSERT_TRUE(platform::ui::input::tapText("Start Moving"));
    EXPECT_EQ(storedGoal(), 450);
    EXPECT_TRUE(d->goalChangeIsUserInitiated());
    EXPECT_TRUE(root->showingActivity()) << "setup moved on through the app delegate";
    // Counters are read after a flush, so that what the accept recorded has been written out.
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.setup.complete").value_or(0), 1);
    auto initial = platform::analytics::distributionValues("com.ovrin.fitrings.calorieGoal.initialValue");
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0], 450);
}

TEST_F(MoveGoal, TheMenuOpensTheEditorAtTheStoredGoalAndUpdateSavesCountsAndDismisses) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    // The cases build on each other, because each opens the editor at the goal the one before it
    // saved: 500 goes to 480, then to 490, and stays at 490.
    struct Case {
        int steps;
        const char *counted;
    } cases[] = {{-2, "com.ovrin.fitrings.calorieGoal.manualAdjustmentDown"},
                 {1, "com.ovrin.fitrings.calorieGoal.manualAdjustmentUp"},
                 {0, nullptr}};
    double goal = 500;
    for (const Case &c : cases) {
        auto page = page0();
        auto menu = platform::runtime::cast<KUICActionController>(page->actionController());
        ASSERT_NE(menu, nullptr);
        menu->present();
        ASSERT_TRUE(menu->_selectItemTitled("Change Move Goal"));
        std::shared_ptr<KWGAdjustAcceptViewController> vc;
        // The menu item presents the editor some time after it is selected, so the loop is pumped
        // until the presented controller has the right class.
        ASSERT_TRUE(pumpUntil([&] {
            vc = platform::runtime::cast<KWGAdjustAcceptViewController>(page->presentedViewController());
            return vc != nullptr;
        }));
        runLayoutPass();
        auto v = vc->adjustAcceptView();
        EXPECT_EQ(FLValueIn(v->weeklyGoal(), VKUnit::kilocalorieUnit()), goal) << "the goal of the day, not of the week";
        EXPECT_EQ(vc->kuic_applicationStatusBarItem()->title(), "Cancel");
        for (int i = 0; i < std::abs(c.steps); ++i) {
            if (c.steps < 0) v->decrementEnergy(nullptr);
            else v->incrementEnergy(nullptr);
        }
        // One call is enough after several steps, and it does no harm in the case that takes none.
        v->invalidateButtonTimer(nullptr);
        goal += c.steps * 10;
        ASSERT_TRUE(platform::ui::input::tapText("Update"));
        ASSERT_TRUE(pumpUntil([&] { return page->presentedViewController() == nullptr; }));
        EXPECT_EQ(storedGoal(), goal);
    }
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.calorieGoal.manualAdjustmentCount").value_or(0), 3);
    // The counters count saves, not steps: the first case went down two steps and adds 1. The save
    // with an equal goal still adds to the total count and to the recorded values.
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.calorieGoal.manualAdjustmentDown").value_or(0), 1);
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.calorieGoal.manualAdjustmentUp").value_or(0), 1)
        << "an equal goal counts neither up nor down";
    EXPECT_EQ(platform::analytics::distributionValues("com.ovrin.fitrings.calorieGoal.manuallyAdjustedValue").size(), 3u);
}

TEST_F(MoveGoal, TheStatusBarTitleCancelsWithoutSaving) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto page = page0();
    auto vc = editor(true, kcal(500));
    page->presentViewControllerAnimatedCompletion(vc, false, nullptr);
    runLayoutPass();
    // The goal is moved to 510 first, so that a cancel which saved anyway would be seen in the
    // store.
    vc->adjustAcceptView()->incrementEnergy(nullptr);
    vc->adjustAcceptView()->invalidateButtonTimer(nullptr);
    ASSERT_TRUE(vc->kuic_applicationStatusBarItem()->_tapTitle());
    ASSERT_TRUE(pumpUntil([&] { return page->presentedViewController() == nullptr; }));
    EXPECT_EQ(storedGoal(), 500);
}

TEST_F(MoveGoal, AGoalThatCannotBeSavedAlertsAndNeitherEndsSetupNorCounts) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    root->presentGettingStarted();
    // Given no goal and accepted at once: nothing the store can keep.
    auto vc = editor(false, nullptr);
    root->pushViewControllerAnimated(vc, false);
    runLayoutPass();
    EXPECT_EQ(vc->adjustAcceptView()->weeklyGoalLabel()->text(), "0");
    ASSERT_TRUE(platform::ui::input::tapText("Start Moving"));
    EXPECT_FALSE(root->showingActivity()) << "setup is not complete";
    // The alert is presented by the editor itself, which therefore stays on the screen with setup
    // unfinished.
    EXPECT_NE(platform::runtime::cast<KUICAlertController>(vc->presentedViewController()), nullptr);
    EXPECT_FALSE(d->goalChangeIsUserInitiated());
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue("com.ovrin.fitrings.setup.complete").value_or(0), 0);
    EXPECT_EQ(storedGoal(), 500);
    platform::Error error;
    // Not a number, a negative energy and a length are each refused by the model too, not just by
    // the editor. The store still holds the 500 checked above.
    for (auto bad : {kcal(NAN), kcal(-5), VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnit(), 400)})
        EXPECT_FALSE(d->model()->weeklyGoalModel()->saveNewWeeklyGoalForDate(bad, nullptr, &error)) << bad->description();
}

TEST_F(MoveGoal, TheAccessibilityBundlesFindTheEditorsNames) {
    auto cls = platform::runtime::classFromString("KWGAdjustAcceptView");
    ASSERT_NE(cls, nullptr);
    // The names are looked up as strings at run time. Renaming a member or a method would still
    // compile, and would be noticed here.
    for (const char *ivar : {"_adjustHeaderLabel", "_energyLabel", "_weeklyGoalLabel", "_minusButton", "_plusButton", "_setGoalButton"})
        EXPECT_NE(cls->instanceVariable(ivar), nullptr) << ivar;
    for (const char *sel : {"incrementEnergy:", "decrementEnergy:", "invalidateButtonTimer:"})
        EXPECT_TRUE(cls->instancesRespondToSelector(platform::runtime::selector(sel))) << sel;
    EXPECT_NE(platform::runtime::classFromString("KWGAdjustAcceptAdjustableButton"), nullptr);
}

}  // namespace
