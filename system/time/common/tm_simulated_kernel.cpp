/*
 * Simulates the time side of a kernel in memory: one store of nanosecond counters answers sysctl,
 * tick and wall clock calls with errno-style results. Time moves through passLocked, called by
 * advance(), sleep() and the tick reads. The wall clock is not stored; it is true UTC plus an
 * error term, so steps and slews change that error and leave true time alone. By name or by MIB,
 * sysctl requests end in handle(). One non-recursive mutex guards the state, and methods whose
 * names end in Locked need it held already.
 */
#include "system/time/common/tm_simulated_kernel.h"

#include <errno.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/base/numeric.h"
#include "platform/clock/clock.h"

namespace sys {
namespace {

// The values double as the second MIB element, so they must run from 0 without gaps: sysctl()
// accepts anything below kNameCount.
enum Name { kUsecs, kRate, kOffset, kWake, kNameCount };

struct NameEntry {
    std::string_view name;
    Name id;
};

// Two names share kWake, so both read the same recorded wake time.
constexpr NameEntry kNames[] = {
    {"kern.monotonicclock_usecs", kUsecs},
    {"kern.monotonicclock_rate_usecs", kRate},
    {"kern.monotoniclock_offset_usecs", kOffset},
    {"machdep.wake_abstime", kWake},
    {"kern.wake_abs_time", kWake},
};
constexpr int kMibBase = 0x53494d;

using platform::clock::sysctlCopyOut;

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

TMSimulatedKernel::TMSimulatedKernel(Options options) { reset(options); }

void TMSimulatedKernel::reset(Options options) {
    std::lock_guard lock(mutex_);
    options_ = options;
    // numer and the rate are divisors in ticksLocked and handle(), so a zero would crash there. A
    // zero denom would make every tick count 0.
    if (options_.numer == 0) options_.numer = 1;
    if (options_.denom == 0) options_.denom = 1;
    if (options_.rateMicroseconds == 0) options_.rateMicroseconds = 1;
    utcNs_ = static_cast<int64_t>(std::llround(options.utcAtStart * 1e9));
    wallErrorNs_ = static_cast<int64_t>(std::llround(options.wallOffsetAtStart * 1e9));
    // Both counters start equal and part only when sleep() moves the continuous one alone.
    absNs_ = contNs_ = static_cast<int64_t>(options.machAtStart);
    wakeTicks_ = 0;
    monotonicOffsetUs_ = 0;
    rtcShiftUs_ = 0;
    steps_.clear();
    slews_.clear();
    failSet_ = failAdj_ = failReads_ = 0;
}

// The product is taken in 128 bits because ns * denom can exceed 64. With a timebase of 125/3,
// 1000000000 ns gives 1000000000 * 3 / 125 = 24000000 ticks; fractions are dropped.
uint64_t TMSimulatedKernel::ticksLocked(int64_t ns) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * options_.denom / options_.numer);
}

namespace {
// The simulated clocks stop at the end of their range rather than wrap:
// a test or fuzzer may let centuries pass.
using platform::saturatingAdd;
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t difference;
    // A difference overflows only when the signs differ, so the sign of b tells which end was
    // passed: subtracting a negative runs off the top.
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
    return difference;
}
int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return product;
}
// Rounds towards minus infinity, as the wall clock's fields count.
int64_t floorDiv(int64_t a, int64_t b) {
    // C++ division truncates towards zero, so a negative inexact quotient needs one less: -1500 /
    // 1000 gives -1 and becomes -2.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
int64_t inUnits(double seconds, double perSecond) {
    const double n = seconds * perSecond;
    // llround has no defined result for NaN or values outside int64_t. NaN counts as no time, and
    // the 9.2e18 limit lies just below 2^63.
    if (std::isnan(n)) return 0;
    if (n >= 9.2e18) return INT64_MAX;
    if (n <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(std::llround(n));
}
int64_t nanoseconds(double seconds) { return inUnits(seconds, 1e9); }
int64_t microseconds(double seconds) { return inUnits(seconds, 1e6); }

// Reference-date seconds of the Unix epoch, in nanoseconds.
constexpr int64_t kUnixEpochNs = 978307200ll * 1000000000ll;
}  // namespace

// The wall clock follows utcNs_, so its error needs no change here.
void TMSimulatedKernel::passLocked(int64_t ns, bool awake) {
    utcNs_ = saturatingAdd(utcNs_, ns);
    contNs_ = saturatingAdd(contNs_, ns);
    if (awake) absNs_ = saturatingAdd(absNs_, ns);
}

void TMSimulatedKernel::advance(double seconds) {
    std::lock_guard lock(mutex_);
    passLocked(nanoseconds(seconds), true);
}

void TMSimulatedKernel::sleep(double seconds) {
    std::lock_guard lock(mutex_);
    passLocked(nanoseconds(seconds), false);
}

void TMSimulatedKernel::shiftRtc(double seconds) {
    std::lock_guard lock(mutex_);
    rtcShiftUs_ = saturatingAdd(rtcShiftUs_, microseconds(seconds));
}

void TMSimulatedKernel::wake() {
    std::lock_guard lock(mutex_);
    // Taken from the absolute counter, which stands still during sleep(). sleep() records no wake
    // itself, so a test calls this separately.
    wakeTicks_ = ticksLocked(absNs_);
}

double TMSimulatedKernel::trueTime() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(utcNs_) / 1e9;
}

