// Bytes as a UI trigger's dictionary: a property list of any shape applied
// to an activity summary ("percent", "wheelchair").
#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/activity/activity_summary_fit_summary_feed.h"
#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "platform/value/plist.h"

namespace health = platform::health;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span(data, size));
    if (!value) return 0;
    health::VKActivitySummary summary;
    summary.setActiveEnergyBurnedGoal(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::kilocalorieUnit(), 500));
    summary.setOvrinExerciseTimeGoal(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::minuteUnit(), 30));
    bool wheelchair = false;
    notifications::applyTriggerParamsToActivitySummary(*value, summary, wheelchair);
    (void)notifications::valueForGoalTypeUnitManager(summary, 1, nullptr);
    return 0;
}
