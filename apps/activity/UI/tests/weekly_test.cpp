// The weekly summary: the graph's range and drawing, the totals block's
// rows and sizes, the digest's sentence, the bulletin's platters, the goal
// setting view's steps, the screen's two faces and "Done", the model's
// weekly dictionary, and dictionaries with hostile values.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "apps/activity/UI/activity_page.h"
#include "apps/activity/UI/tests/app_fixture.h"
#include "apps/activity/UI/weekly_summary.h"
#include "platform/bundle/bundle.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/health/fitness_week.h"
#include "platform/health/sample_day.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace health = platform::health;
using namespace apps;
using namespace apps::testing;
using platform::runtime::send;

namespace {

// Tests the weekly summary from its parts up to the whole screen. Small builders make a graph, a
// totals block, a bulletin or a goal setting view from plain numbers or from a summary dictionary,
// and the tests read back the drawing plan, the texts and the frames. Dictionary energies are in
// kilocalories and are converted when shown. The later tests present the screen from the launched
// activity page and have the health model build the dictionary itself. Language, locale, unit,
// layout direction, device variant and first weekday are global, so they are chosen before the
// view that should use them is made.
Id numbers(std::initializer_list<double> values) {
    std::vector<Id> out;
    for (double v : values) out.push_back(FLNumber(v));
    return std::make_shared<QFArray>(std::move(out));
}

class Weekly : public FitRingsTest {
  protected:
    // The expected texts hold English words, comma grouping and kilometres. Fixing the language
    // and the locale makes them independent of the machine's own settings.
    void SetUp() override {
        FitRingsTest::SetUp();
        setenv("LC_ALL", "en_US", 1);
        platform::bundle::setPreferredLanguages({"en-US"});
    }
    // What is undone here is shared by the whole process. Several tests leave kilojoules chosen
    // and the active time test ends on its own language and locale, which would otherwise carry
    // over into the next test.
    void TearDown() override {
        VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilocalorieUnit());
        platform::bundle::setPreferredLanguages({});
        unsetenv("LC_ALL");
        FitRingsTest::TearDown();
    }
    // Replaces the whole facts file with this one fact, creating its directory if needed. A totals
    // block chooses its rows by it, so call it before the block is made. A failed write ends just
    // this helper, not the test that called it.
    static void setBarometer(bool present) {
        platform::Value::Dictionary facts{{platform::motion::kBarometerFact, platform::Value(present)}};
        std::filesystem::create_directories(std::filesystem::path(platform::devicefacts::factsFilePath()).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(), platform::Value(facts),
                                                         platform::plist::Format::Xml));
    }
    // The frame is part of the result: the drawing plan places its columns and bars within this
    // width and the height of 47.5.
    static std::shared_ptr<FLWeeklyGoalGraphLayer> graph(const Id &totals, double goal, CGFloat width = 140) {
        auto layer = make<FLWeeklyGoalGraphLayer>(FLWeeklyGoalGraphLayer::runtimeClass(), "initWithDailyTotals:dailyGoal:colors:"_sel,
                                                  totals, goal, VUZOMetricColors::energyColors());
        layer->setFrame(CGRectMake(0, 0, width, 47.5f));
        return layer;
    }
    static std::shared_ptr<FLWeeklyGoalStatsView> stats(bool wheelchair, double energy = 3500, double brisk = 125, int32_t days = 7) {
        return make<FLWeeklyGoalStatsView>(
            FLWeeklyGoalStatsView::runtimeClass(),
            "initWithTotalEnergyBurn:totalBriskMinutes:totalSteps:isWheelchairUser:totalPushCount:totalFlights:totalDistance:totalDays:"
            "formattingManager:"_sel,
            energy, brisk, int32_t{54321}, wheelchair, int32_t{1234}, int32_t{42}, 12345.0, days,
            VUZOSharedApplication::sharedApplication()->formattingManager());
    }
    // Builds a complete dictionary in which the goal, the daily totals and the wheelchair use can
    // vary. Without totals the key is left out altogether, which is not the same as an empty
    // array. The count of 3 achieved days is fixed and need not agree with the totals given.
    static Id info(double goal, Id totals = nullptr, int64_t wheelchairUse = 1) {
        QFDictionary::Entries e{{health::kVKWeeklySummaryInfoMostRecentGoalKey, FLNumber(goal)},
                                {health::kVKWeeklySummaryInfoGoalAchievedCountKey, FLNumber(int64_t{3})},
                                {health::kVKWeeklySummaryInfoTotalEnergyBurnKey, FLNumber(3500.0)},
                                {health::kVKWeeklySummaryInfoTotalStepsKey, FLNumber(int64_t{54321})},
                                {health::kVKWeeklySummaryInfoWheelchairUseKey, FLNumber(wheelchairUse)},
                                {health::kVKWeeklySummaryInfoTotalPushCountKey, FLNumber(int64_t{1234})},
                                {health::kVKWeeklySummaryInfoTotalDistanceKey, FLNumber(12345.0)},
                                {health::kVKWeeklySummaryInfoFlightsClimbedKey, FLNumber(int64_t{42})},
                                {health::kVKWeeklySummaryInfoTotalBriskMinutesKey, FLNumber(125.0)}};
        if (totals) e[health::kVKWeeklySummaryInfoDailyTotalsKey] = totals;
        return std::make_shared<QFDictionary>(std::move(e));
    }
    // A negative recommendation leaves out the goal setting view. Zero shows it without a
    // recommendation, starting at the dictionary's goal, and a positive number shows it with that
    // number as the start.
    static std::shared_ptr<FLWeeklyGoalBulletinView> bulletin(const Id &dictionary, double recommended, uint64_t style = 1) {
        return make<FLWeeklyGoalBulletinView>(FLWeeklyGoalBulletinView::runtimeClass(),
                                              "initWithFrame:weeklySummaryInfo:recommendedGoal:style:formattingManager:"_sel,
                                              CGRectZero, dictionary, recommended, style,
                                              VUZOSharedApplication::sharedApplication()->formattingManager());
    }
    static std::shared_ptr<FLWeeklyGoalSettingView> setting(double kcal, bool show) {
        return make<FLWeeklyGoalSettingView>(
            FLWeeklyGoalSettingView::runtimeClass(), "initWithRecommendedNewGoal:showRecommendationInSummary:formattingManager:"_sel,
            VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), kcal), show,
            VUZOSharedApplication::sharedApplication()->formattingManager());
    }
    // Some labels carry attributed text and others plain text; the attributed one is taken when
    // there is one.
    static std::string sentence(const std::shared_ptr<UILabel> &label) {
        auto text = label->attributedText();
        return text ? text->string() : label->text();
    }
};