double TMSimulatedKernel::wallClockError() const {
    std::lock_guard lock(mutex_);
    return static_cast<double>(wallErrorNs_) / 1e9;
}

void TMSimulatedKernel::setWallClockError(double seconds) {
    std::lock_guard lock(mutex_);
    wallErrorNs_ = nanoseconds(seconds);
}

std::vector<struct timeval> TMSimulatedKernel::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

std::vector<struct timex> TMSimulatedKernel::slews() const {
    std::lock_guard lock(mutex_);
    return slews_;
}

int64_t TMSimulatedKernel::monotonicOffsetMicroseconds() const {
    std::lock_guard lock(mutex_);
    return monotonicOffsetUs_;
}

void TMSimulatedKernel::failSetTimeOfDay(int n) {
    std::lock_guard lock(mutex_);
    failSet_ = n;
}

void TMSimulatedKernel::failAdjtime(int n) {
    std::lock_guard lock(mutex_);
    failAdj_ = n;
}

void TMSimulatedKernel::failMonotonicReads(int n) {
    std::lock_guard lock(mutex_);
    failReads_ = n;
}

int TMSimulatedKernel::handle(int id, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    std::lock_guard lock(mutex_);
    // Without a monotonic clock its three names look absent, while the wake time stays readable.
    // Only the offset can be written.
    if (!options_.hasMonotonicClock && id != kWake) return fail(ENOENT);
    if (id != kOffset && newp) return fail(EPERM);
    switch (id) {
        case kUsecs: {
            if (failReads_ > 0) {
                --failReads_;
                return fail(EIO);
            }
            // Origin plus continuous time plus shift, rounded down to the rate. With the default
            // origin and start this is 5000000 + 1000000 = 6000000; at a rate of 1000, 6000123
            // would read as 6000000.
            uint64_t us = static_cast<uint64_t>(saturatingAdd(
                saturatingAdd(static_cast<int64_t>(options_.rtcOriginMicroseconds), contNs_ / 1000), rtcShiftUs_));
            us -= us % options_.rateMicroseconds;
            uint64_t pair[2] = {us, ticksLocked(absNs_)};
            // A buffer of at least 16 bytes also gets the absolute ticks of the same instant, both
            // taken under one lock. Smaller buffers and size queries get the microseconds alone.
            size_t size = (oldp && oldlenp && *oldlenp >= sizeof(pair)) ? sizeof(pair) : sizeof(uint64_t);
            return sysctlCopyOut(pair, size, oldp, oldlenp);
        }
        case kRate:
            return sysctlCopyOut(&options_.rateMicroseconds, sizeof(uint64_t), oldp, oldlenp);
        case kOffset: {
            if (newp && newlen != sizeof(int64_t)) return fail(EINVAL);
            int64_t previous = monotonicOffsetUs_;
            // The old value goes out before the new one is stored, so a failed copy leaves the
            // offset unchanged.
            if ((oldp || oldlenp) && sysctlCopyOut(&previous, sizeof(previous), oldp, oldlenp) != 0) return -1;
            if (newp) std::memcpy(&monotonicOffsetUs_, newp, sizeof(int64_t));
            return 0;
        }
        case kWake:
            if (!options_.wakeReadable) return fail(EIO);
            return sysctlCopyOut(&wakeTicks_, sizeof(uint64_t), oldp, oldlenp);
    }
    return fail(ENOENT);
}

int TMSimulatedKernel::sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    if (!name) return fail(EFAULT);
    for (const auto &e : kNames)
        if (e.name == name) return handle(e.id, oldp, oldlenp, newp, newlen);
    return fail(ENOENT);
}

