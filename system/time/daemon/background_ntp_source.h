#pragma once
// The background NTP source as far as it goes yet: it is told when time is
// wanted and needed and how far apart fetches must be, and records it, but
// fetches nothing.

#include <cstdint>
#include <memory>

#include "system/time/common/monotonic_clock.h"

namespace sys {

class TMPreferences;

class TMBackgroundNtpSource {
  public:
    TMBackgroundNtpSource(std::shared_ptr<TMPreferences> preferences, double lastFetchAttempt,
                          std::shared_ptr<TMMonotonicClock> clock);

    // Absolute times (seconds since 2001); -infinity means now.
    void setWantedTimeNeededTime(double wanted, double needed);
    void fetchTime();
    double intervalRemaining() const;

    double wantedTime() const { return wanted_; }
    double neededTime() const { return needed_; }
    uint64_t fetchRequests() const { return fetchRequests_; }
    double lastFetchAttempt() const { return lastFetchAttempt_; }
    double schedulingInterval() const { return schedulingInterval_; }
    void setSchedulingInterval(double interval) { schedulingInterval_ = interval; }

  private:
    std::shared_ptr<TMPreferences> preferences_;
    std::shared_ptr<TMMonotonicClock> clock_;
    double lastFetchAttempt_ = 0;
    double schedulingInterval_ = 0;
    double wanted_ = 0, needed_ = 0;
    uint64_t fetchRequests_ = 0;
};

}  // namespace sys
