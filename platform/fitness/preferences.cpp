/*
 * Maps a stored distance-unit number to a health unit and hands out two fixed lists of reminder
 * choices.
 */
#include "platform/fitness/preferences.h"

namespace platform::fitness {

std::shared_ptr<health::VKUnit> FIUnitForDistanceUnitPreference(int64_t stored) {
    switch (stored) {
    case kFIDistanceUnitMiles: return health::VKUnit::mileUnit();
    case kFIDistanceUnitMeters: return health::VKUnit::meterUnit();
    default: return health::VKUnit::kilometerUnit();
    }
}

const std::vector<int64_t> &FIBreathingRemindersPerDayOptions() {
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    static const std::vector<int64_t> options{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    return options;
}

const std::vector<int64_t> &FIBreathingReminderFrequencyOptions() {
    // Whole hours, from one to seven.
    static const std::vector<int64_t> options{3600, 7200, 10800, 14400, 18000, 21600, 25200};
    return options;
}

}  // namespace platform::fitness