int TMSimulatedKernel::sysctlnametomib(const char *name, int *mibp, size_t *sizep) {
    if (!name || !mibp || !sizep) return fail(EFAULT);
    for (const auto &e : kNames) {
        if (e.name != name) continue;
        {
            // The lock covers just the options_ read, as the table is constant.
            std::lock_guard lock(mutex_);
            if (!options_.hasMonotonicClock && e.id != kWake) return fail(ENOENT);
        }
        // The size counts ints, not bytes, and a MIB here takes two.
        if (*sizep < 2) return fail(ENOMEM);
        mibp[0] = kMibBase;
        mibp[1] = e.id;
        *sizep = 2;
        return 0;
    }
    return fail(ENOENT);
}

int TMSimulatedKernel::sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
                              size_t newlen) {
    if (!name) return fail(EFAULT);
    if (namelen != 2 || name[0] != kMibBase || name[1] < 0 || name[1] >= kNameCount) return fail(ENOENT);
    return handle(name[1], oldp, oldlenp, newp, newlen);
}

uint64_t TMSimulatedKernel::machAbsoluteTime() {
    std::lock_guard lock(mutex_);
    // The cost is added before reading, so the value returned already includes it. Sysctl and wall
    // clock reads cost nothing.
    passLocked(options_.readCostNanoseconds, true);
    return ticksLocked(absNs_);
}

uint64_t TMSimulatedKernel::machContinuousTime() {
    std::lock_guard lock(mutex_);
    passLocked(options_.readCostNanoseconds, true);
    return ticksLocked(contNs_);
}

void TMSimulatedKernel::machAbsoluteAndContinuousTime(uint64_t *absolute, uint64_t *continuous) {
    std::lock_guard lock(mutex_);
    // One read cost covers both values, so they describe the same instant and differ by the time
    // slept.
    passLocked(options_.readCostNanoseconds, true);
    if (absolute) *absolute = ticksLocked(absNs_);
    if (continuous) *continuous = ticksLocked(contNs_);
}

int TMSimulatedKernel::machTimebase(uint32_t *numer, uint32_t *denom) {
    std::lock_guard lock(mutex_);
    if (numer) *numer = options_.numer;
    if (denom) *denom = options_.denom;
    return 0;
}

int TMSimulatedKernel::getTimeOfDay(struct timeval *tv) {
    if (!tv) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    // The wall clock in Unix microseconds, floored; it stops at the end of
    // its range like the clocks under it.
    const int64_t ns = saturatingAdd(saturatingAdd(utcNs_, wallErrorNs_), kUnixEpochNs);
    // Flooring twice keeps tv_usec within 0..999999 before 1970 too: -1 us gives second -1 and
    // 999999 us.
    const int64_t us = floorDiv(ns, 1000);
    const int64_t sec = floorDiv(us, 1000000);
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(us - sec * 1000000);
    return 0;
}

int TMSimulatedKernel::setTimeOfDay(const struct timeval *tv) {
    if (!tv) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    // A simulated failure comes before validation and, like a bad tv_usec, leaves no entry in
    // steps_.
    if (failSet_ > 0) {
        --failSet_;
        return fail(EPERM);
    }
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return fail(EINVAL);
    steps_.push_back(*tv);
    const int64_t target = saturatingAdd(saturatingMul(static_cast<int64_t>(tv->tv_sec), 1000000000ll),
                                         static_cast<int64_t>(tv->tv_usec) * 1000ll);
    // The step is kept as the distance from true time. If the target is 10 s past the reference
    // date and true time is 5 s past it, the error becomes 5 s and later reads carry it along.
    wallErrorNs_ = saturatingSub(saturatingSub(target, kUnixEpochNs), utcNs_);
    return 0;
}

int TMSimulatedKernel::ntpAdjtime(struct timex *tx) {
    if (!tx) return fail(EFAULT);
    std::lock_guard lock(mutex_);
    if (failAdj_ > 0) {
        --failAdj_;
        return fail(EPERM);
    }
    // Copied before offset is cleared below, so the record shows the request as made, including
    // calls without MOD_OFFSET.
    slews_.push_back(*tx);
    // The offset is in nanoseconds with MOD_NANO and microseconds without: 250 adds 250 ns or
    // 250000 ns.
    if (tx->modes & MOD_OFFSET)
        wallErrorNs_ = saturatingAdd(wallErrorNs_, (tx->modes & MOD_NANO) ? static_cast<int64_t>(tx->offset)
                                                                           : saturatingMul(tx->offset, 1000));
    tx->offset = 0;  // slewed at once
    return TIME_OK;
}

}  // namespace sys
