#pragma once
// A simulated kernel for tests and fuzzing: counters that move only when
// told, a wall clock that a step or a slew moves at once, and a record of
// every step and slew asked for.
//
// Ticks are nanoseconds times denom/numer of the timebase (1/1 unless
// set). Each read of a tick counter moves time on by readCost, so a
// measurement between two reads has a duration, as on a real machine.
// The RTC ("kern.monotonicclock_usecs") is the continuous counter plus an
// origin; the wake time is what wake() recorded.

#include <mutex>
#include <optional>
#include <vector>

#include "system/time/common/tm_kernel.h"

namespace sys {

class TMSimulatedKernel : public TMKernel {
  public:
    struct Options {
        bool hasMonotonicClock = true;
        uint64_t rateMicroseconds = 1;         // the counter's resolution
        uint32_t numer = 1, denom = 1;         // the timebase
        int64_t readCostNanoseconds = 1000;    // each tick read moves time on
        double utcAtStart = 7.0e8;             // seconds since 2001: the true time
        double wallOffsetAtStart = 0;          // how far the wall clock is off it
        uint64_t machAtStart = 1000000000;     // ns
        uint64_t rtcOriginMicroseconds = 5000000;
        bool wakeReadable = true;
    };

    TMSimulatedKernel() : TMSimulatedKernel(Options{}) {}
    explicit TMSimulatedKernel(Options options);
    // Back to the start with new options; the records are emptied.
    void reset(Options options);

    // Time passes awake (both counters and the wall clock) or asleep (the
    // continuous counter and the wall clock; the absolute one stops).
    void advance(double seconds);
    void sleep(double seconds);
    // Records a wake now.
    void wake();
    // Moves the RTC alone (a negative amount moves it back).
    void shiftRtc(double seconds);

    // The true UTC now (seconds since 2001), and the wall clock's error.
    double trueTime() const;
    double wallClockError() const;
    // Sets the wall clock's error directly.
    void setWallClockError(double seconds);

    // What the daemon asked of the clock.
    std::vector<struct timeval> steps() const;
    std::vector<struct timex> slews() const;
    int64_t monotonicOffsetMicroseconds() const;

    // Failures to simulate: the next n calls fail.
    void failSetTimeOfDay(int n);
    void failAdjtime(int n);
    void failMonotonicReads(int n);

    int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) override;
    int sysctlnametomib(const char *name, int *mibp, size_t *sizep) override;
    int sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp,
               size_t newlen) override;
    uint64_t machAbsoluteTime() override;
    uint64_t machContinuousTime() override;
    void machAbsoluteAndContinuousTime(uint64_t *absolute, uint64_t *continuous) override;
    int machTimebase(uint32_t *numer, uint32_t *denom) override;
    int getTimeOfDay(struct timeval *tv) override;
    int setTimeOfDay(const struct timeval *tv) override;
    int ntpAdjtime(struct timex *tx) override;

  private:
    int handle(int id, void *oldp, size_t *oldlenp, const void *newp, size_t newlen);
    uint64_t ticksLocked(int64_t ns) const;
    void passLocked(int64_t ns, bool awake);

    mutable std::mutex mutex_;
    Options options_;
    int64_t utcNs_ = 0;       // true UTC, ns since 2001
    int64_t wallErrorNs_ = 0;
    int64_t absNs_ = 0, contNs_ = 0;
    uint64_t wakeTicks_ = 0;
    int64_t monotonicOffsetUs_ = 0;
    int64_t rtcShiftUs_ = 0;
    std::vector<struct timeval> steps_;
    std::vector<struct timex> slews_;
    int failSet_ = 0, failAdj_ = 0, failReads_ = 0;
};

}  // namespace sys