// ---- the graph ----

TEST_F(Weekly, TheGraphsRangeSpansTheTotalsAndTheGoal) {
    // The lower end is the smallest of the positive totals and the goal, less a tenth. The upper
    // end is the larger of the highest total and the goal plus a tenth. For 300, 450, 200 with
    // goal 500 that is 200 x 0.9 = 180 and 500 x 1.1 = 550; a total of 600 is above 550 and is
    // used as it is. Totals that are zero, negative or not finite do not count.
    struct Case {
        std::initializer_list<double> totals;
        double goal, minimum, maximum;
    } cases[] = {
        {{300, 450, 200}, 500, 180, 550},
        {{600, 300}, 500, 270, 600},
        {{500}, 500, 450, 550},
        {{}, 500, 450, 550},
        {{0, -20, 300}, 400, 270, 440},
        {{300, 200, 100, 100, 100, 100, 100, 900}, 500, 90, 900},  // the eighth widens the range
        {{NAN, INFINITY, 300}, 500, 270, 550},
    };
    for (const Case &c : cases) {
        auto g = graph(numbers(c.totals), c.goal);
        EXPECT_EQ(g->minRange(), c.minimum) << c.goal;
        EXPECT_EQ(g->maxRange(), c.maximum) << c.goal;
    }
}

TEST_F(Weekly, TheGraphDrawsBarsInTheGoalOrMoveColourAndDimsDaysWithoutATotal) {
    auto g = graph(numbers({300, 450, 200}), 500);
    auto plan = g->_drawingPlan();
    ASSERT_FALSE(plan.empty);
    ASSERT_EQ(plan.columns.size(), 7u);
    // The lowest 18 points are kept for the weekday initials, which puts the foot of the bars at
    // 29.5.
    CGFloat baseline = 47.5f - 18;
    EXPECT_EQ(plan.baseline, baseline);
    // The range runs from 180 to 550, so a goal of 500 lies 50 of 370 below the top. Of the 26.5
    // points between the top inset of 3 and the baseline that is about 3.6, and 6.6 is cut to 6.
    EXPECT_EQ(plan.goalLineY, std::floor(3 + (baseline - 3) * 50.0 / 370.0));
    // There are seven columns whatever the number of totals. The days after the third have no
    // entry in the array, so they get a dimmed initial and no bar.
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(plan.columns[i].bar, i < 3) << i;
        EXPECT_EQ(plan.columns[i].dimmed, i >= 3) << i;
        EXPECT_FALSE(plan.columns[i].met) << i;
        EXPECT_EQ(plan.columns[i].label, (std::vector<std::string>{"S", "M", "T", "W", "T", "F", "S"}[i]));
    }
    // A width of 140 gives columns of 20, so the first centre is at 10, moved by half a point to
    // 10.5.
    EXPECT_EQ(plan.columns[0].centre, std::floor(10.0) + 0.5f);

    auto over = graph(numbers({600, 300, 500, 0}), 500)->_drawingPlan();
    EXPECT_TRUE(over.columns[0].met);
    EXPECT_EQ(over.columns[0].barTop, 3) << "the tallest bar reaches the top";
    EXPECT_FALSE(over.columns[1].met);
    EXPECT_TRUE(over.columns[2].met) << "a total equal to the goal met it";
    // An entry of 0 is a day that has been recorded, unlike a day beyond the end of the array.
    // That is why its initial is not dimmed.
    EXPECT_FALSE(over.columns[3].bar) << "a day of 0: no bar";
    EXPECT_FALSE(over.columns[3].dimmed) << "but a normal initial";

    auto empty = graph(numbers({}), 500)->_drawingPlan();
    EXPECT_FALSE(empty.empty) << "the goal line and seven dimmed initials";
    for (const auto &c : empty.columns) EXPECT_TRUE(c.dimmed && !c.bar);
    // No goal and no array each make the plan empty, whereas an empty array above still gives the
    // goal line and the initials.
    EXPECT_TRUE(graph(numbers({300}), 0)->_drawingPlan().empty) << "goal 0: nothing";
    EXPECT_TRUE(graph(nullptr, 500)->_drawingPlan().empty) << "no totals: nothing";
    // A goal this close to zero is treated as no goal. The screen further down draws its line at
    // the same epsilon.
    EXPECT_TRUE(graph(numbers({300}), std::numeric_limits<double>::epsilon() / 2)->_drawingPlan().empty);
}

