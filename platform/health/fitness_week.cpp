/*
 * Works out weekdays and week starts from calendar day indexes and the user's first-day setting,
 * then builds the weekly summary from daily sums in the store. The summary covers two separate
 * ranges: the fitness week, and the seven days that end with the given date.
 */
#include "platform/health/fitness_week.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/health/store.h"
#include "platform/health/types.h"

namespace platform::health {

using runtime::Id;
using runtime::QFCalendar;
using runtime::QFNumber;

int64_t VKDaysInAWeek() { return 7; }

int64_t VKFirstDayOfWeekForWeeklyGoalCalculations() {
    int64_t day = setting(kSettingFirstDayOfWeekForWeeklyGoalCalculations).intValue(1);
    // A stored value such as 0 or 8 falls back to 1, so callers can rely on 1 to 7.
    return day >= 1 && day <= 7 ? day : 1;
}

int64_t VKWeekdayOfDate(double seconds) {
    // Day 0, 1 January 2001, was a Monday.
    int64_t index = QFCalendar::dayIndex(seconds);
    // Index 0 gives 1 + 1 = 2, Monday. The second remainder is needed because C++ keeps the sign:
    // index -2 gives -1, then 6, then 7, Saturday.
    return ((index + 1) % 7 + 7) % 7 + 1;
}

double VKStartOfFitnessWeekBeforeDate(double seconds) {
    // For a Sunday (1) in a week that starts on Monday (2), -1 becomes 6, so the week began six
    // days back. On the first day itself the result is 0.
    int64_t back = ((VKWeekdayOfDate(seconds) - VKFirstDayOfWeekForWeeklyGoalCalculations()) % 7 + 7) % 7;
    return QFCalendar::startOfDayByAddingDays(-back, seconds);
}

Id vk_startOfFitnessWeekBeforeDate(const QFCalendar &, const Id &date) {
    auto d = runtime::cast<runtime::QFDate>(date);
    // A null or non-date argument means the current time.
    double seconds = d ? d->timeIntervalSinceReferenceDate() : dispatch::currentDateSinceReferenceDate();
    return std::make_shared<runtime::QFDate>(VKStartOfFitnessWeekBeforeDate(seconds));
}

namespace {
Id number(double v) { return std::make_shared<QFNumber>(v); }
Id number(int64_t v) { return std::make_shared<QFNumber>(v); }
// The clamp keeps the value inside the int64_t range, which ends near 9.22e18, before rounding;
// NaN and infinities become 0.
int64_t whole(double v) { return std::isfinite(v) ? static_cast<int64_t>(std::llround(std::clamp(v, -9e18, 9e18))) : 0; }
}  // namespace

Id VKWeeklySummaryInfoForDate(double seconds) {
    double today = QFCalendar::startOfDay(seconds);
    double weekStart = VKStartOfFitnessWeekBeforeDate(seconds);
    double first = weekStart, last = today;  // days [first, last]
    // With weeks from Sunday, a Wednesday covers Sunday to Wednesday, four days, while a Sunday
    // covers the previous Sunday to Saturday.
    if (weekStart == today) {
        first = QFCalendar::startOfDayByAddingDays(-VKDaysInAWeek(), weekStart);
        last = QFCalendar::startOfDayByAddingDays(-1, weekStart);
    }
    double energy = 0, brisk = 0, steps = 0, pushes = 0, distance = 0, flights = 0, recentGoal = 0;
    int64_t achieved = 0;
    std::vector<Id> totals;
    // Steps by calendar day, not by 86400 seconds, since a day with a clock change can last 23 or
    // 25 hours.
    for (double day = first; day <= last; day = QFCalendar::startOfDayByAddingDays(1, day)) {
        double next = QFCalendar::startOfDayByAddingDays(1, day);
        double move = sumOfSamples(VKQuantityTypeIdentifierActiveEnergyBurned, day, next);
        energy += move;
        brisk += sumOfSamples(VKQuantityTypeIdentifierOvrinExerciseTime, day, next);
        steps += sumOfSamples(VKQuantityTypeIdentifierStepCount, day, next);
        pushes += sumOfSamples(VKQuantityTypeIdentifierPushCount, day, next);
        distance += sumOfSamples(VKQuantityTypeIdentifierDistanceWalkingRunning, day, next);
        flights += sumOfSamples(VKQuantityTypeIdentifierFlightsClimbed, day, next);
        totals.push_back(number(move));
        // The qualifier is needed because the new variable already hides the function of the same
        // name. Days without a goal count as 0 and can neither be achieved nor replace the most
        // recent goal.
        double goal = health::goal(VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(day)).value_or(0);
        if (goal > 0) {
            recentGoal = goal;
            if (move >= goal) ++achieved;
        }
        if (totals.size() > 7) break;  // a day the calendar cannot place
    }
    double move7 = 0, goals7 = 0;
    // Summed afresh because this range ignores the week start: on a Wednesday it runs from the
    // Thursday before.
    for (int64_t back = 6; back >= 0; --back) {
        double day = QFCalendar::startOfDayByAddingDays(-back, seconds);
        move7 += sumOfSamples(VKQuantityTypeIdentifierActiveEnergyBurned, day, QFCalendar::startOfDayByAddingDays(1, day));
        goals7 += goal(VKQuantityTypeIdentifierActiveEnergyBurned, QFCalendar::dayIndex(day)).value_or(0);
    }
    runtime::QFDictionary::Entries info{
        {kVKWeeklySummaryInfoMostRecentGoalKey, number(recentGoal)},
        {kVKWeeklySummaryInfoGoalAchievedCountKey, number(achieved)},
        {kVKWeeklySummaryInfoDailyTotalsKey, std::make_shared<runtime::QFArray>(std::move(totals))},
        {kVKWeeklySummaryInfoTotalEnergyBurnKey, number(energy)},
        {kVKWeeklySummaryInfoTotalStepsKey, number(whole(steps))},
        {kVKWeeklySummaryInfoWheelchairUseKey, number(characteristic(kCharacteristicWheelchairUse).intValue(0))},
        {kVKWeeklySummaryInfoTotalPushCountKey, number(whole(pushes))},
        {kVKWeeklySummaryInfoTotalDistanceKey, number(distance)},
        {kVKWeeklySummaryInfoFlightsClimbedKey, number(whole(flights))},
        {kVKWeeklySummaryInfoTotalBriskMinutesKey, number(brisk)},
        {"days", number(int64_t{7})},
        {"moveTotal", number(move7)},
        {"moveGoalTotal", number(goals7)},
    };
    return std::make_shared<runtime::QFDictionary>(std::move(info));
}

}  // namespace platform::health
