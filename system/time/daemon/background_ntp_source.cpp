#include "system/time/daemon/background_ntp_source.h"

#include <algorithm>
#include <limits>

#include "system/time/common/diagnostics.h"

namespace sys {

TMBackgroundNtpSource::TMBackgroundNtpSource(std::shared_ptr<TMPreferences> preferences, double lastFetchAttempt,
                                             std::shared_ptr<TMMonotonicClock> clock)
    : preferences_(std::move(preferences)), clock_(std::move(clock)), lastFetchAttempt_(lastFetchAttempt) {}

void TMBackgroundNtpSource::setWantedTimeNeededTime(double wanted, double needed) {
    wanted_ = wanted;
    needed_ = needed;
    TMTextLog().debug("NTP time wanted at %f, needed at %f (no NTP client yet)", wanted, needed);
}

void TMBackgroundNtpSource::fetchTime() {
    ++fetchRequests_;
    lastFetchAttempt_ = 0;
    TMTextLog().notice("NTP fetch asked for; there is no NTP client yet");
    setWantedTimeNeededTime(-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
}

double TMBackgroundNtpSource::intervalRemaining() const {
    if (lastFetchAttempt_ < 0.1) return 0;
    return std::max(0.0, schedulingInterval_ - (clock_->coarseMonotonicTime() - lastFetchAttempt_));
}

}  // namespace sys
