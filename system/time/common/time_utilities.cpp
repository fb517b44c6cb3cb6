/*
 * Reads the kernel's clocks and converts between their units, with claims and observers built on
 * top. What needs a kernel lookup is kept in one KernelFacts behind factsMutex and dropped when
 * the kernel generation changes; helpers ending in Locked expect the caller to hold that mutex.
 * The public functions copy the facts they need into locals under the mutex, and the sysctl that
 * reads the counter or offset runs after it is released. Conversions of ticks use the kept
 * timebase, while those of seconds, timevals and claims touch no shared state.
 */
#include "system/time/common/time_utilities.h"

#include <errno.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>

#include "platform/base/assert.h"
#include "platform/log/log.h"
#include "system/time/common/tm_kernel.h"

namespace sys {
namespace {

const platform::log::Handle &defaultLog() {
    static const platform::log::Handle h("com.ovrin.clocksyncd", "default");
    return h;
}

// What is read of the kernel once and then kept, until another kernel is
// installed.
struct KernelFacts {
    // Starts at a number the installation count, which begins at 0, does not reach in practice, so
    // the first use finds a mismatch and stores the current one.
    uint64_t generation = ~uint64_t{0};
    // Whether the question was asked is kept apart from the answer, so that a "no" is remembered
    // as well.
    bool counterDecided = false, hasCounter = false;
    bool rateRead = false;
    double rate = 1.0;
    bool usecsTried = false;
    int usecsMib[2] = {};
    // 0 means the name did not resolve; callers test this instead of the numbers in the array.
    size_t usecsMibLength = 0;
    bool offsetTried = false;
    int offsetMib[2] = {};
    size_t offsetMibLength = 0;
    bool timebaseRead = false;
    uint32_t numer = 1, denom = 1;
    double tickSeconds = 1e-9;
};

// Never destroyed, so a thread still running while the process exits can lock it.
std::mutex &factsMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

// The caller must hold factsMutex for as long as it uses the reference, since a later call may
// reset the contents in place.
KernelFacts &factsLocked() {
    static KernelFacts *facts = new KernelFacts;
    // Taken before any lookup. If another kernel is installed after this line, what is then read
    // is filed under the older number and the next call discards it.
    uint64_t generation = TMCommonKernelGeneration();
    if (facts->generation != generation) {
        *facts = KernelFacts{};
        facts->generation = generation;
    }
    return *facts;
}

// The counter exists if its name resolves; its value is not read here. TMCommonKernel takes its
// own mutex while factsMutex is held, so code under that other mutex must not call back into these
// helpers.
bool hasCounterLocked(KernelFacts &f) {
    if (!f.counterDecided) {
        int mib[2];
        size_t length = 2;
        f.hasCounter = TMCommonKernel().sysctlnametomib("kern.monotonicclock_usecs", mib, &length) == 0;
        f.counterDecided = true;
    }
    return f.hasCounter;
}

double rateLocked(KernelFacts &f) {
    if (f.rateRead) return f.rate;
    // Set before the lookup, so a failure is not retried or logged again: the rate stays 1.0 until
    // another kernel is installed.
    f.rateRead = true;
    int mib[2];
    size_t length = 2;
    if (TMCommonKernel().sysctlnametomib("kern.monotonicclock_rate_usecs", mib, &length) != 0) {
        defaultLog().notice("Kronvale: error occurred, no mib to monotonicclock_rate_usecs conversion\n");
        return f.rate;
    }
    uint64_t usecs = 0;
    size_t size = sizeof(usecs);
    if (TMCommonKernel().sysctl(mib, unsigned(length), &usecs, &size, nullptr, 0) != 0) {
        defaultLog().notice("Kronvale: Error occurred %d %s\n", errno, std::strerror(errno));
        return f.rate;
    }
    // Microseconds per tick to seconds: 1000000 gives 1.0 and 10000 gives 0.01.
    f.rate = static_cast<double>(usecs) / 1e6;
    return f.rate;
}

// The counter's number form; false when it does not resolve.
bool usecsMibLocked(KernelFacts &f) {
    if (!f.usecsTried) {
        f.usecsTried = true;
        // The length goes in as the room in the array and comes back as the count of numbers used.
        f.usecsMibLength = 2;
        if (TMCommonKernel().sysctlnametomib("kern.monotonicclock_usecs", f.usecsMib, &f.usecsMibLength) != 0)
            f.usecsMibLength = 0;
    }
    return f.usecsMibLength != 0;
}

void timebaseLocked(KernelFacts &f) {
    if (f.timebaseRead) return;
    uint32_t numer = 0, denom = 0;
    int timebaseResult = TMCommonKernel().machTimebase(&numer, &denom);
    // The divisions below and the overflow test in TMCommonConvertTicksToNanoTime divide by these
    // values, so neither may be 0.
    PLATFORM_ASSERT(timebaseResult == 0);
    PLATFORM_ASSERT(numer != 0);
    PLATFORM_ASSERT(denom != 0);
    // Reducing keeps later products small and puts off overflow: 250/6 has the divisor 2 and
    // becomes 125/3.
    uint32_t g = std::gcd(numer, denom);
    f.numer = numer / g;
    f.denom = denom / g;
    // Cancels what the numerator shares with 10^9 before dividing. For 125/3 that is 125, leaving
    // 1 / (8000000 × 3), or 1/24000000 s per tick.
    uint64_t g9 = std::gcd(uint64_t{f.numer}, uint64_t{1000000000});
    f.tickSeconds = (static_cast<double>(f.numer) / static_cast<double>(g9)) /
                    (static_cast<double>(1000000000 / g9) * static_cast<double>(f.denom));
    f.timebaseRead = true;
}

// A missing key and a value with no real form both give NaN, which carries through the callers'
// arithmetic instead of passing for a real 0.
double readValue(const platform::Value &time, std::string_view key) {
    const platform::Value *v = time.get(key);
    if (!v) return NAN;
    return v->asReal().value_or(NAN);
}

}  // namespace

bool TMCommonHasKernelMonotonicClock() {
    std::lock_guard lock(factsMutex());
    return hasCounterLocked(factsLocked());
}

double TMCommonMonotonicClockRate() {
    std::lock_guard lock(factsMutex());
    return rateLocked(factsLocked());
}

double TMCommonGetMonotonicTime() {
    int mib[2];
    size_t mibLength = 0;
    double half = 0;
    {
        std::lock_guard lock(factsMutex());
        KernelFacts &f = factsLocked();
        if (!hasCounterLocked(f)) {
            timebaseLocked(f);
            double tick = f.tickSeconds;
            return static_cast<double>(TMCommonKernel().machContinuousTime()) * tick;
        }
        if (!usecsMibLocked(f)) {
            defaultLog().error("Kronvale: error occurred, no mib to monotonicclock_usecs conversion\n");
            return -1;
        }
        // Copied so that the read below needs no lock and a reset by another thread cannot change
        // the numbers halfway.
        std::memcpy(mib, f.usecsMib, sizeof mib);
        mibLength = f.usecsMibLength;
        half = rateLocked(f) / 2;
    }
    uint64_t usecs = 0;
    size_t size = sizeof(usecs);
    if (TMCommonKernel().sysctl(mib, unsigned(mibLength), &usecs, &size, nullptr, 0) != 0) {
        defaultLog().error("Error occurred %d %s\n", errno, std::strerror(errno));
        return -1;
    }
    // The counter moves in whole ticks, so the true time lies between the reading and one tick
    // later. Adding half a tick limits the error to half a tick either way.
    return static_cast<double>(usecs) / 1e6 + half;
}

double TMCommonGetMonotonicAndMachTime(uint64_t *machTime, double *uncertainty) {
    int mib[2];
    size_t mibLength = 0;
    double half = 0, tick = 1e-9;
    bool counter = false;
    {
        std::lock_guard lock(factsMutex());
        KernelFacts &f = factsLocked();
        counter = hasCounterLocked(f);
        timebaseLocked(f);
        tick = f.tickSeconds;
        if (counter) {
            // An unresolved name is only logged here; the length of 0 makes the attempts below
            // fail and leads to the failure result.
            if (!usecsMibLocked(f)) defaultLog().error("Kronvale: ERROR: Could not get mib for kern.monotonicclock_usecs\n");
            std::memcpy(mib, f.usecsMib, sizeof mib);
            mibLength = f.usecsMibLength;
            half = rateLocked(f) / 2;
        }
    }
    if (!counter) {
        uint64_t absolute = 0, continuous = 0;
        // One call for both counters, so the seconds returned and the tick count handed out belong
        // together. The absolute count stops during sleep and the continuous one does not.
        TMCommonKernel().machAbsoluteAndContinuousTime(&absolute, &continuous);
        if (machTime) *machTime = absolute;
        return static_cast<double>(continuous) * tick;
    }
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint64_t pair[2] = {};
        // The buffer size is the request: 16 bytes ask for the counter and its tick count as a
        // pair, 8 for the counter alone.
        size_t size = machTime ? sizeof(pair) : sizeof(uint64_t);
        int result = mibLength ? TMCommonKernel().sysctl(mib, unsigned(mibLength), pair, &size, nullptr, 0) : -1;
        if (result != 0) {
            // No call was made in this case, so errno is set by hand for the log line.
            if (!mibLength) errno = ENOENT;
            defaultLog().error("Kronvale: Could not get kern.monotonicclock_usecs: %s(%d)\n", std::strerror(errno), errno);
            continue;
        }
        double seconds = static_cast<double>(pair[0]) / 1e6;
        double unc = 0.0005;
        if (machTime) {
            // The size written back tells whether the kernel supplied the pair. If it gave the
            // counter alone, the ticks are read separately, the time moves to the middle of its
            // tick and the uncertainty grows by half a tick: 0.5005 for a 1 s tick.
            if (size == sizeof(pair)) {
                *machTime = pair[1];
            } else {
                *machTime = TMCommonKernel().machAbsoluteTime();
                seconds += half;
                unc += half;
            }
        }
        if (uncertainty) *uncertainty = unc;
        return seconds;
    }
    defaultLog().error("Kronvale: ERROR: Could not get kern.monotonicclock_usecs after %d attempts\n", kAttempts);
    if (machTime) *machTime = 0;
    if (uncertainty) *uncertainty = -1;
    return -1;
}