TEST_F(Weekly, TheGraphsColumnsFollowTheFirstWeekdayAndTheLayoutDirection) {
    // Weekdays are numbered from Sunday as 1, so 2 is Monday. The columns are then labelled from
    // Monday to Sunday.
    ASSERT_TRUE(health::setSetting(health::kSettingFirstDayOfWeekForWeeklyGoalCalculations, platform::Value(int64_t{2})));
    auto plan = graph(numbers({100, 200}), 500)->_drawingPlan();
    EXPECT_EQ(plan.columns[0].label, "M");
    EXPECT_EQ(plan.columns[6].label, "S");
    CGFloat left = plan.columns[0].centre;
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto rtl = graph(numbers({100, 200}), 500)->_drawingPlan();
    EXPECT_EQ(rtl.columns[0].label, "M");
    // The columns keep their order in the plan and just their centres are mirrored: 10.5 from the
    // left becomes 129.5.
    EXPECT_EQ(rtl.columns[0].centre, 140 - left) << "Monday from the right";
    // The direction is global and has to be put back for the tests that follow.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

TEST_F(Weekly, AnEmptyValueRangeDrawsTheBarsAtTheBaseline) {
    // Goal and total 5 kcal: the range is 5 to 5.
    auto g = graph(numbers({5}), 5);
    EXPECT_EQ(g->minRange(), g->maxRange());
    auto plan = g->_drawingPlan();
    EXPECT_EQ(plan.goalLineY, std::floor(plan.baseline));
    EXPECT_EQ(plan.columns[0].barTop, std::ceil(plan.baseline));
    // Drawn without fault.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(140, 47.5f), false, 2);
    g->drawInContext(UIGraphicsGetCurrentContext());
    UIGraphicsEndImageContext();
}

// ---- the totals block ----

TEST_F(Weekly, TheTotalsBlockShowsTheRowsThatApplyAtItsHeights) {
    // A wheelchair user gets four rows with or without a barometer. Others get five, and a sixth
    // when there is a barometer. Each row adds 41 points in variant 0 and 43 in variant 1, on top
    // of 40 and 42: six rows make 6 x 41 + 40 = 286 or 6 x 43 + 42 = 300.
    struct Case {
        bool wheelchair, barometer;
        int64_t variant;
        size_t rows;
        CGFloat height;
    } cases[] = {
        {true, true, 0, 4, 204},   {false, false, 0, 5, 245}, {false, true, 0, 6, 286},
        {true, false, 1, 4, 214},  {false, false, 1, 5, 257}, {false, true, 1, 6, 300},
    };
    for (const Case &c : cases) {
        // The barometer fact and the variant are in place before the block is made, because its
        // rows and sizes depend on them.
        setBarometer(c.barometer);
        platform::ui::setDeviceVariant(c.variant);
        auto s = stats(c.wheelchair);
        EXPECT_EQ(s->shownRows().size(), c.rows);
        EXPECT_EQ(s->separators().size(), c.rows);
        // The separators, one for each row, are not among the platter's subviews, so they do not
        // add to this count.
        EXPECT_EQ(s->statsPlatterView()->subviewList().size(), c.rows + 1) << "the heading and the rows";
        EXPECT_EQ(s->sizeThatFits(CGSizeMake(150, 500)).height, c.height) << c.wheelchair << c.barometer << c.variant;
        s->setFrame(CGRectMake(0, 0, 150, c.height));
        s->layoutSubviews();
        for (size_t i = 0; i < c.rows; ++i)
            EXPECT_NEAR(CGRectGetMaxY(s->separators()[i]->frame()), s->shownRows()[i]->frame().origin.y, 0.25) << "row under its separator";
    }
    setBarometer(true);
    auto w = stats(true);
    // Pushes and steps share one row: its title and its number change together, here from 54,321
    // steps to 1,234 pushes.
    EXPECT_EQ(w->stepsItemView()->titleLabel()->text(), "PUSHES");
    EXPECT_EQ(w->stepsItemView()->stringValue(), "1,234");
    auto s = stats(false);
    EXPECT_EQ(s->stepsItemView()->titleLabel()->text(), "STEPS");
    EXPECT_EQ(s->stepsItemView()->stringValue(), "54,321");
    EXPECT_EQ(s->flightsItemView()->stringValue(), "42");
    EXPECT_EQ(s->distanceItemView()->stringValue(), "12.3 km");
    EXPECT_EQ(s->energyItemView()->stringValue(), "3,500");
    // The average is the total divided by the days, 3500 / 7 = 500.
    EXPECT_EQ(s->averageCaloriesItemView()->stringValue(), "500");
    EXPECT_EQ(stats(false, 3500, 125, 0)->averageCaloriesItemView()->stringValue(), "0") << "no days: no division";
}

TEST_F(Weekly, RowTitlesFollowTheLayoutDirectionAndValuesKeepTheFullWidth) {
    for (bool rtl : {false, true}) {
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        auto row = stats(false)->energyItemView();
        row->setFrame(CGRectMake(0, 0, 140, 43));
        row->layoutSubviews();
        CGRect title = row->titleLabel()->frame();
        EXPECT_GT(title.size.width, 0);
        // A title is as wide as its text. It starts at 0, or in a right-to-left layout ends at the
        // row's right edge.
        EXPECT_EQ(title.origin.x, rtl ? 140 - title.size.width : 0) << rtl;
        // The value takes the full width in both directions. It is 17.5 high and ends 9 above the
        // bottom of the row, so it starts at 16.5.
        EXPECT_EQ(row->valueLabel()->frame(), CGRectMake(0, 43 - 9 - 17.5f, 140, 17.5f)) << rtl;
    }
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

TEST_F(Weekly, ActiveTimeIsHoursAndMinutesInTheLanguagesStyle) {
    // Minutes are cut, not rounded, so 59.9 stays "0h 59m" and does not become a full hour.
    // Negative and non-number values read as zero. A huge value has its hours held at the largest
    // 32-bit integer, with no minutes left over.
    struct Case {
        const char *language, *locale;
        double minutes;
        std::string expected;
    } cases[] = {
        {"en-GB", "en_GB", 125, "2h 5m"},      {"en-GB", "en_GB", 59.9, "0h 59m"},
        {"de-DE", "de_DE", 125, "2 Std., 5 Min."}, {"en-US", "en_US", NAN, "0h 0m"},
        {"en-US", "en_US", -30, "0h 0m"},      {"en-US", "en_US", 1e300, "2,147,483,647h 0m"},
    };
    for (const Case &c : cases) {
        // The language gives the words for hours and minutes and the locale the way numbers are
        // written, so both are set before the block formats its rows.
        platform::bundle::setPreferredLanguages({c.language});
        setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(stats(false, 0, c.minutes)->activeTimeItemView()->stringValue(), c.expected) << c.language << " " << c.minutes;
    }
}

TEST_F(Weekly, AUnitChangeReformatsTheEnergyRowsAndDistanceOnly) {
    auto s = stats(false);
    // The texts are copied before the unit changes, to compare with afterwards.
    std::string steps = s->stepsItemView()->stringValue(), time = s->activeTimeItemView()->stringValue();
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    // The new unit reaches the block while the loop is pumped. If it did not arrive, the
    // expectations below would fail on the old numbers, 3,500 and 500, instead of 3500 x 4.184 =
    // 14,644 and 500 x 4.184 = 2,092.
    pumpUntil([&] { return s->energyItemView()->titleLabel()->text() == "ACTIVE KILOJOULES"; });
    EXPECT_EQ(s->energyItemView()->stringValue(), "14,644");
    EXPECT_EQ(s->averageCaloriesItemView()->stringValue(), "2,092");
    EXPECT_EQ(s->stepsItemView()->stringValue(), steps);
    EXPECT_EQ(s->activeTimeItemView()->stringValue(), time);
}

// ---- the digest and the bulletin ----

TEST_F(Weekly, TheDigestSpeaksOfLastWeekOnTheFirstDayOfAFitnessWeek) {
    // The afternoon is a Saturday: the week began on Sunday.
    auto thisWeek = bulletin(info(500, numbers({600, 300})), -1);
    // The 3 comes from the dictionary's achieved count. The sentence does not count the totals, of
    // which just one here reaches the goal.
    EXPECT_EQ(sentence(thisWeek->digestView()->digestLabel()), "This week you beat your daily Move goal 3 times. Your goal is 500 CAL.");
    // Day 7 is Saturday, so the same afternoon is now the first day of its week. That week has
    // nothing to report yet, hence "Last week" and "was".
    ASSERT_TRUE(health::setSetting(health::kSettingFirstDayOfWeekForWeeklyGoalCalculations, platform::Value(int64_t{7})));
    auto lastWeek = bulletin(info(500, numbers({600, 300})), -1);
    EXPECT_EQ(sentence(lastWeek->digestView()->digestLabel()), "Last week you beat your daily Move goal 3 times. Your goal was 500 CAL.");
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    // The dictionary's goal stays in kilocalories whatever the user's unit is. The Saturday
    // setting still holds, so the sentence again speaks of last week.
    auto kj = bulletin(info(2001.7, numbers({600})), -1);
    EXPECT_EQ(sentence(kj->digestView()->digestLabel()), "Last week you beat your daily Move goal 3 times. Your goal was 8,375 KJ.")
        << "2001.7 kcal is 8375.1 kJ, cut to a whole number";
}

TEST_F(Weekly, TheBulletinStacksTwoOrThreePlattersAsTheRecommendationAsks) {
    // Fixes the row count, which the heights below and the five rows expected near the end depend
    // on.
    setBarometer(false);
    struct Case {
        double recommended;
        bool setting;
        double start;
        bool recommendation;
    } cases[] = {{-1, false, 0, false}, {-5, false, 0, false}, {0, true, 500, false}, {250, true, 250, true}};
    for (const Case &c : cases) {
        auto b = bulletin(info(500, numbers({600, 300})), c.recommended);
        EXPECT_EQ(b->subviewList().size(), c.setting ? 3u : 2u) << c.recommended;
        ASSERT_EQ(b->settingView() != nullptr, c.setting) << c.recommended;
        CGSize size = b->sizeThatFits(CGSizeMake(156, 1000));
        // The platters are 4 narrower than the bulletin, so the expected heights are measured at
        // 152 for a width of 156.
        CGFloat digest = b->digestView()->sizeThatFits(CGSizeMake(152, 1000)).height;
        CGFloat totals = b->statsView()->sizeThatFits(CGSizeMake(152, 1000)).height;
        CGFloat expected = digest + totals + 10;
        // A third platter adds its own height and one more gap of 2.
        if (c.setting) expected += b->settingView()->sizeThatFits(CGSizeMake(152, 1000)).height + 2;
        EXPECT_EQ(size.height, expected) << c.recommended;
        b->setFrame(CGRectMake(0, 0, size.width, size.height));
        b->layoutSubviews();
        EXPECT_EQ(b->bounds().size.height, expected);
        EXPECT_EQ(b->statsView()->frame().origin.y, CGRectGetMaxY(b->digestView()->frame()) + 2);
        if (!c.setting) {
            // Without a setting view there is no new goal to save, and the bulletin says so with
            // null rather than with the old goal.
            EXPECT_EQ(b->weeklyGoal(), nullptr);
            continue;
        }
        // A recommendation of 0 starts the setting view at the current goal of 500; 250 starts it
        // at 250.
        EXPECT_EQ(FLValueIn(b->weeklyGoal(), VKUnit::kilocalorieUnit()), c.start);
        EXPECT_EQ(sentence(b->settingView()->recommendedGoalLabel()).find("250") != std::string::npos, c.recommendation);
    }
    auto digest = bulletin(info(500, numbers({600})), -1)->digestView();
    // The two texts are measured at 140, which is 12 less than the platter's width, and each
    // height is rounded up on its own. Rounding the sum instead could come out a point smaller.
    // The remaining 85 do not depend on the texts.
    CGFloat title = std::ceil(digest->titleLabel()->attributedText()->boundingRectWithSizeOptionsContext(CGSizeMake(140, 0), 1, nullptr).size.height);
    CGFloat line = std::ceil(digest->digestLabel()->attributedText()->boundingRectWithSizeOptionsContext(CGSizeMake(140, 0), 1, nullptr).size.height);
    EXPECT_EQ(digest->sizeThatFits(CGSizeMake(152, 1000)).height, title + line + 85);
    EXPECT_EQ(bulletin(info(500), -1, 0)->digestView()->digestPlatterView()->roundedCorners(), 12u) << "style 0: bottom corners";
    EXPECT_EQ(bulletin(info(500), -1, 1)->digestView()->digestPlatterView()->roundedCorners(), platform::shell::kWUISPlatterCornerAll);
    EXPECT_EQ(bulletin(info(500), -1, 0)->statsView()->statsPlatterView()->roundedCorners(), platform::shell::kWUISPlatterCornerAll);
    // Just the value 2 switches to pushes. With no barometer, the five rows mean steps and the
    // four mean pushes.
    EXPECT_EQ(bulletin(info(500, nullptr, 1), -1)->statsView()->shownRows().size(), 5u) << "wheelchair use 1: steps";
    EXPECT_EQ(bulletin(info(500, nullptr, 2), -1)->statsView()->shownRows().size(), 4u) << "only 2 means pushes";
}

TEST_F(Weekly, HostileDictionaryValuesReadAsZeroOrClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each entry has a wrong type, a wrong sign or a number that does not fit, and the distance
    // and wheelchair use are left out. A dictionary like this must still give a bulletin that can
    // be measured and laid out.
    QFDictionary::Entries e{{health::kVKWeeklySummaryInfoMostRecentGoalKey, FLNumber(NAN)},
                            {health::kVKWeeklySummaryInfoGoalAchievedCountKey, FLNumber(-4.0)},
                            {health::kVKWeeklySummaryInfoDailyTotalsKey, std::make_shared<QFString>("not an array")},
                            {health::kVKWeeklySummaryInfoTotalEnergyBurnKey, FLNumber(inf)},
                            {health::kVKWeeklySummaryInfoTotalStepsKey, FLNumber(1e30)},
                            {health::kVKWeeklySummaryInfoTotalPushCountKey, FLNumber(-inf)},
                            {health::kVKWeeklySummaryInfoFlightsClimbedKey, std::make_shared<QFString>("12")},
                            {health::kVKWeeklySummaryInfoTotalBriskMinutesKey, FLNumber(-inf)}};
    Id hostile = std::make_shared<QFDictionary>(std::move(e));
    EXPECT_EQ(FLWeeklySummaryDouble(hostile, health::kVKWeeklySummaryInfoMostRecentGoalKey), 0);
    EXPECT_EQ(FLWeeklySummaryCount(hostile, health::kVKWeeklySummaryInfoGoalAchievedCountKey), 0);
    // A finite count that is too large is held at the largest 32-bit value, 2,147,483,647.
    // Converting 1e30 to an integer directly would be undefined in C++.
    EXPECT_EQ(FLWeeklySummaryCount(hostile, health::kVKWeeklySummaryInfoTotalStepsKey), std::numeric_limits<int32_t>::max());
    // The string "12" is not read as a number; an entry of another type counts as 0.
    EXPECT_EQ(FLWeeklySummaryCount(hostile, health::kVKWeeklySummaryInfoFlightsClimbedKey), 0);
    // A recommendation of 0 brings in the setting view as well, so that it too has to start from
    // the unusable goal.
    auto b = bulletin(hostile, 0);
    b->setFrame(CGRectMake(0, 0, 156, b->sizeThatFits(CGSizeMake(156, 1000)).height));
    b->layoutSubviews();
    EXPECT_TRUE(b->digestView()->graphLayer()->_drawingPlan().empty);
    EXPECT_EQ(b->statsView()->stepsItemView()->stringValue(), "2,147,483,647");
    // An infinite energy reads as 0 and is not held at a maximum, unlike the large finite count.
    EXPECT_EQ(b->statsView()->energyItemView()->stringValue(), "0");
    EXPECT_EQ(b->statsView()->activeTimeItemView()->stringValue(), "0h 0m");
    EXPECT_TRUE(bulletin(nullptr, -1)->digestView()->graphLayer()->_drawingPlan().empty) << "no dictionary at all";
}

// ---- the goal setting view ----

TEST_F(Weekly, TheSettingViewStepsFromTheNearestStepOneTapAtATime) {
    auto v = setting(612.7, true);
    // The text cuts 612.7 to 612, but the goal itself is not stepped until the first tap.
    EXPECT_EQ(sentence(v->recommendedGoalLabel()), "Based on your recent activity, try a daily Move goal of 612 CAL.");
    EXPECT_EQ(v->energyLabel()->text(), "612 CAL");
    v->minusButton()->sendActionsForControlEvents(UIControlEventTouchDown);
    // 612.7 rounds to 610, and one step down is 600. The plus button on a fresh view goes from the
    // same 610 to 620.
    EXPECT_EQ(FLValueIn(v->weeklyGoal(), VKUnit::kilocalorieUnit()), 600);
    auto w = setting(612.7, true);
    w->plusButton()->sendActionsForControlEvents(UIControlEventTouchDown);
    EXPECT_EQ(FLValueIn(w->weeklyGoal(), VKUnit::kilocalorieUnit()), 620);
    // Three seconds would bring six more steps in the Move goal editor. Here a touch is one step
    // and there is no timer to stop after a direct call.
    advance(3);
    EXPECT_EQ(FLValueIn(w->weeklyGoal(), VKUnit::kilocalorieUnit()), 620) << "holding does not repeat";
    EXPECT_EQ(w->crownInputSequencer()->offset(), 620);
    // 9995 rounds to 10000, and the step beyond it is held at 9999. The second step starts from
    // 9999, rounds to 10000 again and ends at the same limit.
    auto top = setting(9995, true);
    top->incrementEnergy(nullptr);
    top->incrementEnergy(nullptr);
    EXPECT_EQ(FLValueIn(top->weeklyGoal(), VKUnit::kilocalorieUnit()), 9999);
    EXPECT_EQ(sentence(setting(612.7, false)->recommendedGoalLabel()), "Set your daily Move goal for this week.");
}

TEST_F(Weekly, TheSettingViewsCrownAndUnitChangeMoveTheGoalAndOnlyTheUnitChangeTheSentence) {
    auto v = setting(500, true);
    v->crownInputSequencer()->setOffset(733);
    // The callback is called by hand after the offset is set. It rounds 733 to the step 730 and
    // leaves the sentence as it was.
    v->crownInputSequencerOffsetDidChange(nullptr);
    EXPECT_EQ(v->energyLabel()->text(), "730 CAL");
    EXPECT_NE(sentence(v->recommendedGoalLabel()).find("500"), std::string::npos) << "the sentence keeps its number";
    VUZOSharedApplication::sharedApplication()->unitManager()->setUserActiveEnergyBurnedUnit(VKUnit::kilojouleUnit());
    // The upper limit of 39999 is the sign that the unit change has reached the view.
    pumpUntil([&] { return v->crownInputSequencer()->endOffset() == 39999; });
    EXPECT_EQ(v->energyLabel()->text(), "3,054 KJ");
    // The sentence now takes the goal as it stands and not the first recommendation: 730 x 4.184
    // is 3054.3 and is shown as 3,054, while 500 would have given 2,092.
    EXPECT_EQ(sentence(v->recommendedGoalLabel()), "Based on your recent activity, try a daily Move goal of 3,054 KJ.");
}

TEST_F(Weekly, TheSettingViewIsSixtyPointsTallerThanItsTwoTextsAndLaysOutUnderThem) {
    auto v = setting(500, false);
    v->setFrame(CGRectMake(0, 0, 152, 100));
    v->layoutSubviews();
    // The layout uses the text heights found by the last sizeThatFits, which are 0 until it has
    // been called. Two gaps of 10 then put the energy view at 20.
    EXPECT_EQ(v->recommendedGoalLabel()->frame().origin.y, 10) << "before any size: heights 0";
    EXPECT_EQ(v->energyView()->frame().origin.y, 20);
    CGSize size = v->sizeThatFits(CGSizeMake(152, 1000));
    // The texts are measured 18 narrower than the view. Measuring at the full 152 could give fewer
    // lines and a height that is too small.
    CGFloat title = std::ceil(v->titleLabel()->sizeThatFits(CGSizeMake(134, 1000)).height);
    CGFloat text = std::ceil(v->recommendedGoalLabel()->sizeThatFits(CGSizeMake(134, 1000)).height);
    EXPECT_EQ(size.height, title + text + 60);
    v->layoutSubviews();
    // After the measurement the same layout moves down by both text heights. Whoever sizes this
    // view by hand has to call sizeThatFits before layoutSubviews.
    EXPECT_EQ(v->energyView()->frame().origin.y, title + text + 20);
    EXPECT_EQ(v->plusButton()->frame().origin.x, 152 - 39);
}

TEST_F(Weekly, AGoalOfAnotherKindGivesTheSentenceWithoutARecommendationAndALogLine) {
    // The sink has to exist before the view is made, because the line is logged while the view
    // builds its sentence.
    platform::log::MemorySink sink;
    auto v = make<FLWeeklyGoalSettingView>(
        FLWeeklyGoalSettingView::runtimeClass(), "initWithRecommendedNewGoal:showRecommendationInSummary:formattingManager:"_sel,
        VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnit(), 500), true,
        VUZOSharedApplication::sharedApplication()->formattingManager());
    EXPECT_EQ(sentence(v->recommendedGoalLabel()), "Set your daily Move goal for this week.");
    EXPECT_TRUE(sink.contains("Cannot display weekly goal recommendation because user active energy burned unit kcal is not compatible "
                              "with weekly goal unit m"));
}

// ---- the screen ----

TEST_F(Weekly, TheScreenShowsTheMessageWithoutAGoalAndTheBulletinWithOne) {
    // A goal counts when it is greater than epsilon. Epsilon itself still gives the message, and
    // the next larger double gives the bulletin.
    struct Case {
        Id dictionary;
        bool content;
    } cases[] = {{nullptr, false},
                 {info(0), false},
                 {info(std::numeric_limits<double>::epsilon()), false},
                 {info(std::nextafter(std::numeric_limits<double>::epsilon(), 1.0)), true},
                 {info(500, numbers({300})), true}};
    for (const Case &c : cases) {
        auto vc = make<FLWeeklySummaryViewController>(FLWeeklySummaryViewController::runtimeClass(),
                                                      "initWithWeeklySummaryInfo:formattingManager:"_sel, c.dictionary,
                                                      VUZOSharedApplication::sharedApplication()->formattingManager());
        // Asking for the view loads it, and its parts do not exist before that.
        vc->view();
        EXPECT_EQ(vc->scrollView() != nullptr, c.content);
        EXPECT_EQ(vc->weeklyGoalSummaryView() != nullptr, c.content);
        // Exactly one of the two faces is built: the label takes the place of the scroll view and
        // the bulletin.
        EXPECT_EQ(vc->notEnoughDataLabel() != nullptr, !c.content);
        EXPECT_EQ(vc->kuic_applicationStatusBarItem()->title(), "Done");
        if (!c.content) {
            EXPECT_EQ(vc->notEnoughDataLabel()->textAlignment(), QFTextAlignmentCenter);
            continue;
        }
        // The offset is moved away from the top first, otherwise the check after the layout would
        // pass without any reset.
        vc->scrollView()->setContentOffset(CGPointMake(0, 80));
        vc->viewWillLayoutSubviews();
        EXPECT_EQ(vc->scrollView()->contentOffset().y, 0) << "a layout pass returns to the top";
        EXPECT_EQ(vc->scrollView()->contentSize().height, vc->weeklyGoalSummaryView()->frame().size.height);
    }
}

// Closed, it hands the crown and the press menu back to the activity page.
TEST_F(Weekly, TheActivityPagesWeeklySummaryClosesOnDone) {
    launch();
    auto page = page0();
    ASSERT_TRUE(page->actionController());
    // The page gets its summary some time after launch, and the weekly summary is opened from what
    // the page holds.
    ASSERT_TRUE(pumpUntil([&] { return page->latestWeeklySummaryInfo() != nullptr; }));
    // The page's layout view must have the crown before the summary opens, so that the later check
    // shows it being given back.
    ASSERT_TRUE(pumpUntil([&] { return page->layoutView()->isFirstResponder(); }));
    page->_viewWeeklySummary();
    ASSERT_TRUE(pumpUntil([&] { return platform::runtime::cast<FLWeeklySummaryViewController>(page->presentedViewController()) != nullptr; }));
    auto vc = platform::runtime::cast<FLWeeklySummaryViewController>(page->presentedViewController());
    ASSERT_NE(vc->weeklyGoalSummaryView(), nullptr) << "the sample day has a goal";
    // "Done" is the status bar title. Posting the notification has the same effect as the tap,
    // with no particular bar item named as its sender.
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(KUICStatusBarTitleTappedNotification, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return page->presentedViewController() == nullptr; }));
    EXPECT_TRUE(page->layoutView()->isFirstResponder());
    // The offset is taken after the summary has closed, so the movement that follows can come just
    // from the crown turn.
    const CGFloat top = page->layoutView()->contentOffset().y;
    EXPECT_TRUE(input::rotateCrown(60));
    EXPECT_TRUE(pumpUntil([&] { return page->layoutView()->contentOffset().y > top; })) << "the crown scrolls the page";
    auto menu = platform::runtime::cast<KUICActionController>(input::firmPress());
    ASSERT_NE(menu, nullptr) << "a firm press shows the menu again";
    // The menu is closed again so that it is not left open at the end of the test.
    menu->dismiss();
}

