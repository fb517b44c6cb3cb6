/*
 * Turns raw record bytes and a sync dictionary into host-stamped HID events and calendar time. A
 * caller first parses the sync point, then passes it to the conversions, which keep no state
 * between calls. Record fields are read only after the length has been checked against them, and a
 * record that is too short is logged and gives a null event.
 */
#include "system/services/coproclink/historical_record.h"

#include <cstring>

#include "platform/log/log.h"

namespace sys {

namespace {

// Copies byte by byte because the fields need not be aligned: the 8-byte time sits at offset 26.
// The caller checks the bounds first.
template <class T>
T readAt(const uint8_t *p, uint32_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

const platform::log::Handle &recordLog() {
    static const platform::log::Handle handle("KOP", "OvrinGVUHIDDeviceClass");
    return handle;
}

}  // namespace

std::optional<GVUTimesync> GVUTimesyncFromValue(const platform::Value &timesync, bool needCalendar) {
    if (!timesync.isDictionary()) return std::nullopt;
    auto number = [&](const char *key) -> std::optional<uint64_t> {
        const platform::Value *v = timesync.get(key);
        if (!v) return std::nullopt;
        // 64-bit numbers as the service stores them; a negative one keeps its bits.
        if (auto u = v->asUInt()) return u;
        if (auto i = v->asInt()) return static_cast<uint64_t>(*i);
        return std::nullopt;
    };
    GVUTimesync sync;
    auto gvu = number("gvu");
    if (!gvu) return std::nullopt;
    sync.gvu = *gvu;
    // Only one of the two is read and the other stays 0, so a sync point parsed for calendar time
    // does not serve GVUHostTime.
    if (needCalendar) {
        auto calendar = number("calendar");
        if (!calendar) return std::nullopt;
        sync.calendar = *calendar;
    } else {
        auto ap = number("ap");
        if (!ap) return std::nullopt;
        sync.ap = *ap;
    }
    return sync;
}

// The sum is done in nanoseconds, then scaled to ticks: 5 us with gvu 2000 and ap 10000 gives
// 13000, and numer 125, denom 3 make that 312 ticks. A numer of 0 skips the scaling and avoids a
// division by zero.
uint64_t GVUHostTime(uint64_t coprocMicros, const GVUTimesync &sync, uint32_t numer, uint32_t denom) {
    const uint64_t nanos = coprocMicros * 1000 - sync.gvu + sync.ap;
    return numer ? nanos * denom / numer : nanos;
}

platform::hid::IOHIDEventRef GVUHistoricalEvent(const void *payload, uint32_t length, const GVUTimesync &sync,
                                                uint32_t numer, uint32_t denom) {
    const auto *p = static_cast<const uint8_t *>(payload);
    // These 34 bytes also cover the type at 22 and the vendor length at 16, so both can be read
    // without another check.
    if (!p || length < kGVURecordTimeOffset + sizeof(uint64_t)) {
        recordLog().error("historical record of %u bytes is too short", length);
        return nullptr;
    }
    const auto type = readAt<uint16_t>(p, kGVURecordTypeOffset);
    const uint64_t stamp = GVUHostTime(readAt<uint64_t>(p, kGVURecordTimeOffset), sync, numer, denom);
    constexpr double kScale = 1.52587890625e-05;  // 2^-16
    if (type == kGVURecordAccelerometer) {
        if (length < kGVURecordAccelOffset + 3 * sizeof(int32_t)) {
            recordLog().error("accelerometer record of %u bytes is too short", length);
            return nullptr;
        }
        const auto x = readAt<int32_t>(p, kGVURecordAccelOffset);
        const auto y = readAt<int32_t>(p, kGVURecordAccelOffset + 4);
        const auto z = readAt<int32_t>(p, kGVURecordAccelOffset + 8);
        return platform::hid::IOHIDEventCreateAccelerometerEvent(stamp, static_cast<float>(x * kScale),
                                                                 static_cast<float>(y * kScale),
                                                                 static_cast<float>(z * kScale), 0);
    }
    if (type == kGVURecordVendor) {
        const auto vendorLength = readAt<uint32_t>(p, kGVURecordVendorLengthOffset);
        // The first test must come first: below 40 bytes the unsigned subtraction would wrap and
        // let almost any claimed length through.
        if (length < kGVURecordVendorDataOffset || vendorLength > length - kGVURecordVendorDataOffset) {
            recordLog().error("vendor record of %u bytes claims %u bytes of data", length, vendorLength);
            return nullptr;
        }
        return platform::hid::IOHIDEventCreateVendorDefinedEvent(stamp, 0, 0, 0, p + kGVURecordVendorDataOffset,
                                                                 vendorLength, 0);
    }
    return nullptr;
}

void GVUCalendarTime(uint64_t coprocMicros, const GVUTimesync &sync, uint64_t *seconds, uint64_t *micros) {
    // The unsigned difference may wrap when gvu is the larger, and the addition wraps it back.
    // With a difference of 2000000000, 1500000 us becomes 3 s and 500000 us.
    const uint64_t a = coprocMicros * 1000 + (sync.calendar - sync.gvu);
    if (seconds) *seconds = a / 1000000000;
    if (micros) *micros = a / 1000 % 1000000;
}

}  // namespace sys