TMNanoTimeInterval TMCommonSetMonotonicClockOffset(TMNanoTimeInterval offset) {
    bool counter = false;
    int mib[2];
    size_t mibLength = 0;
    {
        std::lock_guard lock(factsMutex());
        KernelFacts &f = factsLocked();
        counter = hasCounterLocked(f);
        // Looked up once per kernel; a failure is kept as length 0 and makes later calls return 0.
        if (counter && !f.offsetTried) {
            f.offsetTried = true;
            f.offsetMibLength = 2;
            if (TMCommonKernel().sysctlnametomib("kern.monotoniclock_offset_usecs", f.offsetMib, &f.offsetMibLength) !=
                0) {
                f.offsetMibLength = 0;
                defaultLog().error("Kronvale: ERROR: Could not get mib for kern.monotoniclock_offset_usecs\n");
            }
        }
        std::memcpy(mib, f.offsetMib, sizeof mib);
        mibLength = f.offsetMibLength;
    }
    if (!counter) {
        // Nothing to write: the wall clock against the continuous counter.
        struct timeval tv {};
        TMCommonKernel().getTimeOfDay(&tv);
        uint64_t continuous = TMCommonKernel().machContinuousTime();
        int64_t wall = static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
        // The offset argument plays no part on this path. A wall clock of 1678307202 s and a
        // continuous count of 3 s give 1678307199 s, in nanoseconds. The conversion locks
        // factsMutex itself, so it must stay outside the block above.
        return wall - TMCommonConvertTicksToNanoTime(continuous);
    }
    if (offset < 0) defaultLog().error("Applying unlikely time offset: %lld", static_cast<long long>(offset));
    // Division drops the part below a microsecond, so an offset smaller than 1000 ns either way
    // becomes 0 and only reads.
    int64_t usecs = offset / 1000;
    int64_t previous = 0;
    size_t size = sizeof(previous);
    // One call both writes the new offset and fetches the old. A null new value leaves the
    // kernel's offset as it is.
    int result = mibLength ? TMCommonKernel().sysctl(mib, unsigned(mibLength), &previous, &size,
                                                     usecs != 0 ? &usecs : nullptr, usecs != 0 ? sizeof(usecs) : 0)
                           : (errno = ENOENT, -1);
    if (result != 0) {
        defaultLog().error("Kronvale: ERROR: Could not get/set kern.monotoniclock_offset_usecs %d %s\n", errno,
                           std::strerror(errno));
        return 0;
    }
    if (size != sizeof(previous)) {
        defaultLog().error("Kronvale: ERROR: Expected %lld bytes from kern.monotoniclock_offset_usecs but got %lld\n",
                           8ll, static_cast<long long>(size));
        return 0;
    }
    return previous * 1000;
}

