#pragma once
// Time utilities of the time daemon: the RTC (the kernel's monotonic
// microsecond counter, which runs through sleep and restarts), the
// kernel's RTC-to-UTC offset, conversions between ticks, seconds,
// nanoseconds, timevals and absolute time (seconds since 2001-01-01 UTC),
// plausibility checks, error propagation and a self-removing observer.
// Without the kernel counter the functions fall back to the continuous
// tick counter. Any thread may call them.

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/notify/center.h"
#include "platform/notify/distributed.h"
#include "platform/value/value.h"

namespace sys {

using TMNanoTimeInterval = int64_t;

// A claim's uncertainty grows by this much per second of RTC.
inline constexpr double kTMDriftBound = 2e-5;
// Seconds from 1970-01-01 to 2001-01-01.
inline constexpr double kTMUnixToReference = 978307200.0;

bool TMCommonHasKernelMonotonicClock();
// The counter's resolution in seconds (1.0 when it cannot be read).
double TMCommonMonotonicClockRate();
// RTC seconds now, in the middle of the current tick; -1 on failure.
double TMCommonGetMonotonicTime();
// RTC seconds with the tick count it was read at and its uncertainty;
// -1 (tick count 0, uncertainty -1) on failure. Either pointer may be null.
double TMCommonGetMonotonicAndMachTime(uint64_t *machTime, double *uncertainty);
// Writes the kernel's RTC-to-UTC offset (0 only reads) and returns the
// previous one; 0 on failure.
TMNanoTimeInterval TMCommonSetMonotonicClockOffset(TMNanoTimeInterval offset);

void TMCommonGetMachTimebase(uint32_t *numer, uint32_t *denom);
TMNanoTimeInterval TMCommonConvertTicksToNanoTime(uint64_t ticks);
double TMCommonMachTicksToSeconds(uint64_t ticks);
// b − a in seconds (negative when b is earlier), and |a − b|.
double TMCommonMachIntervalSeconds(uint64_t a, uint64_t b);
double TMCommonMachDistanceSeconds(uint64_t a, uint64_t b);

// Seconds to nanoseconds: whole seconds (toward zero) × 10^9 plus the
// fraction rounded, halves away from zero. Empty outside the range of the
// result (and for NaN): such a value has no nanosecond form.
std::optional<TMNanoTimeInterval> TMNanoTimeIntervalFromCF(double seconds);
// True when seconds is finite and has a nanosecond form.
bool TMCommonHasNanoTimeForm(double seconds);

// To a Unix timeval: fails for NaN and infinities, times before 1970 and
// times without a 64-bit nanosecond form (after 2262).
bool TMCommonCFAbsoluteTimeToTimeval(double absoluteTime, struct timeval *tv);
double TMCommonTimevalToCFAbsoluteTime(const struct timeval &tv);

// Not NaN and not a date that a clock or converter gives when unset.
bool TMCommonIsPlausibleTime(double absoluteTime);
bool TMCommonIsValidTzOffset(int64_t minutes);
bool TMCommonIsValidMcc(int64_t mcc);

double TMCommonPropagateError(double error, double elapsed);
// "TMTimeError" + |rtc − "TMRtcTime"| × the drift bound.
double TMCommonPropagatedTimeError(const platform::Value &time, double rtc);
// "TMCurrentTime" + rate × (rtc − "TMRtcTime"), the rate being
// "TMScaleFactor" for the filter's own times ("TMTimeSynthesizer") and 1
// otherwise; NaN when a time is missing.
double TMCommonPropagatedTime(const platform::Value &time, double rtc);

// An observer of name (and sender) that lasts while the closure returns true.
using TMObserveClosure = std::function<bool(const platform::notify::Notification &notification)>;
void TMCommonObserveNotificationWhile(platform::notify::Center &center, std::string_view name,
                                      const void *object, std::shared_ptr<platform::dispatch::Queue> queue,
                                      TMObserveClosure closure);
void TMCommonObserveNotificationWhile(platform::notify::DistributedCenter &center, std::string_view name,
                                      std::shared_ptr<platform::dispatch::Queue> queue, TMObserveClosure closure);

}  // namespace sys
