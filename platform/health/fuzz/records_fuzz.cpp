// The control tool's record files: any bytes are read, checked and refused
// or accepted without writing anything.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/health/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto records = platform::health::readRecords(std::span<const uint8_t>(data, size));
    if (!records) return 0;
    // What the reader lets through is what the store may be given.
    for (const auto &s : records->samples)
        if (!std::isfinite(s.start) || !std::isfinite(s.value) || s.end < s.start || s.value < 0) __builtin_trap();
    for (const auto &w : records->workouts)
        if (!std::isfinite(w.start) || w.end < w.start || w.goalType < 0 || w.goalType > 3) __builtin_trap();
    if (records->samples.size() + records->workouts.size() + records->goals.size() > platform::health::kMaxRecords)
        __builtin_trap();
    return 0;
}
