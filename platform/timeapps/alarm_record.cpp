/*
 * Turns alarm records into property-list values and back, and works out the next ring of an alarm.
 * fromValue refuses a value as a whole when one field is missing, of another type or out of range,
 * so a record it returns keeps the bounds in full. nextOccurrence counts in local seconds, made by
 * adding the zone's offset to UTC, and goes back to UTC for each candidate day.
 */
#include "platform/timeapps/alarm_record.h"

#include <algorithm>
#include <cmath>

#include "platform/timezone/timezone.h"

namespace platform::timeapps {

namespace {

// Counts characters by their lead bytes and checks the continuation bytes after them. C3 A9 counts
// as one character: C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80. On a bad or cut-off
// sequence valid turns false and the count so far is returned.
size_t utf8Characters(const std::string &text, bool *valid) {
    size_t count = 0;
    *valid = true;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (!length || i + length > text.size()) {
            *valid = false;
            return count;
        }
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                *valid = false;
                return count;
            }
        i += length;
        ++count;
    }
    return count;
}

int32_t offsetOf(const std::string &zone, double t) {
    if (zone.empty()) return 0;
    auto o = timezone::offsetAt(zone, t);
    // A zone that cannot be looked up is treated as UTC, like an empty one.
    return o ? o->secondsFromGMT : 0;
}

}  // namespace

Value AlarmRecord::toValue() const {
    return Value(Value::Dictionary{{"ID", Value(alarmID)},
                                   {"Title", Value(title)},
                                   {"Hour", Value(hour)},
                                   {"Minute", Value(minute)},
                                   {"Repeat", Value(repeatSchedule)},
                                   {"AllowsSnooze", Value(allowsSnooze)},
                                   {"Enabled", Value(enabled)},
                                   {"Sleep", Value(sleepAlarm)},
                                   {"BedtimeHour", Value(bedtimeHour)},
                                   {"BedtimeMinute", Value(bedtimeMinute)},
                                   {"NextFireDate", Value(nextFireDate)},
                                   {"FiredDate", Value(firedDate)},
                                   {"Snoozed", Value(snoozed)},
                                   {"Firing", Value(firing)}});
}

std::optional<AlarmRecord> AlarmRecord::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    AlarmRecord r;
    auto text = [&](const char *key, std::string *out) {
        const Value *v = value.get(key);
        if (!v || !v->asString()) return false;
        *out = *v->asString();
        return true;
    };
    auto integer = [&](const char *key, int64_t *out, int64_t low, int64_t high) {
        const Value *v = value.get(key);
        auto i = v ? v->asInt() : std::nullopt;
        if (!i || *i < low || *i > high) return false;
        *out = *i;
        return true;
    };
    auto flag = [&](const char *key, bool *out) {
        const Value *v = value.get(key);
        if (!v || !v->asBool()) return false;
        *out = *v->asBool();
        return true;
    };
    auto date = [&](const char *key, double *out) {
        const Value *v = value.get(key);
        if (!v || !v->isNumber()) return false;
        double d = v->realValue();
        if (!std::isfinite(d) || d < 0) return false;
        *out = d;
        return true;
    };
    if (!text("ID", &r.alarmID) || r.alarmID.empty() || r.alarmID.size() > 64) return std::nullopt;
    if (!text("Title", &r.title)) return std::nullopt;
    bool valid = false;
    if (utf8Characters(r.title, &valid) > kMaxTitleCharacters || !valid) return std::nullopt;
    if (!integer("Hour", &r.hour, 0, 23) || !integer("Minute", &r.minute, 0, 59) ||
        !integer("Repeat", &r.repeatSchedule, 0, kRepeatEveryDay) ||
        !integer("BedtimeHour", &r.bedtimeHour, 0, 23) || !integer("BedtimeMinute", &r.bedtimeMinute, 0, 59))
        return std::nullopt;
    if (!flag("AllowsSnooze", &r.allowsSnooze) || !flag("Enabled", &r.enabled) || !flag("Sleep", &r.sleepAlarm) ||
        !flag("Snoozed", &r.snoozed) || !flag("Firing", &r.firing))
        return std::nullopt;
    if (!date("NextFireDate", &r.nextFireDate) || !date("FiredDate", &r.firedDate)) return std::nullopt;
    return r;
}

double nextOccurrence(int64_t hour, int64_t minute, int64_t repeatSchedule, double after, const std::string &zone) {
    double local = after + offsetOf(zone, after);
    double dayStart = std::floor(local / 86400.0) * 86400.0;
    // Day 7 is needed for a mask of one day: at 08:00 on a Monday, a Monday alarm for 07:00 has
    // passed on day 0, days 1 to 6 are masked out, and day 7 gives the ring.
    for (int d = 0; d <= 8; ++d) {
        double day = dayStart + d * 86400.0;
        // 2001-01-01 was a Monday: day 0 of the mask.
        int64_t weekday = static_cast<int64_t>(std::floor(day / 86400.0)) % 7;
        // % keeps the sign of a negative day: 2000-12-31 is day -1, which becomes 6, a Sunday.
        if (weekday < 0) weekday += 7;
        if (repeatSchedule && !(repeatSchedule & (int64_t{1} << weekday))) continue;
        double candidateLocal = day + double(hour) * 3600.0 + double(minute) * 60.0;
        // The zone's offset at that local time (looked up at the first guess).
        double utc = candidateLocal - offsetOf(zone, candidateLocal - offsetOf(zone, candidateLocal));
        // A time the clocks skip reads back as another: it rings once they
        // have gone forward, the later of the two readings.
        const int32_t there = offsetOf(zone, utc);
        // In a zone that goes from +1 h to +2 h at 01:00 UTC, 02:30 does not exist that day: utc
        // comes out as 01:30, which reads back as 03:30, and max keeps it over 00:30.
        if (utc + there != candidateLocal) utc = std::max(utc, candidateLocal - there);
        // A time the clocks pass twice rings the first time, at the offset
        // of the day before.
        const double before = candidateLocal - offsetOf(zone, utc - 86400.0);
        // When that zone goes back at 01:00 UTC, 02:30 comes at 00:30 and at 01:30 UTC. utc is
        // 01:30 so far; the day before still had +2 h, so before is 00:30, which reads back as
        // 02:30 and wins.
        if (before < utc && before + offsetOf(zone, before) == candidateLocal) utc = before;
        // Strictly later, so passing the moment of one ring as after gives the next ring.
        if (utc > after) return utc;
    }
    // Reached when no day matches, as with a mask that has bits above 6 alone.
    return after + 86400.0;
}

}  // namespace platform::timeapps
