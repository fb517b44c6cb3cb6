#pragma once
// The platform's clock, namespace platform::clock: the wall clock, the tick
// counters and the kernel's named clock values.
//
// Wall clock. The system time is the host's real time plus an offset that
// setTimeOfDay records under the data root (kSystemTimeOffsetFile); the
// host's own clock is never set. Every process reads the same offset, so a
// time set by one is the time of all.
//
// Discipline. ntpAdjtime slews that offset as the kernel's clock discipline
// slews a clock: a phase offset is worked off at kSlewRatePPM of elapsed
// time, a frequency (parts per million with 16 fraction bits) runs the
// system time faster or slower than the host's, each cut to its bound
// (kMaxSlewNanoseconds, kMaxFrequencyPPM) as the kernel cuts them, and the
// maximum and estimated errors and the status word are kept. A new phase
// offset replaces what is left of the last one; setTimeOfDay ends a slew
// and keeps the frequency. A slew left from an earlier host boot counts as
// done.
//
// Ticks. machAbsoluteTime counts nanoseconds that stop while the host
// sleeps, machContinuousTime nanoseconds that go on (the kernel's boot-time
// clock); the timebase is 1/1.
//
// Named values, read (and where said written) with sysctlbyname, or by a
// number from sysctlnametomib and sysctl:
//   "kern.monotonicclock_usecs"        u64 µs of the boot-time clock; asked for
//                                      16 bytes, also the tick count of the read
//   "kern.monotonicclock_rate_usecs"   u64: its resolution in µs
//   "kern.monotoniclock_offset_usecs"  i64, read-write: the recorded offset
//                                      between that counter and UTC, kept
//                                      under the data root (0 until written)
//   "kern.monotonicclock"              u32 whole seconds of the counter
//   "machdep.wake_abstime",
//   "kern.wake_abs_time"               u64: machAbsoluteTime of the last wake
//                                      (recordWake), 0 when none since the host
//                                      started
//   "kern.multiuser_config"            u32, read-write: the multi-user word
//                                      (top bit set in multi-user mode, the
//                                      low 31 bits the foreground uid), kept
//                                      under the data root (0 until written)
//   "net.inet.tcp.recvbg"              u32, read-write: the background TCP
//                                      receive setting, kept likewise
//   "kern.memorystatus_do_fastwake_warmup_all"  no value: asks the kernel to
//                                      page every process in (succeeds at once;
//                                      EINVAL with a value)
//   "kern.next_ecc_event"              72 bytes: the oldest memory-error event
//                                      queued (queueECCEvent), taken off the
//                                      queue by the read; ENOENT when none is
// Failures answer -1 with errno: ENOENT for an unknown name, ENOMEM for a
// buffer too small, EPERM for writing a read-only value, EINVAL for a bad
// new value, EIO when a record cannot be written.
//
// All functions may be called from any thread.

#include <sys/time.h>
#include <sys/timex.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::clock {

inline constexpr const char *kClockFolder = "/var/db/clock";
inline constexpr const char *kSystemTimeOffsetFile = "/var/db/clock/system-time-offset.plist";
// A counter every setting of the system time bumps, mapped by every reader.
inline constexpr const char *kSystemTimeGenerationFile = "/var/db/clock/system-time.generation";
inline constexpr const char *kMonotonicOffsetFile = "/var/db/clock/monotonic-clock-offset.plist";
inline constexpr const char *kLastWakeFile = "/var/db/clock/last-wake.plist";
inline constexpr const char *kMultiUserConfigFile = "/var/db/clock/multiuser-config.plist";
inline constexpr const char *kBackgroundReceiveFile = "/var/db/clock/tcp-recvbg.plist";
inline constexpr const char *kMultiUserConfigName = "kern.multiuser_config";
inline constexpr const char *kFastWakeWarmUpName = "kern.memorystatus_do_fastwake_warmup_all";
inline constexpr const char *kBackgroundReceiveName = "net.inet.tcp.recvbg";
inline constexpr uint32_t kMultiUserModeBit = 0x80000000u;
inline constexpr const char *kNextECCEventName = "kern.next_ecc_event";
inline constexpr const char *kECCEventsFile = "/var/db/clock/ecc-events.plist";
inline constexpr size_t kECCEventSize = 72;

inline constexpr double kSlewRatePPM = 500;
inline constexpr int64_t kMaxSlewNanoseconds = 500000000;
inline constexpr double kMaxFrequencyPPM = 500;

// Seconds between 1970-01-01 and 2001-01-01, the platform's reference date.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

// The system time: the host's clock plus the recorded offset. It never
// follows a test clock; code that tests must be able to move in time asks
// platform::dispatch::currentDate(), which is this unless one is installed.
std::chrono::system_clock::time_point now();
// The system time in seconds since the reference date.
double absoluteTime();

int getTimeOfDay(struct timeval *tv);
// Makes tv the system time: records the offset from the host's clock.
int setTimeOfDay(const struct timeval *tv);
// The offset of the system time from the host's clock now, slew and
// frequency included.
int64_t systemTimeOffsetNanoseconds();

// The clock discipline. Modes MOD_OFFSET, MOD_FREQUENCY, MOD_MAXERROR,
// MOD_ESTERROR, MOD_STATUS, MOD_NANO and MOD_MICRO are taken (0 only
// reads); an offset is nanoseconds with MOD_NANO (or when the status says
// STA_NANO), else microseconds. The record is filled with what holds
// afterwards: the phase offset still to slew, frequency, errors, status and
// the system time. Answers TIME_OK, or -1 with errno: EFAULT, EINVAL for
// another mode or a negative error, EIO when it cannot be recorded.
int ntpAdjtime(struct timex *tx);

uint64_t machAbsoluteTime();
uint64_t machContinuousTime();
void machTimebase(uint32_t *numer, uint32_t *denom);

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
int sysctlnametomib(const char *name, int *mibp, size_t *sizep);
int sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
// Copies a value out the way the kernel does: the size alone when oldp is
// null, -1 with ENOMEM when the buffer is too small, EFAULT for a buffer
// without a length. What a stand-in for these calls answers with too.
int sysctlCopyOut(const void *value, size_t size, void *oldp, size_t *oldlenp);

// The power manager's note that the system woke now; what the wake-time
// names answer from then on.
bool recordWake();

// The memory controller's side (the control tests and tools drive): queues
// one event of kECCEventSize bytes (byte 0 its identifier, byte 1 the
// register count, bytes 8 to 71 up to eight 64-bit registers) for
// "kern.next_ecc_event". False when it cannot be recorded.
bool queueECCEvent(const uint8_t *event, size_t size);

}  // namespace platform::clock