// ---- the model's dictionary ----

TEST_F(Weekly, TheModelSummarisesTheFitnessWeekSoFarOrTheWeekBeforeOnItsFirstDay) {
    // The sample day is Saturday 14 June; seed Wednesday too.
    ASSERT_TRUE(health::seedSampleDay(kAfternoon - 3 * 86400));
    // This local hides the fixture's info(): the dictionary comes from the health model here and
    // is not made up.
    Id info = health::VKWeeklySummaryInfoForDate(kAfternoon);
    auto totals = platform::runtime::cast<QFArray>(platform::runtime::cast<QFDictionary>(info)->objectForKey(
        health::kVKWeeklySummaryInfoDailyTotalsKey));
    ASSERT_NE(totals, nullptr);
    EXPECT_EQ(totals->count(), 7u) << "Sunday to Saturday";
    double day = platform::runtime::cast<QFNumber>(totals->objectAtIndex(6))->doubleValue();
    EXPECT_NEAR(day, 272.9, 0.01);
    // With Sunday at index 0, Wednesday is 3 and Saturday 6. Both days were seeded alike, so their
    // totals must agree.
    EXPECT_NEAR(platform::runtime::cast<QFNumber>(totals->objectAtIndex(3))->doubleValue(), day, 1e-9);
    EXPECT_EQ(FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoMostRecentGoalKey), 500);
    // About 273 kcal on each seeded day is below the goal of 500, so no day counts as achieved.
    EXPECT_EQ(FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoGoalAchievedCountKey), 0);
    // The days without samples add nothing, so the week's total is the two seeded days.
    EXPECT_NEAR(FLWeeklySummaryDouble(info, health::kVKWeeklySummaryInfoTotalEnergyBurnKey), 2 * day, 1e-9);
    EXPECT_EQ(FLWeeklySummaryCount(info, health::kVKWeeklySummaryInfoWheelchairUseKey), 1) << "the sample walker";
    // Monday first: on Monday 16 June the summary is of the week before.
    ASSERT_TRUE(health::setSetting(health::kSettingFirstDayOfWeekForWeeklyGoalCalculations, platform::Value(int64_t{2})));
    // Two days after the Saturday is the Monday that starts a new week. The summary therefore
    // covers Monday 9 to Sunday 15 June, with Saturday at index 5. Wednesday the 11th is in that
    // week too, so the total is again two days.
    Id monday = health::VKWeeklySummaryInfoForDate(kAfternoon + 2 * 86400);
    auto lastWeek = platform::runtime::cast<QFArray>(platform::runtime::cast<QFDictionary>(monday)->objectForKey(
        health::kVKWeeklySummaryInfoDailyTotalsKey));
    ASSERT_EQ(lastWeek->count(), 7u);
    EXPECT_NEAR(platform::runtime::cast<QFNumber>(lastWeek->objectAtIndex(5))->doubleValue(), day, 1e-9) << "Saturday";
    EXPECT_NEAR(FLWeeklySummaryDouble(monday, health::kVKWeeklySummaryInfoTotalEnergyBurnKey), 2 * day, 1e-9);
}

