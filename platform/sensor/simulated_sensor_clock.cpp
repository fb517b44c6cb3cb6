#include "platform/sensor/simulated_sensor_clock.h"

#include <cstring>

#include "platform/clock/clock.h"
#include "platform/sensor/sensor_hid.h"

namespace platform::sensor {

uint64_t simulatedSensorTicks() {
    const uint64_t ns = clock::machContinuousTime();
    return ns / 1000000000ull * kSensorTicksPerSecond + ns % 1000000000ull * kSensorTicksPerSecond / 1000000000ull;
}

void answerClockReport(Bytes &report) {
    const uint64_t t = simulatedSensorTicks();
    report.assign(13, 0);
    report[0] = kReportClock;
    std::memcpy(report.data() + 1, &t, 8);
    std::memcpy(report.data() + 9, &kSensorTicksPerSecond, 4);
}

}  // namespace platform::sensor
