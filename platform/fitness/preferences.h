#pragma once
// What the fitness framework answers about the user's stored choices
// without its UI: the health unit of a stored distance-unit value, the
// breathing reminders' option lists and domain, and the achievement assets'
// production address.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/health/units.h"

namespace platform::fitness {

// Stored distance-unit values of the workout app.
enum : int64_t {
    kFIDistanceUnitKilometers = 0,
    kFIDistanceUnitMiles = 1,
    kFIDistanceUnitMeters = 2,
};
// The health unit of a stored value; kilometres for one not known.
std::shared_ptr<health::VKUnit> FIUnitForDistanceUnitPreference(int64_t stored);

// The breathing reminders' preference domain and its choices.
inline constexpr const char *kFIBreathingReminderDomain = "com.ovrin.Zidiz";
// Reminders a day the user may choose.
const std::vector<int64_t> &FIBreathingRemindersPerDayOptions();
// Older releases' choices: seconds between reminders.
const std::vector<int64_t> &FIBreathingReminderFrequencyOptions();

// Where the achievement assets come from in production.
inline constexpr const char *kFIAchievementAssetsProductionURL = "https://achievements.ovrin.com/assets/";

}  // namespace platform::fitness