// ---- names and formats ----

TEST_F(Weekly, TheAccessibilityBundlesFindTheWeeklyNames) {
    // The names are strings resolved at run time, so a renamed class, member or method would still
    // compile and would be noticed here. A class without selectors to check has an empty list.
    struct Case {
        const char *cls;
        std::vector<const char *> ivars, selectors;
    } cases[] = {
        {"FLWeeklyGoalGraphLayer", {"_dailyTotals", "_dailyGoal"}, {}},
        {"FLWeeklyGoalDigestView", {"_digestPlatterView", "_graphLayer"}, {"layoutSubviews"}},
        {"FLWeeklyGoalStatsView", {"_activeTimeItemView"}, {"_updateTotalBriskMinutes:"}},
        {"FLWeeklyGoalStatsItemView", {"_titleLabel", "_valueLabel"}, {}},
        {"FLWeeklyGoalSettingView", {"_energyLabel", "_minusButton", "_plusButton"}, {}},
    };
    for (const Case &c : cases) {
        auto cls = platform::runtime::classFromString(c.cls);
        // The checks below go through this pointer, so a class that is not found ends the test
        // here.
        ASSERT_NE(cls, nullptr) << c.cls;
        for (const char *ivar : c.ivars) EXPECT_NE(cls->instanceVariable(ivar), nullptr) << c.cls << " " << ivar;
        for (const char *sel : c.selectors)
            EXPECT_TRUE(cls->instancesRespondToSelector(platform::runtime::selector(sel))) << c.cls << " " << sel;
    }
    EXPECT_TRUE(platform::runtime::classFromString("FLWeeklyGoalGraphLayer")->isSubclassOfClass(CALayer::runtimeClass()));
}

