// Keyed-archive coding of the health objects that travel between
// processes: quantities, activity summaries, the day's chart statistics and
// workouts.

#include <cmath>

#include "platform/health/objects.h"
#include "platform/health/units.h"

namespace platform::health {
namespace {

// A null quantity writes no key at all, so a key's absence in the archive means "not set".
// getQuantity depends on this to tell an unset field from a damaged one.
void putQuantity(archive::QFKeyedArchiver &coder, const std::shared_ptr<VKQuantity> &q, std::string_view key) {
    if (q) coder.encodeObjectForKey(q, key);
}

// Has three outcomes: a missing key returns true and leaves q as it was, a key holding a
// VKQuantity sets q and returns true, and a key whose object does not decode as one returns false
// with q null.
bool getQuantity(archive::QFKeyedUnarchiver &coder, std::shared_ptr<VKQuantity> &q, std::string_view key) {
    if (!coder.containsValueForKey(key)) return true;
    q = coder.decodeObjectOfClassForKey<VKQuantity>(key);
    return q != nullptr;
}

}  // namespace

// The number means nothing without its unit, so both are written, the unit as its string. unit_ is
// dereferenced directly and must be set before encoding.
void VKQuantity::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(unit_->unitString(), "unit");
    coder.encodeDoubleForKey(value_, "value");
}

bool VKQuantity::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto text = coder.decodeStringForKey("unit");
    // A missing string and one that yields no unit both end as null here. The check comes before
    // either member is assigned, so a refused archive leaves the quantity unchanged.
    auto unit = text ? VKUnit::unitFromString(*text) : nullptr;
    if (!unit) return false;
    unit_ = unit;
    value_ = coder.decodeDoubleForKey("value");
    return true;
}

// Unset quantities are left out, while the index, loading flag and day start are written every
// time. Each key must match the one read in initWithCoder, since a misspelt quantity key would
// read back as merely unset.
void VKActivitySummary::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    putQuantity(coder, energy_, "activeEnergyBurned");
    putQuantity(coder, energyGoal_, "activeEnergyBurnedGoal");
    putQuantity(coder, exercise_, "exerciseTime");
    putQuantity(coder, exerciseGoal_, "exerciseTimeGoal");
    putQuantity(coder, stand_, "standHours");
    putQuantity(coder, standGoal_, "standHoursGoal");
    putQuantity(coder, steps_, "stepCount");
    putQuantity(coder, distance_, "distanceWalkingRunning");
    putQuantity(coder, pushes_, "pushCount");
    putQuantity(coder, flights_, "flightsClimbed");
    putQuantity(coder, breathing_, "deepBreathingDuration");
    coder.encodeInt64ForKey(index_, "activitySummaryIndex");
    coder.encodeBoolForKey(loading_, "dataLoading");
    coder.encodeDoubleForKey(dayStart_, "dayStart");
}

bool VKActivitySummary::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    // The chain stops at the first quantity that fails, with earlier ones already assigned: if
    // "exerciseTime" is damaged, energy_ and energyGoal_ hold decoded values but index_ is
    // untouched. After false the object is only partly filled.
    if (!getQuantity(coder, energy_, "activeEnergyBurned") || !getQuantity(coder, energyGoal_, "activeEnergyBurnedGoal") ||
        !getQuantity(coder, exercise_, "exerciseTime") || !getQuantity(coder, exerciseGoal_, "exerciseTimeGoal") ||
        !getQuantity(coder, stand_, "standHours") || !getQuantity(coder, standGoal_, "standHoursGoal") ||
        !getQuantity(coder, steps_, "stepCount") || !getQuantity(coder, distance_, "distanceWalkingRunning") ||
        !getQuantity(coder, pushes_, "pushCount") || !getQuantity(coder, flights_, "flightsClimbed") ||
        !getQuantity(coder, breathing_, "deepBreathingDuration"))
        return false;
    index_ = coder.decodeInt64ForKey("activitySummaryIndex");
    loading_ = coder.decodeBoolForKey("dataLoading");
    dayStart_ = coder.decodeDoubleForKey("dayStart");
    // Refuses a NaN or infinite day start, though every member has been assigned by then.
    return std::isfinite(dayStart_);
}

void VKActivityStatisticsQuantityInfo::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeDoubleForKey(start_, "startDate");
    coder.encodeDoubleForKey(end_, "endDate");
    putQuantity(coder, quantity_, "quantity");
}

bool VKActivityStatisticsQuantityInfo::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    start_ = coder.decodeDoubleForKey("startDate");
    end_ = coder.decodeDoubleForKey("endDate");
    // An entry without a quantity still decodes, with its dates set and quantity_ unchanged; only
    // a quantity that is present but unreadable fails it.
    return getQuantity(coder, quantity_, "quantity");
}

void VKActivityStatisticsStandHourInfo::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeDoubleForKey(timeStamp_, "timeStamp");
    coder.encodeInt64ForKey(state_, "state");
}

bool VKActivityStatisticsStandHourInfo::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    timeStamp_ = coder.decodeDoubleForKey("timeStamp");
    state_ = coder.decodeInt64ForKey("state");
    return true;
}

// The record is flattened into one key per field, with no nested object. A field added to record_
// needs a line here and in initWithCoder, or its value is lost between processes.
void VKWorkout::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(record_.activityType, "activityType");
    coder.encodeDoubleForKey(record_.start, "startDate");
    coder.encodeDoubleForKey(record_.end, "endDate");
    coder.encodeDoubleForKey(record_.energyBurned, "energyBurned");
    coder.encodeDoubleForKey(record_.distance, "distance");
    coder.encodeInt64ForKey(record_.goalType, "goalType");
    coder.encodeDoubleForKey(record_.goal, "goal");
    coder.encodeBoolForKey(record_.indoor, "indoor");
    coder.encodeInt64ForKey(record_.swimmingLocation, "swimmingLocation");
}

bool VKWorkout::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    record_.activityType = coder.decodeInt64ForKey("activityType");
    record_.start = coder.decodeDoubleForKey("startDate");
    record_.end = coder.decodeDoubleForKey("endDate");
    record_.energyBurned = coder.decodeDoubleForKey("energyBurned");
    record_.distance = coder.decodeDoubleForKey("distance");
    record_.goalType = coder.decodeInt64ForKey("goalType");
    record_.goal = coder.decodeDoubleForKey("goal");
    record_.indoor = coder.decodeBoolForKey("indoor");
    record_.swimmingLocation = coder.decodeInt64ForKey("swimmingLocation");
    // One NaN or infinity among the five floating-point fields rejects the whole workout: an
    // infinite distance fails it even when both dates are fine. record_ has been overwritten by
    // then.
    return std::isfinite(record_.start) && std::isfinite(record_.end) && std::isfinite(record_.energyBurned) &&
           std::isfinite(record_.distance) && std::isfinite(record_.goal);
}

}  // namespace platform::health
