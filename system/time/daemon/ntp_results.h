#pragma once
// NTP support of the time daemon: TMFetchNtpTime runs one SNTP query over
// every address of a server name and lets only one query at a time bind
// the local NTP port; TMNtpResults collects a fetch's samples and
// TMNtpCorrectnessInterval intersects their intervals into the one most
// samples agree on.

#include <cstdint>
#include <string>
#include <vector>

#include "system/time/sntp/sntp.h"

namespace sys {

// Returns at once; the work runs on the global work queue.
void TMFetchNtpTime(const std::string &host, const std::string &port, bool useServicePort, int32_t attempts,
                    double slotWaitSeconds, long timeoutSeconds, long timeoutMicroseconds,
                    SntpExtendedCallback handler);

struct TMNtpSample {
    double time = 0;   // seconds since 2001, when the reply arrived
    double error = 0;  // half the delay's size plus the dispersion
    uint64_t machTime = 0;
};

// The interval of the samples referred to the first one's instant, or
// false when they do not intersect.
bool TMNtpCorrectnessInterval(const std::vector<TMNtpSample> &samples, double *lower, double *upper);

class TMNtpResults {
  public:
    TMNtpResults() : TMNtpResults(5) {}
    explicit TMNtpResults(uint32_t capacity) { resize(capacity); }

    // False for a sample whose error exceeds 1.5 s, or one taken before the
    // first sample.
    bool addTimestampTimeDelayDispersion(uint64_t machTime, double time, double delay, double dispersion);
    bool correctnessIntervalTimestampLowerBoundUpperBound(uint64_t *machTime, double *lower, double *upper) const;
    void resize(uint32_t capacity);
    uint32_t count() const { return static_cast<uint32_t>(results_.size()); }
    uint32_t capacity() const { return capacity_; }
    const std::vector<TMNtpSample> &samples() const { return results_; }

  private:
    std::vector<TMNtpSample> results_;
    uint32_t capacity_ = 0;
};

inline constexpr double kTMNtpMaximumSampleError = 1.5;

}  // namespace sys
