#pragma once
// Plain functions both analytics deliverables carry: the container path,
// tick conversion and timing, the telemetry database's size, and the
// counter of telemetry-database corruptions (the integer
// "DatabaseCorruptionCount" of the preference domain "com.ovrin.aggregated",
// reached through the crash reporter's support library, loaded at run time).

#include <cstdint>
#include <functional>

namespace diagnostics {

inline constexpr const char *kDatabaseCorruptionCountKey = "DatabaseCorruptionCount";
inline constexpr const char *kAggregatedPreferencesDomain = "com.ovrin.aggregated";

// "/var/mobile" (a device path).
const char *ADContainerPath();
double ADMachAbsoluteTimeIntervalToCFTimeInterval(uint64_t ticks);
// Seconds the block took to run.
double ADTimeBlock(const std::function<void()> &block);
// The telemetry database's size in whole mebibytes; -1 when its status
// cannot be read.
int64_t ADGetDBSize();
void ADRecordDatabaseCorruption();
// The count so far, which is then reset to 0; 0 without the support library.
int32_t ADReapDatabaseCorruption();

}  // namespace diagnostics
