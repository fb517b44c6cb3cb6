// The Move goal's stepping and limits over any doubles in either energy
// unit: a step from any goal, or the crown at any offset, lands on a value
// within the unit's limits that is a number; stepping never leaves the
// grid but at the maximum (nor, for values a double holds exactly, at all).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "apps/activity/UI/move_goal_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(double) + 1) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);
    const uint8_t flags = data[sizeof value];
    auto limits = apps::KWGGoalLimitsForUnit(flags & 1);
    double stepped = apps::KWGStepAdjustedValue(value, limits.step);
    if (!std::isfinite(stepped)) __builtin_trap();
    // Within the integers a double holds exactly, a step is a whole multiple.
    if (std::fabs(stepped) < 9007199254740992.0 && std::fmod(stepped, limits.step) != 0) __builtin_trap();
    for (int direction : {-1, 1}) {
        double goal = apps::KWGSteppedGoal(value, direction, limits);
        if (!std::isfinite(goal) || goal < limits.minimum || goal > limits.maximum) __builtin_trap();
        if (goal != limits.maximum && goal != limits.minimum && std::fmod(goal, limits.step) != 0) __builtin_trap();
    }
    double crown = apps::KWGCrownGoal(value, limits);
    if (!std::isfinite(crown) || crown < limits.minimum || crown > limits.maximum) __builtin_trap();
    return 0;
}
