// The personal metrics and the activity level chooser: where each picker
// starts by locale and sex, what the metric rows show, the rows' heights,
// the editors' answers and Skip, the wheelchair explanation, the level
// buttons' heights and the goal a level hands on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/move_goal_editor.h"
#include "apps/activity/UI/tests/app_fixture.h"

using namespace apps;
using namespace apps::testing;
using platform::runtime::send;

namespace {

// The locale the process takes its units from, for one case.
class ScopedLocale {
  public:
    // Saves the current LC_ALL and then replaces it. The value is copied into a string before
    // setenv runs, since the pointer from getenv may stop being valid once the environment
    // changes.
    explicit ScopedLocale(const char *id) {
        if (const char *v = std::getenv("LC_ALL")) old_ = v;
        ::setenv("LC_ALL", id, 1);
    }
    // Puts back what the constructor found. Two of these can be alive in one test: they end in
    // reverse order, so the later one restores the earlier one's locale before that one restores
    // the process's own.
    ~ScopedLocale() {
        if (old_) ::setenv("LC_ALL", old_->c_str(), 1);
        else ::unsetenv("LC_ALL");
    }

  private:
    // Holds no value when LC_ALL was not set at all, which differs from being set to an empty
    // text: in the first case the destructor removes the variable again.
    std::optional<std::string> old_;
};

std::shared_ptr<VKQuantity> q(const std::shared_ptr<VKUnit> &unit, double v) { return VKQuantity::quantityWithUnitDoubleValue(unit, v); }

using Metrics = FitRingsTest;

// A null quantity means nothing is stored, so sex and locale alone pick the row: 62 against 75 for
// de_DE weights of sex 1 and 2. A finite stored value wins over that default and is held to the
// ends of the wheel. NAN and INFINITY count as nothing stored, so the en_US height of INFINITY
// lands on row 40, as the null one does.
TEST_F(Metrics, PickersStartAtTheStoredValueOrTheDefaultForTheSexAndLocale) {
    struct Case {
        const char *locale;
        bool weight;
        std::shared_ptr<VKQuantity> stored;
        int64_t sex;
        int64_t row;
    } cases[] = {
        {"de_DE", true, nullptr, 1, 62},          {"de_DE", true, nullptr, 2, 75},
        {"en_GB", true, nullptr, 1, 98},          {"en_GB", true, nullptr, 0, 119},
        {"de_DE", true, q(VKUnit::kilogramUnit(), 70.55), 1, 57},
        {"de_DE", true, q(VKUnit::kilogramUnit(), 5), 1, 0},    // below the wheel: its first row
        {"de_DE", true, q(VKUnit::kilogramUnit(), 900), 1, 436},  // above: its last
        {"de_DE", true, q(VKUnit::kilogramUnit(), NAN), 2, 75},   // not a number: none stored
        {"en_US", true, nullptr, 1, 136},         {"de_DE", false, nullptr, 1, 102},
        {"de_DE", false, nullptr, 2, 115},        {"en_US", false, nullptr, 1, 40},
        {"en_US", false, nullptr, 3, 45},         {"de_DE", false, q(VKUnit::meterUnit(), 9), 1, 209},
        {"en_US", false, q(VKUnit::meterUnit(), INFINITY), 1, 40},
    };
    for (const Case &c : cases) {
        // In force before the cell is made and until the pass ends, so both the creation and the
        // preload run under the case's locale and the next case starts from the process's own.
        ScopedLocale locale(c.locale);
        if (c.weight) {
            auto cell = make<FLGSMetricsWeightCell>(FLGSMetricsWeightCell::runtimeClass(), "init"_sel);
            cell->setPreloadedWeightForBiologicalSex(c.stored, c.sex);
            EXPECT_EQ(cell->picker()->currentIndex(), c.row) << c.locale << " weight, sex " << c.sex;
            // Matters for the NAN case: the right row is not enough, the weight read back from the
            // cell has to be a finite number as well.
            EXPECT_TRUE(std::isfinite(FLValueIn(cell->weight(), VKUnit::kilogramUnit())));
        } else {
            auto cell = make<FLGSMetricsHeightCell>(FLGSMetricsHeightCell::runtimeClass(), "init"_sel);
            cell->setPreloadedHeightForBiologicalSex(c.stored, c.sex);
            EXPECT_EQ(cell->picker()->currentIndex(), c.row) << c.locale << " height, sex " << c.sex;
        }
    }
    ScopedLocale gb("en_GB");
    auto stones = make<FLGSMetricsWeightCell>(FLGSMetricsWeightCell::runtimeClass(), "init"_sel);
    // Both expectations fit a wheel that starts at 2.0 st and climbs by 0.1 st a row: 2.0 + 69.9 =
    // 71.9 for row 699 and 2.0 + 9.8 = 11.8 for row 98.
    EXPECT_EQ(stones->stringFromScrollIndex(699), "71.9 st");
    EXPECT_EQ(stones->stringFromScrollIndex(98), "11.8 st");
    auto sex = make<FLGSMetricsSexCell>(FLGSMetricsSexCell::runtimeClass(), "init"_sel);
    sex->setPreloadedSex(0);
    EXPECT_EQ(sex->biologicalSex(), 1) << "not set starts at Female";
    auto wheelchair = make<FLGSMetricsWheelchairUseCell>(FLGSMetricsWheelchairUseCell::runtimeClass(), "init"_sel);
    wheelchair->setPreloadedWheelchairUse(0);
    EXPECT_EQ(wheelchair->wheelchairUse(), 1) << "not set starts at No";
}

// Answers come from two places, the stored settings and the controller's own setters, and a zero
// or a null means something different in each. The test fills in one metric after another and
// checks that _haveAllData turns true only with the last one.
TEST_F(Metrics, RowsShowTheirValuesSkipAndNothingWhileUnset) {
    ScopedLocale us("en_US");
    auto settings = std::make_shared<FIActivitySettingsController>();
    settings->setWeight(q(VKUnit::kilogramUnit(), 70.3));
    settings->setBiologicalSex(0);
    auto table = make<FLGSMetricsTableViewController>(FLGSMetricsTableViewController::runtimeClass(),
                                                      "initWithSettingsController:"_sel, settings);
    // 70.3 kg is 154.98 lb, which rounds to 155.
    EXPECT_EQ(table->_stringValueForWeight(), "155 lb") << "rounded pounds";
    EXPECT_EQ(table->_stringValueForSex(), std::nullopt) << "a stored 0 is no answer";
    EXPECT_FALSE(table->_haveAllData());
    table->setBiologicalSex(0);
    EXPECT_EQ(table->_stringValueForSex(), "Skip") << "Skip is an answer";
    // A null birthday given through the setter is a skipped one and counts as answered, which is
    // why the row reads "Skip" further down.
    table->setBirthday(nullptr);
    // 162.56 cm is exactly 64 inches, so 5 feet and 4 inches with nothing left to round.
    table->setHeight(q(VKUnit::centimeterUnit(), 162.56));
    EXPECT_EQ(table->_stringValueForHeight(), "5' 4\"");
    // Wheelchair use is the one metric still open at this point.
    EXPECT_FALSE(table->_haveAllData());
    table->setWheelchairUse(2);
    EXPECT_EQ(table->_stringValueForWheelchairUse(), "Yes");
    EXPECT_EQ(table->_stringValueForBirthday(), "Skip");
    EXPECT_TRUE(table->_haveAllData());
    // Lives beside the en_US one above and takes over from it. A new controller is made under it
    // from the same settings, and 154.98 lb / 14 = 11.07 gives the 11.1 st.
    ScopedLocale gb("en_GB");
    auto stones = make<FLGSMetricsTableViewController>(FLGSMetricsTableViewController::runtimeClass(),
                                                       "initWithSettingsController:"_sel, settings);
    EXPECT_EQ(stones->_stringValueForWeight(), "11.1 st") << "stones, unrounded";
}

TEST_F(Metrics, RowHeightsGrowByALineForATitleThatWraps) {
    for (int64_t variant : {0, 1}) {
        platform::ui::setDeviceVariant(variant);
        CGFloat base = variant == 1 ? 47.5f : 41.5f;
        auto font = UIFont::systemFontOfSize(variant == 1 ? 16 : 15);
        // The base heights, 41.5 and 47.5, have exact binary forms, so plain equality works here.
        // The wrapped title below depends on the font's line height and gets half a point of
        // tolerance.
        EXPECT_EQ(FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels("Sex", 156, true), base);
        EXPECT_NEAR(FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels("Wheelchair\nuse", 156, true),
                    base + font->lineHeight(), 0.5)
            << "a second line adds one line";
        // Fits beside nothing, but not beside the width kept for "Skip".
        TextLayoutOptions o;
        o.font = font;
        // The width is measured with the variant's own font instead of being fixed, so the title
        // just fits for both variants. The two calls below differ only in the last argument, and
        // that alone must cause the extra height.
        CGFloat w = measureText(QFAttributedString("Wheelchair use"), o, 0).width + 14 + 2;
        EXPECT_EQ(FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels("Wheelchair use", w, false), base);
        EXPECT_GT(FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels("Wheelchair use", w, true), base);
    }
}

// Walks through the editors the way a user does, by selecting rows, with the metrics table as the
// presenter throughout. Each editor has to be gone before the next one opens, which open and
// choose see to by waiting on presentedViewController.
TEST_F(Metrics, TheEditorsAnswerOrSkipThenDismissAndTheWheelchairExplanationWaitsForOK) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    auto root = d->_activityRootViewController();
    root->presentGettingStarted();
    auto settings = std::make_shared<FIActivitySettingsController>();
    auto table = make<FLGSMetricsTableViewController>(FLGSMetricsTableViewController::runtimeClass(),
                                                      "initWithSettingsController:"_sel, settings);
    root->pushViewControllerAnimated(table, false);
    runLayoutPass();
    // Uses EXPECT because an ASSERT cannot stand in a lambda that returns a value. If no editor
    // comes up the result is null, which the ASSERT_NE after the casts catches.
    auto open = [&](int64_t row) {
        table->tableViewDidSelectRowAtIndexPath(table->tableView(), QFIndexPath::indexPathForRowInSection(row, 1));
        EXPECT_TRUE(pumpUntil([&] { return table->presentedViewController() != nullptr; }));
        advance(1);
        return table->presentedViewController();
    };
    // Sends by selector, so the same helper serves the metric editors and the birthday editor,
    // which are different classes. Success means that the editor dismissed itself after the
    // selection.
    auto choose = [&](const Id &editor, int64_t row) {
        auto t = send<std::shared_ptr<UITableView>>(editor, "tableView"_sel);
        send<void(Id, Id)>(editor, "tableView:didSelectRowAtIndexPath:"_sel, t, QFIndexPath::indexPathForRowInSection(row, 0));
        EXPECT_TRUE(pumpUntil([&] { return table->presentedViewController() == nullptr; }));
    };
    // The first pass closes the sheet without running its action, so the explanation must come up
    // again in the second. That pass runs the OK handler, which sets
    // hasShownWheelchairDescription, and the open after the loop finds no sheet.
    for (int pass = 0; pass < 2; ++pass) {
        auto editor = platform::runtime::cast<FLGSSetMetricTableViewController>(open(4));
        ASSERT_NE(editor, nullptr);
        auto sheet = platform::runtime::cast<KUICAlertSheetController>(editor->presentedViewController());
        ASSERT_NE(sheet, nullptr) << "the explanation shows until OK, pass " << pass;
        sheet->dismissViewControllerAnimatedCompletion(false, nullptr);
        if (pass == 1) {
            auto ok = objectsOf(sheet->actions());
            ASSERT_EQ(ok.size(), 1u);
            platform::runtime::cast<KUICAlertAction>(ok[0])->handler()();
            EXPECT_TRUE(table->hasShownWheelchairDescription());
        }
        advance(1);
        choose(editor, 2);  // Skip
    }
    EXPECT_EQ(table->_stringValueForWheelchairUse(), "Skip");
    EXPECT_EQ(platform::runtime::cast<FLGSSetMetricTableViewController>(open(4))->presentedViewController(), nullptr)
        << "explained once for good";
    // The editor opened in the expectation above is still presented. Its row 1 is an answer, not
    // Skip, and so reaches the settings as 1.
    choose(table->presentedViewController(), 1);
    EXPECT_EQ(settings->wheelchairUse(), 1);
    auto birthday = platform::runtime::cast<FLGSSetBirthdayViewController>(open(1));
    ASSERT_NE(birthday, nullptr);
    auto later = std::make_shared<QFDate>(kAfternoon + 86400 * 3);
    auto first = birthday->birthday();
    // The date lies three days after the test's present. The value read just before has to survive
    // the attempt.
    birthday->datePickerDidSelectDate(birthday->datePicker(), later);
    EXPECT_EQ(birthday->birthday(), first) << "a birthday after today snaps back";
    choose(birthday, 0);
    EXPECT_EQ(table->_stringValueForBirthday(), "30") << "thirty years before today";
    // Only wheelchair use and birthday have been answered by now; weight, height and sex have not.
    table->setGoal(nullptr);
    EXPECT_EQ(root->topViewController(), Id(table)) << "continue does nothing while metrics are missing";
}

