/*
 * Runs SNTP queries and condenses their samples into one time interval. Queries that bind the
 * service port first take a process-wide slot on the global queue and give it back after their
 * last reply; others start directly. A fetch's accepted samples go into a results object, whose
 * first sample is the reference instant for the interval. The results object has no lock of its
 * own, so its users must serialize access.
 */
#include "system/time/daemon/ntp_results.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"

namespace sys {

namespace {

// The one slot of the local NTP port, process-wide.
class QuerySlot {
  public:
    // The slot is allocated once and never destroyed, so work still queued while the process exits
    // can use it.
    static QuerySlot &shared() {
        static auto *slot = new QuerySlot;
        return *slot;
    }
    // False when the wait passed first; an endless wait for the largest
    // finite double.
    bool take(double waitSeconds) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        bool got;
        if (waitSeconds >= std::numeric_limits<double>::max()) {
            cv_.wait(lock, [&] { return free_ > 0; });
            got = true;
        } else {
            // Negative waits become zero, a single check of the slot. The cap of 1e9 seconds is
            // 1e18 nanoseconds, which still fits a 64-bit count.
            const auto wait = std::chrono::duration<double>(std::max(0.0, std::min(waitSeconds, 1e9)));
            got = cv_.wait_for(lock, wait, [&] { return free_ > 0; });
        }
        --waiting_;
        if (got) --free_;
        return got;
    }
    // True when a waiting query was woken.
    bool give() {
        std::lock_guard lock(mutex_);
        ++free_;
        cv_.notify_one();
        // A woken query cannot lower waiting_ until this lock is released, so the count still
        // includes it.
        return waiting_ > 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long free_ = 1;
    long waiting_ = 0;
};

}  // namespace

void TMFetchNtpTime(const std::string &host, const std::string &port, bool useServicePort, int32_t attempts,
                    double slotWaitSeconds, long timeoutSeconds, long timeoutMicroseconds,
                    SntpExtendedCallback handler) {
    if (!useServicePort) {
        sntp_query_extended(host, port, false, attempts, timeoutSeconds, timeoutMicroseconds, std::move(handler));
        return;
    }
    // The lambda copies its arguments because the caller's strings may be gone by the time it
    // runs.
    platform::dispatch::Queue::global()->async([=] {
        // The callback can run once per reply, yet the slot must be given back once: a second give
        // would let two queries hold the port. The flag is shared because the lambdas are copied.
        auto released = std::make_shared<std::once_flag>();
        auto release = [released] {
            std::call_once(*released, [] {
                platform::dispatch::Queue::global()->async([] {
                    if (QuerySlot::shared().give()) TMTextLog().notice("A second NTP query was waiting\n");
                });
            });
        };
        if (!QuerySlot::shared().take(slotWaitSeconds)) {
            TMTextLog().error("TMFetchNtpTime timed out waiting %.1fs for libsntp to become available\n",
                              slotWaitSeconds);
            // The slot was not obtained on this path, so it must not be released.
            if (handler) handler(kSntpServicePortUnusable, sntp_mach_time(), timeval{}, -1, -1, false, "", "", attempts);
            return;
        }
        sntp_query_extended(host, port, true, attempts, timeoutSeconds, timeoutMicroseconds,
                            [handler, release](int32_t result, uint64_t mach, timeval tv, double delay,
                                               double dispersion, bool more, const std::string &address,
                                               const std::string &p, int32_t failed) {
                                const bool goOn =
                                    handler ? handler(result, mach, tv, delay, dispersion, more, address, p, failed)
                                            : true;
                                // The query is over when the handler declines to go on or no more
                                // replies follow. Without a handler it runs through to the last
                                // reply.
                                if (!goOn || !more) release();
                                return goOn;
                            });
    });
}

bool TMNtpResults::addTimestampTimeDelayDispersion(uint64_t machTime, double time, double delay, double dispersion) {
    // Only the first sample is compared, so later ones may arrive out of order among themselves.
    if (!results_.empty() && results_.front().machTime > machTime) {
        TMTextLog().error("NTP sample taken before the first one of its fetch; dropped");
        return false;
    }
    // A dispersion the server did not give (-1) adds nothing. A round trip
    // that comes out negative (the device's clock stepped back during the
    // exchange) puts the time off by half the step: its size bounds the
    // error as a positive one does.
    const double error = std::fabs(delay) / 2 + std::max(dispersion, 0.0);
    // The negated comparison also rejects a NaN error. A delay of -0.4 with dispersion -1 gives
    // 0.2 and is kept; a delay of 2 with dispersion 0.6 gives 1.6 and is refused.
    if (!std::isfinite(time) || !(error <= kTMNtpMaximumSampleError)) return false;
    if (results_.size() >= capacity_) capacity_ = std::max<uint32_t>(1, capacity_ * 2);
    results_.push_back({time, error, machTime});
    return true;
}

bool TMNtpResults::correctnessIntervalTimestampLowerBoundUpperBound(uint64_t *machTime, double *lower,
                                                                   double *upper) const {
    if (!TMNtpCorrectnessInterval(results_, lower, upper)) return false;
    if (machTime) *machTime = results_.front().machTime;
    return true;
}

// Shrinking drops the latest samples and keeps the first, the reference instant, unless the
// capacity is 0.
void TMNtpResults::resize(uint32_t capacity) {
    capacity_ = capacity;
    if (results_.size() > capacity) results_.resize(capacity);
    results_.reserve(capacity);
}

bool TMNtpCorrectnessInterval(const std::vector<TMNtpSample> &samples, double *lower, double *upper) {
    const long n = static_cast<long>(samples.size());
    if (n <= 0) return false;
    struct End {
        double value;
        bool start;
    };
    std::vector<End> ends;
    ends.reserve(2 * samples.size());
    for (const TMNtpSample &s : samples) {
        const double g = TMCommonMachDistanceSeconds(samples.front().machTime, s.machTime);
        // The floor of 1 ms gives even an error-free sample an interval of some width.
        const double h = std::max(s.error, 0.001);
        ends.push_back({s.time - g - h, true});
        ends.push_back({s.time - g + h, false});
    }
    std::sort(ends.begin(), ends.end(), [](const End &a, const End &b) { return a.value < b.value; });
    double lo = std::numeric_limits<double>::max(), hi = 0;
    // f is the number of samples allowed to disagree; it starts at none and stays below half. With
    // four samples, all four are tried first, then three.
    for (long f = 0; f == 0 || f < n / 2; ++f) {
        long count = 0;
        // The upward sweep counts open intervals and stops where enough overlap; the downward one
        // finds the upper bound the same way. [9, 11], [10, 12] and [10.5, 13] give 10.5 and 11.
        // If too few overlap, lo and hi keep values that fail the test below.
        for (const End &e : ends) {
            count += e.start ? 1 : -1;
            if (count >= n - f) {
                lo = e.value;
                break;
            }
        }
        count = 0;
        for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
            count += it->start ? -1 : 1;
            if (count >= n - f) {
                hi = it->value;
                break;
            }
        }
        if (lo < hi) {
            *lower = lo;
            *upper = hi;
            return true;
        }
    }
    return false;
}

}  // namespace sys