// Gives the ratio in lowest terms, which may differ from the numbers the kernel reported. Either
// pointer may be null.
void TMCommonGetMachTimebase(uint32_t *numer, uint32_t *denom) {
    std::lock_guard lock(factsMutex());
    KernelFacts &f = factsLocked();
    timebaseLocked(f);
    if (numer) *numer = f.numer;
    if (denom) *denom = f.denom;
}

TMNanoTimeInterval TMCommonConvertTicksToNanoTime(uint64_t ticks) {
    uint32_t numer = 1, denom = 1;
    TMCommonGetMachTimebase(&numer, &denom);
    uint64_t product = ticks * numer;
    // 128 bits hold the product of a 64-bit and a 32-bit number in full. The division rounds down:
    // 1 tick at 125/3 gives 41 ns.
    unsigned __int128 exact = static_cast<unsigned __int128>(ticks) * numer / denom;
    // Unsigned multiplication wraps, and dividing back shows it. 200000000000000000 × 125 is
    // 2.5e19, above 2^64 (about 1.84e19), so the quotient no longer matches and the exact value is
    // used.
    if (ticks != 0 && product / numer != ticks) {
        defaultLog().notice("Overflow during TMCommonConvertTicksToNanoTime conversion, falling back to reciprocal ratio");
        // The integer ratio is 0 for a timebase above 1; the exact product
        // serves both.
        PLATFORM_ASSERT(exact <= static_cast<unsigned __int128>(INT64_MAX) &&
                        "TMCommonConvertTicksToNanoTime not possible due to signed overflow");
        return static_cast<TMNanoTimeInterval>(exact);
    }
    uint64_t result = product / denom;
    PLATFORM_ASSERT(result <= static_cast<uint64_t>(INT64_MAX) &&
                    "TMCommonConvertTicksToNanoTime not possible due to signed overflow");
    return static_cast<TMNanoTimeInterval>(result);
}

