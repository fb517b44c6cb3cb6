#pragma once
// What the daemon's time providers share: the clock filter ("Filtered")
// and the tiered time manager ("Tiered").

#include <memory>

#include "system/time/daemon/time_value.h"

namespace sys {

class TMTimeProvider {
  public:
    virtual ~TMTimeProvider() = default;
    // The best time at an RTC instant, or null when there is none.
    virtual std::shared_ptr<TMTime> timeAtRtc(double rtc) = 0;
    // The RTC instant at which the uncertainty will exceed the bound.
    virtual double rtcWhenBeyondUncertainty(double uncertainty) = 0;
};

}  // namespace sys
