#pragma once
// The fitness week: seven days that begin on the weekday the user's setting
// names (Sunday = 1 unless set), the start of the week a date is in, and the
// weekly summary's keys and figures over the store's days.

#include <cstdint>

#include "platform/health/store.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/boxes.h"

namespace platform::health {

inline constexpr const char *kVKWeeklySummaryInfoMostRecentGoalKey = "VKWeeklySummaryInfoMostRecentGoal";
inline constexpr const char *kVKWeeklySummaryInfoGoalAchievedCountKey = "VKWeeklySummaryInfoGoalAchievedCount";
inline constexpr const char *kVKWeeklySummaryInfoDailyTotalsKey = "VKWeeklySummaryInfoDailyTotals";
inline constexpr const char *kVKWeeklySummaryInfoTotalEnergyBurnKey = "VKWeeklySummaryInfoTotalEnergyBurn";
inline constexpr const char *kVKWeeklySummaryInfoTotalStepsKey = "VKWeeklySummaryInfoTotalSteps";
inline constexpr const char *kVKWeeklySummaryInfoWheelchairUseKey = "VKWeeklySummaryInfoWheelchairUse";
inline constexpr const char *kVKWeeklySummaryInfoTotalPushCountKey = "VKWeeklySummaryInfoTotalPushCount";
inline constexpr const char *kVKWeeklySummaryInfoTotalDistanceKey = "VKWeeklySummaryInfoTotalDistance";
inline constexpr const char *kVKWeeklySummaryInfoFlightsClimbedKey = "VKWeeklySummaryInfoFlightsClimbed";
inline constexpr const char *kVKWeeklySummaryInfoTotalBriskMinutesKey = "VKWeeklySummaryInfoTotalBriskMinutes";

int64_t VKDaysInAWeek();
// The setting, Sunday = 1; a missing or unusable one is 1.
int64_t VKFirstDayOfWeekForWeeklyGoalCalculations();
// The weekday of the date's day, Sunday = 1.
int64_t VKWeekdayOfDate(double seconds);
// The start of the first day of the fitness week the date is in.
double VKStartOfFitnessWeekBeforeDate(double seconds);
runtime::Id vk_startOfFitnessWeekBeforeDate(const runtime::QFCalendar &calendar, const runtime::Id &date);

// The week the summary speaks of on the date: the fitness week so far (up to
// and including the date's day), or the whole week before on its first day.
// Under the ten keys above, plus "days", "moveTotal" and "moveGoalTotal" of
// the seven days up to the date.
runtime::Id VKWeeklySummaryInfoForDate(double seconds);

}  // namespace platform::health
