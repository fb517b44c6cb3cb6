/*
 * Checks the arithmetic on a day's activity rings: whether two summaries differ enough to matter,
 * and what value, remainder and completed share a ring has. The summary helper builds each input
 * with fixed goals, and the functions under test read it through a goal type number. 1 is move, 2
 * is exercise and 3 is stand; 4 means all rings in a comparison but no single ring elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "notifications/activity/activity_summary_fit_summary_feed.h"

namespace health = platform::health;
using health::VKQuantity;
using health::VKUnit;
using notifications::VKActivitySummary;

namespace {

// The move goal can be changed by the caller, while exercise is fixed at 30 minutes and stand at
// 12 hours. Every quantity gets its own unit, since the measures read them back as energy, time or
// a count.
std::shared_ptr<VKActivitySummary> summary(double move, double exercise, double stand, double moveGoal = 500) {
    auto s = std::make_shared<VKActivitySummary>();
    s->setActiveEnergyBurned(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), move));
    s->setActiveEnergyBurnedGoal(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), moveGoal));
    s->setOvrinExerciseTime(VKQuantity::quantityWithUnitDoubleValue(VKUnit::minuteUnit(), exercise));
    s->setOvrinExerciseTimeGoal(VKQuantity::quantityWithUnitDoubleValue(VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(VKQuantity::quantityWithUnitDoubleValue(VKUnit::countUnit(), stand));
    s->setOvrinStandHoursGoal(VKQuantity::quantityWithUnitDoubleValue(VKUnit::countUnit(), 12));
    return s;
}

TEST(RingMeasures, NoticeablyDifferentComparesTheNamedRingsInWholeUnits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values are cut to whole units before they are compared. 99.6 and 100.2 become 99 and 100 and
    // differ, though just 0.6 apart, while 100.2 and 100.9 both become 100. 3e12 is beyond a
    // 32-bit integer, so cutting must not overflow, and a value that is not a number counts as
    // different.
    struct Case {
        const char *what;
        double moveA, exerciseA, moveB, exerciseB;
        std::optional<std::set<uint64_t>> types;
        bool different;
    } cases[] = {
        {"99.6 and 100.2 are 99 and 100", 99.6, 10, 100.2, 10, std::set<uint64_t>{1}, true},
        {"100.2 and 100.9 are both 100", 100.2, 10, 100.9, 10, std::set<uint64_t>{1}, false},
        {"exercise alone ignores move", 100, 10, 400, 10, std::set<uint64_t>{2}, false},
        {"all rings by 4", 100, 10, 100, 11, std::set<uint64_t>{4}, true},
        {"all rings without a set", 100, 10, 100, 11, std::nullopt, true},
        {"a set naming no ring", 100, 10, 400, 20, std::set<uint64_t>{0}, false},
        {"past the integer range, equal", 3e12, 10, 3e12, 10, std::set<uint64_t>{1}, false},
        {"not a number always differs", nan, 10, 100, 10, std::set<uint64_t>{1}, true},
    };
    for (const auto &c : cases) {
        // Stand is 5 on both sides and the goals match, so the outcome rests on move and exercise
        // alone.
        auto a = summary(c.moveA, c.exerciseA, 5);
        auto b = summary(c.moveB, c.exerciseB, 5);
        EXPECT_EQ(notifications::isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(*a, b, c.types,
                                                                                                       nullptr),
                  c.different)
            << c.what;
    }
    // With no summary to compare against, the answer is "different", so a first summary is not
    // taken as unchanged.
    EXPECT_TRUE(notifications::isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(
        *summary(1, 1, 1), nullptr, std::nullopt, nullptr));
}

TEST(RingMeasures, ValuesRemainingAndPercentByGoalType) {
    auto s = summary(520, 15, 6);
    auto units = std::make_shared<platform::fitness::VUZOUnitManager>();
    // The remainder is not held at zero: 500 - 520 gives -20 once the goal is passed. A null unit
    // manager is accepted here.
    EXPECT_DOUBLE_EQ(notifications::remainingValueForGoalTypeUnitManager(*s, 1, nullptr), -20);
    EXPECT_DOUBLE_EQ(notifications::remainingValueForGoalTypeUnitManager(*s, 2, nullptr), 15);
    EXPECT_DOUBLE_EQ(notifications::valueForGoalTypeUnitManager(*s, 3, units), 6);
    // The share is a fraction and not a number out of a hundred: 15 of 30 minutes is 0.5.
    EXPECT_DOUBLE_EQ(notifications::percentCompleteForGoalType(*s, 2), 0.5);
    // Neither 0 nor 4 picks out one ring, so all three measures answer 0 instead of failing.
    for (uint64_t none : {0u, 4u}) {
        EXPECT_EQ(notifications::valueForGoalTypeUnitManager(*s, none, units), 0);
        EXPECT_EQ(notifications::remainingValueForGoalTypeUnitManager(*s, none, units), 0);
        EXPECT_EQ(notifications::percentCompleteForGoalType(*s, none), 0);
    }
}

}  // namespace
