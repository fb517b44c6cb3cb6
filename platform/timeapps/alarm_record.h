#pragma once
// An alarm as the time-app service keeps it, the bounds it is held to,
// and when it rings next: at its hour and minute in the device's zone, on
// the days of its repeat mask (bit 0 Monday to bit 6 Sunday; none: the
// next time that hour comes round).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::timeapps {

inline constexpr size_t kMaxAlarms = 100;
inline constexpr size_t kMaxTitleCharacters = 256;
inline constexpr int64_t kRepeatEveryDay = 127;
// The snooze length when the setting names none.
inline constexpr double kDefaultSnoozeSeconds = 540;

struct AlarmRecord {
    std::string alarmID;
    std::string title;
    int64_t hour = 0, minute = 0;
    int64_t repeatSchedule = 0;
    bool allowsSnooze = true;
    bool enabled = true;
    bool sleepAlarm = false;
    int64_t bedtimeHour = 0, bedtimeMinute = 0;
    // When it rings next (0: not while disabled), when it last fired (0:
    // never), and whether that ring was snoozed.
    double nextFireDate = 0;
    double firedDate = 0;
    bool snoozed = false;
    // Ringing now: in the alarm firing queue.
    bool firing = false;

    Value toValue() const;
    // Checks every field: an ID of 1 to 64 characters, hour 0-23, minute
    // 0-59, a mask within bits 0-6, a title of at most kMaxTitleCharacters
    // characters of UTF-8, finite non-negative dates. Nothing otherwise.
    static std::optional<AlarmRecord> fromValue(const Value &value);
    bool operator==(const AlarmRecord &) const = default;
};

// The first moment after `after` (seconds since 2001-01-01 UTC) at hour and
// minute in the zone, on a day of the mask (any day for 0). Zone empty: UTC.
double nextOccurrence(int64_t hour, int64_t minute, int64_t repeatSchedule, double after, const std::string &zone);

}  // namespace platform::timeapps
