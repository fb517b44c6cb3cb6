#pragma once
// What both simulated sensor generations share: the sensor's clock, which
// runs on the boot-time clock at kSensorTicksPerSecond, and its answer to
// feature report 214 (ID, u64 ticks, u32 ticks per second).

#include <cstdint>

#include "platform/value/value.h"

namespace platform::sensor {

uint64_t simulatedSensorTicks();
void answerClockReport(Bytes &report);

}  // namespace platform::sensor
