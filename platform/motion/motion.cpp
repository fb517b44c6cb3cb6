/*
 * Registers the pedometer's class methods with the runtime by name and answers floor counting from
 * the device facts.
 */
#include "platform/motion/motion.h"

#include "platform/devicefacts/device_facts.h"

namespace platform::motion {

PLATFORM_RUNTIME_REGISTER(CMPedometer) {
    c.classMethod<&CMPedometer::isStepCountingAvailable>("isStepCountingAvailable");
    c.classMethod<&CMPedometer::isDistanceAvailable>("isDistanceAvailable");
    c.classMethod<&CMPedometer::isFloorCountingAvailable>("isFloorCountingAvailable");
}

// A fact with no boolean answer counts as not available.
bool CMPedometer::isFloorCountingAvailable() { return devicefacts::boolAnswer(kBarometerFact).value_or(false); }

}  // namespace platform::motion