TEST(FLFormatCheckedIntegers, ATranslationWhoseConversionsDoNotFitGivesTheEnglishForm) {
    // The English form is the fallback, so its own conversions have to match the two integers
    // passed.
    const std::string english = "Beat it %ld times by %ld.";
    // A translation may put the numbers in another order with positions, and may use any of the
    // integer conversions shown. It is refused when it asks for a string or an object, has too few
    // or too many conversions, mixes numbered and plain ones, or ends in a lone percent sign.
    // Formatting with such a text could read an argument that is missing or of another type, so
    // the whole English sentence is used instead.
    struct Case {
        std::string translation, expected;
    } cases[] = {
        {"%ld times, %ld", "3 times, 1,500"},
        {"%2$ld by %1$ld", "1,500 by 3"},
        {"%d and %lld", "3 and 1,500"},
        {"%@ times %ld", "Beat it 3 times by 1,500."},
        {"%ld times", "Beat it 3 times by 1,500."},
        {"%ld %ld %ld", "Beat it 3 times by 1,500."},
        {"%s %ld", "Beat it 3 times by 1,500."},
        {"%1$ld %ld", "Beat it 3 times by 1,500."},
        {"%ld%", "Beat it 3 times by 1,500."},
    };
    for (const Case &c : cases) EXPECT_EQ(FLFormatCheckedIntegers(c.translation, english, {3, 1500}), c.expected) << c.translation;
}

}  // namespace
