/*
 * Converts tick counts to RTC seconds by keeping one paired reading of both clocks and measuring
 * from it. Conversions run on the clock's serial queue, which guards the cached pair, while the
 * coarse reading has its own mutex and serves to spot an RTC that jumps back or stands still. Both
 * the cached pair and the tick to convert are checked against the last wake, which is read from
 * the kernel each time.
 */
#include "system/time/common/monotonic_clock.h"

#include <errno.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/common/tm_kernel.h"

namespace sys {

using platform::Value;

PLATFORM_RUNTIME_REGISTER(TMMonotonicClock) {
    c.method<&TMMonotonicClock::machTime>("machTime");
    c.method<&TMMonotonicClock::coarseMonotonicTime>("coarseMonotonicTime");
    c.method<&TMMonotonicClock::lastWake>("lastWake");
    c.method<&TMMonotonicClock::isMachTimeValid>("isMachTimeValid:");
    c.conformsTo("TMMonotonicClock");
}

namespace {

// The wake time's number form, resolved once per kernel.
struct WakeName {
    std::mutex mutex;
    // All ones, so that the first call resolves the name, provided no kernel's generation has that
    // value.
    uint64_t generation = ~uint64_t{0};
    int mib[2] = {};
    size_t length = 0;
};

WakeName &wakeName() {
    static WakeName *w = new WakeName;
    return *w;
}

}  // namespace

std::shared_ptr<TMMonotonicClock> TMMonotonicClock::initWithSyncInterval(double syncInterval) {
    auto clock = std::make_shared<TMMonotonicClock>();
    char label[96];
    // The object's address in the label tells the queues of several clocks apart.
    std::snprintf(label, sizeof label, "%s.%llx", "TMMonotonicClock",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(clock.get())));
    clock->workQ_ = platform::dispatch::Queue::createSerial(label);
    clock->lastCoarseMonotonicTimeMachTime_ = TMCommonKernel().machAbsoluteTime();
    clock->syncInterval_ = syncInterval;
    return clock;
}

uint64_t TMMonotonicClock::machTime() const { return TMCommonKernel().machAbsoluteTime(); }

double TMMonotonicClock::coarseMonotonicTime() {
    uint64_t m = TMCommonKernel().machAbsoluteTime();
    double r = TMCommonGetMonotonicTime();
    double q = TMCommonMonotonicClockRate();
    std::lock_guard lock(coarseMutex_);
    double d = r - lastCoarseMonotonicTime_;
    double e = TMCommonMachDistanceSeconds(m, lastCoarseMonotonicTimeMachTime_);
    // With a resolution of 0.001, an RTC 0.5 s behind the remembered reading is reported as
    // backward and not remembered, so later readings are still measured from the older one. If the
    // RTC then only regains that reading while the ticks gain a second, d is about 0 and e about
    // 1: stalled. Readings within two resolutions of the remembered tick are not judged for a
    // stall, since the RTC may not have stepped yet.
    if (d < -q / 2) {
        TMTextLog().fault("PMU RTC went backward: %f - %f = %f; resolution %f", r, lastCoarseMonotonicTime_, d, q);
    } else if (e > 2 * q) {
        if (d < q / 2)
            TMTextLog().fault("PMU RTC appears stalled: %f - %f = %f; mach advanced by %f; resolution %f", r,
                              lastCoarseMonotonicTime_, d, e, q);
        lastCoarseMonotonicTime_ = r;
        lastCoarseMonotonicTimeMachTime_ = m;
    }
    return r;
}

