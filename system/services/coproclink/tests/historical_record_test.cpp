#include "system/services/coproclink/historical_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/log/log.h"

namespace {

using platform::Value;
using platform::hid::IOHIDEventType;

template <class T>
void put(std::vector<uint8_t> &record, size_t offset, T v) {
    std::memcpy(record.data() + offset, &v, sizeof v);
}

std::vector<uint8_t> record(uint16_t type, uint64_t micros, size_t length = 58) {
    std::vector<uint8_t> r(length, 0xEE);
    put(r, sys::kGVURecordTypeOffset, type);
    put(r, sys::kGVURecordTimeOffset, micros);
    return r;
}

const sys::GVUTimesync kSync{5000000, 9000000, 1700000000000000000ull};

TEST(HistoricalRecordTest, AccelerometerSampleScaledAndStamped) {
    auto r = record(0xC2, 10000);
    put<int32_t>(r, 46, 65536);
    put<int32_t>(r, 50, -32768);
    put<int32_t>(r, 54, 1);
    // (10000 us * 1000 - 5e6 + 9e6) ns = 14e6 ns; ticks at 125/3 ns each.
    auto event = sys::GVUHistoricalEvent(r.data(), static_cast<uint32_t>(r.size()), kSync, 125, 3);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, IOHIDEventType::kIOHIDEventTypeAccelerometer);
    EXPECT_EQ(event->timeStamp, 14000000ull * 3 / 125);
    EXPECT_FLOAT_EQ(event->x, 1.0f);
    EXPECT_FLOAT_EQ(event->y, -0.5f);
    EXPECT_FLOAT_EQ(event->z, static_cast<float>(1.52587890625e-05));
    EXPECT_EQ(event->options, 0u);
}

TEST(HistoricalRecordTest, VendorDataBoundedByTheRecord) {
    auto r = record(0xC4, 1, 45);
    put<uint32_t>(r, 16, 5);
    std::memcpy(r.data() + 40, "abcde", 5);
    auto event = sys::GVUHistoricalEvent(r.data(), 45, kSync, 1, 1);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, IOHIDEventType::kIOHIDEventTypeVendorDefined);
    EXPECT_EQ(std::string(event->data.begin(), event->data.end()), "abcde");
    EXPECT_EQ(event->usagePage, 0u);
    EXPECT_EQ(event->usage, 0u);

    platform::log::MemorySink sink;
    put<uint32_t>(r, 16, 6);  // one byte past the record
    EXPECT_FALSE(sys::GVUHistoricalEvent(r.data(), 45, kSync, 1, 1));
    EXPECT_TRUE(sink.contains("claims 6 bytes"));
}

TEST(HistoricalRecordTest, NoEventForOtherTypesOrShortRecords) {
    struct Case {
        uint16_t type;
        size_t length;
    };
    const Case cases[] = {{0xC3, 58}, {0, 58}, {0xC2, 57}, {0xC2, 33}, {0xC4, 39}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type * 1000 + c.length);
        auto r = record(c.type, 1, 64);
        put<uint32_t>(r, 16, 0);
        EXPECT_FALSE(sys::GVUHistoricalEvent(r.data(), static_cast<uint32_t>(c.length), kSync, 1, 1));
    }
}

TEST(HistoricalRecordTest, TimesyncDictionaryAndCalendar) {
    Value dict = Value::Dictionary{{"gvu", Value(uint64_t{2000000})},
                                   {"ap", Value(uint64_t{7})},
                                   {"calendar", Value(uint64_t{1700000000123456789ull})}};
    auto sync = sys::GVUTimesyncFromValue(dict, true);
    ASSERT_TRUE(sync);
    uint64_t seconds = 0, micros = 0;
    // 3000 us after the co-processor's 2 ms sync point.
    sys::GVUCalendarTime(5000, *sync, &seconds, &micros);
    const uint64_t a = 5000 * 1000 + (1700000000123456789ull - 2000000);
    EXPECT_EQ(seconds, a / 1000000000);
    EXPECT_EQ(micros, a / 1000 % 1000000);
    EXPECT_EQ(seconds, 1700000000u);
    EXPECT_EQ(micros, 126456u);

    EXPECT_FALSE(sys::GVUTimesyncFromValue(Value(), false));
    EXPECT_FALSE(sys::GVUTimesyncFromValue(Value::Dictionary{{"gvu", Value("1")}, {"ap", Value(1)}}, false));
    EXPECT_FALSE(sys::GVUTimesyncFromValue(Value::Dictionary{{"gvu", Value(1)}, {"ap", Value(1)}}, true));
    EXPECT_TRUE(sys::GVUTimesyncFromValue(Value::Dictionary{{"gvu", Value(1)}, {"ap", Value(1)}}, false));
}

}  // namespace
