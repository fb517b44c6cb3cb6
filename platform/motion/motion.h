#pragma once
// The motion service's pedometer, as far as apps ask it what the device can
// count. Floor counting needs the barometer the device facts report
// ("HasBarometer"); step counting is always there on a wrist device.

#include <memory>

#include "platform/runtime/runtime.h"

namespace platform::motion {

// The device fact that tells whether the device has a barometer.
inline constexpr const char *kBarometerFact = "HasBarometer";

class CMPedometer : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CMPedometer, runtime::QFObject)
    static bool isStepCountingAvailable() { return true; }
    static bool isDistanceAvailable() { return true; }
    static bool isFloorCountingAvailable();
};

}  // namespace platform::motion
