/*
 * Turns an activity summary into plain numbers, one ring at a time. A goal type picks a unit, a
 * value and a goal through parallel switches, and the functions below convert with that unit. An
 * unknown goal type yields a null unit, which is checked before any conversion, so it measures 0.
 * Nothing is stored between calls.
 */
#include "notifications/activity/activity_summary_fit_summary_feed.h"

#include <cmath>

namespace notifications {
namespace {

using platform::health::VKQuantity;
using platform::health::VKUnit;

// A missing unit manager, or one that returns no energy unit, falls back to kilocalories, so a
// null manager is acceptable here.
std::shared_ptr<VKUnit> unitFor(uint64_t goalType, const std::shared_ptr<VUZOUnitManager> &unitManager) {
    switch (goalType) {
        case 1: {
            auto unit = unitManager ? unitManager->userActiveEnergyBurnedUnit() : nullptr;
            return unit ? unit : VKUnit::kilocalorieUnit();
        }
        case 2: return VKUnit::minuteUnit();
        case 3: return VKUnit::countUnit();
        default: return nullptr;
    }
}

std::shared_ptr<VKQuantity> valueOf(const VKActivitySummary &s, uint64_t goalType) {
    switch (goalType) {
        case 1: return s.activeEnergyBurned();
        case 2: return s.ovrinExerciseTime();
        case 3: return s.ovrinStandHours();
        default: return nullptr;
    }
}

std::shared_ptr<VKQuantity> goalOf(const VKActivitySummary &s, uint64_t goalType) {
    switch (goalType) {
        case 1: return s.activeEnergyBurnedGoal();
        case 2: return s.ovrinExerciseTimeGoal();
        case 3: return s.ovrinStandHoursGoal();
        default: return nullptr;
    }
}

}  // namespace

double valueForGoalTypeUnitManager(const VKActivitySummary &summary, uint64_t goalType,
                                   const std::shared_ptr<VUZOUnitManager> &unitManager) {
    auto unit = unitFor(goalType, unitManager);
    return unit ? platform::health::valueIn(valueOf(summary, goalType), unit) : 0;
}

double remainingValueForGoalTypeUnitManager(const VKActivitySummary &summary, uint64_t goalType,
                                            const std::shared_ptr<VUZOUnitManager> &unitManager) {
    auto unit = unitFor(goalType, unitManager);
    // Both conversions below share this unit, so they can be subtracted: a goal of 30 minutes with
    // 45 done gives -15.
    if (!unit) return 0;
    return platform::health::valueIn(goalOf(summary, goalType), unit) -
           platform::health::valueIn(valueOf(summary, goalType), unit);
}

double percentCompleteForGoalType(const VKActivitySummary &summary, uint64_t goalType) {
    switch (goalType) {
        case 1: return summary._activeEnergyCompletionPercentage();
        case 2: return summary._exerciseTimeCompletionPercentage();
        case 3: return summary._standHoursCompletionPercentage();
        default: return 0;
    }
}

bool isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(
    const VKActivitySummary &summary, const std::shared_ptr<VKActivitySummary> &other,
    const std::optional<std::set<uint64_t>> &goalTypes, const std::shared_ptr<VUZOUnitManager> &unitManager) {
    if (!other) return true;
    // An absent set makes this true, so the loop never dereferences it. A set that is present but
    // empty names no ring: all three are skipped and the result is false.
    const bool all = !goalTypes || goalTypes->count(4);
    for (uint64_t ring : {1, 2, 3}) {
        if (!all && !goalTypes->count(ring)) continue;
        // Floats, not integers: a NaN or a value past the integer range must
        // not turn into an arbitrary whole number.
        const float a = std::floor(static_cast<float>(valueForGoalTypeUnitManager(summary, ring, unitManager)));
        const float b = std::floor(static_cast<float>(valueForGoalTypeUnitManager(*other, ring, unitManager)));
        if (!std::isfinite(a) || !std::isfinite(b)) return true;
        // Crossing a whole unit counts, not distance: 99.9 against 100.1 floors to 99 and 100 and
        // differs, while 100.1 against 100.9 floors to 100 twice and does not.
        if (std::fabs(a - b) >= 1.0f) return true;
    }
    return false;
}

}  // namespace notifications