double TMCommonMachTicksToSeconds(uint64_t ticks) {
    double tick;
    {
        std::lock_guard lock(factsMutex());
        KernelFacts &f = factsLocked();
        timebaseLocked(f);
        tick = f.tickSeconds;
    }
    // A double holds whole counts exactly up to 2^53. To time a span, subtract the counts first,
    // as the two functions below do, rather than the converted seconds.
    return static_cast<double>(ticks) * tick;
}

double TMCommonMachIntervalSeconds(uint64_t a, uint64_t b) {
    // The smaller count is taken from the larger, as an unsigned difference would otherwise wrap
    // to a huge number. The sign is put back afterwards.
    return b >= a ? TMCommonMachTicksToSeconds(b - a) : -TMCommonMachTicksToSeconds(a - b);
}

double TMCommonMachDistanceSeconds(uint64_t a, uint64_t b) {
    return TMCommonMachTicksToSeconds(a > b ? a - b : b - a);
}

std::optional<TMNanoTimeInterval> TMNanoTimeIntervalFromCF(double seconds) {
    constexpr double kLimit = 9223372036.854776;
    // Written as a negated "inside" test so that NaN, for which every comparison is false, is
    // refused too. It also keeps the cast to int64_t below in range.
    if (!(seconds > -kLimit && seconds < kLimit)) return std::nullopt;
    double integral = 0;
    // Both parts take the sign of the input: -1.5 splits into -1 and -0.5 and adds up to
    // -1500000000.
    double fraction = std::modf(seconds, &integral);
    __int128 ns = static_cast<__int128>(static_cast<int64_t>(integral)) * 1000000000 +
                  static_cast<__int128>(std::llround(fraction * 1e9));
    if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
    return static_cast<TMNanoTimeInterval>(ns);
}

bool TMCommonHasNanoTimeForm(double seconds) { return TMNanoTimeIntervalFromCF(seconds).has_value(); }

bool TMCommonCFAbsoluteTimeToTimeval(double absoluteTime, struct timeval *tv) {
    double integral = 0;
    double fraction = std::modf(absoluteTime, &integral);
    // After 1970, and with a nanosecond form as a Unix time.
    constexpr double kFirst = -kTMUnixToReference;
    constexpr double kLast = 9223372036.0 - kTMUnixToReference;
    // The test is on whole seconds, so the first one accepted is -978307199. NaN and infinities
    // reach integral unchanged and are caught here. On failure tv is left untouched.
    if (!std::isfinite(integral) || integral <= kFirst || integral >= kLast || !tv) return false;
    tv->tv_sec = static_cast<time_t>(static_cast<int64_t>(integral) + static_cast<int64_t>(kTMUnixToReference));
    // Cut off, not rounded: 0.9999999 gives 999999, where rounding would give 1000000, which is no
    // valid microsecond count.
    tv->tv_usec = static_cast<suseconds_t>(fraction * 1e6);
    return true;
}

