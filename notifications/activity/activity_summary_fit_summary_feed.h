#pragma once
// The ring measures the daily-goal alerts take of an activity summary, by
// goal type (1 move, 2 exercise, 3 stand; anything else measures 0): the
// ring's value, its completion, what remains to its goal, and whether two
// summaries differ enough to tell the wearer again.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "platform/fitness/application.h"
#include "platform/health/objects.h"

namespace notifications {

using platform::fitness::VUZOUnitManager;
using platform::health::VKActivitySummary;

// Move in the unit manager's energy unit, exercise in minutes, stand hours
// as a count.
double valueForGoalTypeUnitManager(const VKActivitySummary &summary, uint64_t goalType,
                                   const std::shared_ptr<VUZOUnitManager> &unitManager);
// Goal minus value, in the same units; negative past the goal.
double remainingValueForGoalTypeUnitManager(const VKActivitySummary &summary, uint64_t goalType,
                                            const std::shared_ptr<VUZOUnitManager> &unitManager);
double percentCompleteForGoalType(const VKActivitySummary &summary, uint64_t goalType);
// The receiver is what the wearer last saw. Compared rings: all three for
// no set or one holding 4, else those the set names. A ring differs when
// its two values, as floats rounded down, are whole units apart; a value
// that is not finite always differs.
bool isNoticeablyDifferentFromActivitySummaryComparingGoalTypesUnitManager(
    const VKActivitySummary &summary, const std::shared_ptr<VKActivitySummary> &other,
    const std::optional<std::set<uint64_t>> &goalTypes, const std::shared_ptr<VUZOUnitManager> &unitManager);

}  // namespace notifications
