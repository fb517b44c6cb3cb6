#pragma once
// The co-processor's historical records and its time base: a record becomes
// a HID event stamped in host ticks, and co-processor time becomes calendar
// time, both through the sync point the co-processor publishes.

#include <cstdint>
#include <optional>

#include "platform/hid/hid_event.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr uint16_t kGVURecordAccelerometer = 0xC2;
inline constexpr uint16_t kGVURecordVendor = 0xC4;
// Where a record's fields sit in its payload.
inline constexpr uint32_t kGVURecordVendorLengthOffset = 16;
inline constexpr uint32_t kGVURecordTypeOffset = 22;
inline constexpr uint32_t kGVURecordTimeOffset = 26;
inline constexpr uint32_t kGVURecordVendorDataOffset = 40;
inline constexpr uint32_t kGVURecordAccelOffset = 46;

// The sync point ("timesync" of the time-sync service), in billionths of a
// second except "gvu", the co-processor's microseconds.
struct GVUTimesync {
    uint64_t gvu = 0;
    uint64_t ap = 0;
    uint64_t calendar = 0;
};

// The sync point of a "timesync" dictionary; nothing unless it is one with
// "gvu" and "ap" numbers ("calendar" too when asked).
std::optional<GVUTimesync> GVUTimesyncFromValue(const platform::Value &timesync, bool needCalendar);

// Host ticks of a co-processor time in microseconds.
uint64_t GVUHostTime(uint64_t coprocMicros, const GVUTimesync &sync, uint32_t numer, uint32_t denom);

// The event of one historical record: an accelerometer sample or vendor
// data; nothing for any other type, or for a record too short for its fields.
platform::hid::IOHIDEventRef GVUHistoricalEvent(const void *payload, uint32_t length, const GVUTimesync &sync,
                                                uint32_t numer, uint32_t denom);

// Calendar time of a co-processor time in microseconds.
void GVUCalendarTime(uint64_t coprocMicros, const GVUTimesync &sync, uint64_t *seconds, uint64_t *micros);

}  // namespace sys