double TMCommonTimevalToCFAbsoluteTime(const struct timeval &tv) {
    // The whole seconds are subtracted first, which is exact, and the small fraction is added
    // last.
    return static_cast<double>(tv.tv_usec) / 1e6 + (static_cast<double>(tv.tv_sec) - kTMUnixToReference);
}

bool TMCommonIsPlausibleTime(double t) {
    // Needed on its own, because NaN would fail each closeness test below and so come out as
    // plausible.
    if (std::isnan(t)) return false;
    auto near = [t](double at) { return t >= at - 1 && t <= at + 1; };
    if (near(0) || near(-kTMUnixToReference) || near(-63145612800.0) || near(-3061152000.0)) return false;
    return true;
}

// Both ends count: 960 minutes is 16 hours either way.
bool TMCommonIsValidTzOffset(int64_t minutes) { return minutes >= -960 && minutes <= 960; }

bool TMCommonIsValidMcc(int64_t mcc) { return mcc >= 0 && mcc <= 999; }

// The sign of elapsed does not matter, as going back from a claim is as uncertain as going
// forward. 100 s add 0.002.
double TMCommonPropagateError(double error, double elapsed) { return error + std::fabs(elapsed) * kTMDriftBound; }

double TMCommonPropagatedTimeError(const platform::Value &time, double rtc) {
    return TMCommonPropagateError(readValue(time, "TMTimeError"), rtc - readValue(time, "TMRtcTime"));
}

double TMCommonPropagatedTime(const platform::Value &time, double rtc) {
    double current = readValue(time, "TMCurrentTime");
    double at = readValue(time, "TMRtcTime");
    if (std::isnan(current) || std::isnan(at)) return NAN;
    double rate = 1.0;
    const platform::Value *source = time.get("TMSource");
    // A scale factor on a claim from another source is ignored. If the filter's own claim lacks
    // one, the rate is NaN and so is the result.
    if (source && source->stringValue() == "TMTimeSynthesizer") rate = readValue(time, "TMScaleFactor");
    return current + rate * (rtc - at);
}

namespace {

// A closure that posts what it observes is called again on its own thread.
struct ObserverBox {
    std::recursive_mutex mutex;
    // Stops calls that were already on their way when the observer ended; they take the mutex
    // later and return without touching the closure.
    bool done = false;
    TMObserveClosure closure;
};

}  // namespace

void TMCommonObserveNotificationWhile(platform::notify::Center &center, std::string_view name, const void *object,
                                      std::shared_ptr<platform::dispatch::Queue> queue, TMObserveClosure closure) {
    auto box = std::make_shared<ObserverBox>();
    box->closure = std::move(closure);
    // Shared because the callback must know its own token, which exists only once addObserver has
    // returned.
    auto token = std::make_shared<platform::notify::Center::Token>(0);
    auto tokenMutex = std::make_shared<std::mutex>();
    // Held until this function returns, so a notification on another thread that ends the observer
    // waits for the token to be stored before removing it.
    std::unique_lock tokenLock(*tokenMutex);
    *token = center.addObserver(std::string(name), object, std::move(queue),
                                [box, token, tokenMutex, &center](const platform::notify::Notification &n) {
                                    std::lock_guard lock(box->mutex);
                                    if (box->done) return;
                                    if (box->closure(n)) return;
                                    box->done = true;
                                    // Frees what the closure captured now, even if the center
                                    // keeps the callback a while longer.
                                    box->closure = nullptr;
                                    std::lock_guard tl(*tokenMutex);
                                    // The center is captured by reference, so it must outlive the
                                    // observer.
                                    center.removeObserver(*token);
                                });
}

// Follows the same steps and locking as the overload above, without a sender to filter by. A
// change to one belongs in the other.
void TMCommonObserveNotificationWhile(platform::notify::DistributedCenter &center, std::string_view name,
                                      std::shared_ptr<platform::dispatch::Queue> queue, TMObserveClosure closure) {
    auto box = std::make_shared<ObserverBox>();
    box->closure = std::move(closure);
    auto token = std::make_shared<platform::notify::DistributedCenter::Token>(0);
    auto tokenMutex = std::make_shared<std::mutex>();
    std::unique_lock tokenLock(*tokenMutex);
    *token = center.addObserver(name, std::move(queue), [box, token, tokenMutex, &center](const platform::notify::Notification &n) {
        std::lock_guard lock(box->mutex);
        if (box->done) return;
        if (box->closure(n)) return;
        box->done = true;
        box->closure = nullptr;
        std::lock_guard tl(*tokenMutex);
        center.removeObserver(*token);
    });
}

}  // namespace sys