uint64_t TMMonotonicClock::lastWake() {
    int mib[2];
    size_t length = 0;
    {
        WakeName &w = wakeName();
        std::lock_guard lock(w.mutex);
        // A failed lookup is remembered as well, as length 0, and is not tried again until the
        // generation changes.
        if (w.generation != TMCommonKernelGeneration()) {
            w.generation = TMCommonKernelGeneration();
            w.length = 2;
            if (TMCommonKernel().sysctlnametomib("machdep.wake_abstime", w.mib, &w.length) != 0) {
                TMTextLog().notice("Could not get mib for machdep.wake_abstime, falling back to kern.wake_abs_time.");
                w.length = 2;
                if (TMCommonKernel().sysctlnametomib("kern.wake_abs_time", w.mib, &w.length) != 0) {
                    TMTextLog().error("Could not get mib for kern.wake_abs_time, either. Wake determination will not "
                                      "be available.");
                    w.length = 0;
                }
            }
        }
        // Copied out so that the sysctl below runs without the lock.
        mib[0] = w.mib[0];
        mib[1] = w.mib[1];
        length = w.length;
    }
    uint64_t value = 0;
    size_t size = sizeof(value);
    if (length == 0 || TMCommonKernel().sysctl(mib, unsigned(length), &value, &size, nullptr, 0) != 0 ||
        size != sizeof(value)) {
        TMTextLog().error("Could not get machdep.wake_abstime");
        // No tick count is greater than all ones, so isMachTimeValid then refuses every one.
        value = ~uint64_t{0};
    }
    // The exchange lets one caller alone report a given change, even when several arrive together.
    if (lastWake_.exchange(value) != value) {
        TMDataLog().notice("cmd,lastWake,mach,%llu", static_cast<unsigned long long>(value));
        TMWriteRecord(22, {{"mach", Value(value)}});
    }
    return value;
}

// Strict: a tick equal to the wake tick is refused.
bool TMMonotonicClock::isMachTimeValid(uint64_t machTime) { return lastWake() < machTime; }

void TMMonotonicClock::montonicTimeForMachTimeToQueueWithCompletionHandler(
    uint64_t machTime, std::shared_ptr<platform::dispatch::Queue> queue, ConversionHandler handler) {
    // Keeps the clock alive until the queued block has run.
    auto self = std::static_pointer_cast<TMMonotonicClock>(shared_from_this());
    workQ_->async([self, machTime, queue, handler] {
        double rtc = -1, uncertainty = -1;
        if (machTime > self->machTime()) {
            // Not come yet: nothing to convert it against.
            TMTextLog().error("Cannot convert mach time %llu from the future", static_cast<unsigned long long>(machTime));
        } else {
            double delta = TMCommonMachIntervalSeconds(self->cachedMachTime_, machTime);
            // delta is signed, so a tick before the cached one is negative and reuses the pair.
            // With an interval of 5, a tick 2 s after it reuses it too and one 12 s after it reads
            // anew. The initial cached tick of 0 is never above the last wake, so the first
            // conversion always synchronises, as does the first after a wake.
            if (!(delta < self->syncInterval_ && self->isMachTimeValid(self->cachedMachTime_))) {
                uint64_t mach = 0;
                // Without the kernel counter the reading states no error:
                // the continuous ticks are read exactly. A failed reading
                // gives -1 itself, and answers no time.
                double unc = 0;
                double r = TMCommonGetMonotonicAndMachTime(&mach, &unc);
                TMDataLog().notice("cmd,SYNC,rtc_s,%.9f,unc_s,%.9f,mach,%llu", r, unc,
                                   static_cast<unsigned long long>(mach));
                TMWriteRecord(21, {{"rtc_s", Value(r)}, {"mach", Value(mach)}});
                self->cachedMonotonicTime_ = r;
                self->cachedMachTime_ = mach;
                self->cachedUncertainty_ = unc;
            }
            // The requested tick needs its own check: a fresh pair does not help a tick from
            // before the wake.
            if (self->cachedMonotonicTime_ >= 0 && self->isMachTimeValid(machTime)) {
                // Negative for a tick after the pair: 2 s later gives d = -2, so rtc is the cached
                // time plus 2, and the uncertainty grows by 2 * kTMDriftBound.
                double d = TMCommonMachIntervalSeconds(machTime, self->cachedMachTime_);
                rtc = self->cachedMonotonicTime_ - d;
                uncertainty = self->cachedUncertainty_ + std::fabs(d) * kTMDriftBound;
            }
        }
        auto deliver = [handler, rtc, uncertainty] {
            if (handler) handler(rtc, uncertainty);
        };
        // With no queue the handler runs on workQ_ itself, where waiting synchronously for that
        // queue would deadlock.
        if (queue) queue->async(deliver);
        else deliver();
    });
}

}  // namespace sys