// First the view is laid out by itself for both variants, then a controller is pushed and tapped.
// The loop leaves variant 1 set, so the tapping part runs with that one.
TEST_F(Metrics, LevelButtonsGrowTogetherWhenATitleWrapsAndTheSecondHandsOnTheSecondGoal) {
    auto d = launch();
    ASSERT_NE(d, nullptr);
    for (int64_t variant : {0, 1}) {
        platform::ui::setDeviceVariant(variant);
        auto goals = arrayOf({q(VKUnit::kilocalorieUnit(), 310), q(VKUnit::kilocalorieUnit(), 420), q(VKUnit::kilocalorieUnit(), 630)});
        auto view = make<KWGActivityLevelView>(KWGActivityLevelView::runtimeClass(), "init"_sel);
        view->setFrame(UIScreen::mainScreen()->bounds());
        view->setActivityLevels(goals);
        view->layoutSubviews();
        EXPECT_EQ(view->needBiggerButtons(), 1u);
        EXPECT_NEAR(view->moderatelyButton()->frame().size.height, variant == 1 ? 51.5f : 45.0f, 1e-4);
        EXPECT_EQ(view->contentSize().height, CGRectGetMaxY(view->veryButton()->frame()) + (variant == 1 ? 4.5f : 4.0f));
        auto wrapped = make<KWGActivityLevelView>(KWGActivityLevelView::runtimeClass(), "init"_sel);
        wrapped->setFrame(UIScreen::mainScreen()->bounds());
        wrapped->setActivityLevels(goals);
        // Only the last button gets the long title, yet the height is checked on the first one:
        // the buttons share a height. It grows by a fifth, 45 to 54 and 51.5 to 61.8.
        wrapped->_configureButtonWithTitleEnergy(wrapped->veryButton(), "Highly, most days of the week and more",
                                                 q(VKUnit::kilocalorieUnit(), 630));
        wrapped->layoutSubviews();
        EXPECT_EQ(wrapped->needBiggerButtons(), 2u);
        EXPECT_NEAR(wrapped->lightlyButton()->frame().size.height, variant == 1 ? 61.8f : 54.0f, 1e-4);
    }
    auto root = d->_activityRootViewController();
    root->presentGettingStarted();
    auto chooser = make<KWGActivityLevelViewController>(KWGActivityLevelViewController::runtimeClass(), "init"_sel);
    chooser->setActivityLevels(arrayOf({q(VKUnit::kilocalorieUnit(), 310), q(VKUnit::kilocalorieUnit(), 420),
                                        q(VKUnit::kilocalorieUnit(), 630)}));
    root->pushViewControllerAnimated(chooser, false);
    runLayoutPass();
    ASSERT_TRUE(platform::ui::input::tapView(chooser->levelView()->moderatelyButton()));
    ASSERT_TRUE(pumpUntil([&] { return platform::runtime::cast<KWGAdjustAcceptViewController>(root->topViewController()) != nullptr; }));
    auto editor = platform::runtime::cast<KWGAdjustAcceptViewController>(root->topViewController());
    // 420 is the second of the three goals, so the middle button handed on its own level and not a
    // neighbour's.
    EXPECT_EQ(FLValueIn(editor->weeklyGoal(), VKUnit::kilocalorieUnit()), 420);
    // Instance variables and selectors are looked up by text at run time, so the compiler would
    // not notice a renamed one; these checks do.
    for (const char *ivar : {"_lightlyButton", "_moderatelyButton", "_veryButton"})
        EXPECT_NE(KWGActivityLevelView::runtimeClass()->instanceVariable(ivar), nullptr) << ivar;
    for (const char *sel : {"picker", "titleLabel"})
        EXPECT_TRUE(FLGSMetricsCell::runtimeClass()->instancesRespondToSelector(platform::runtime::selector(sel))) << sel;
}

}  // namespace
