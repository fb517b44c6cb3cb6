#pragma once
// The older sensor's per-frame summary and its digipot bounds, the sensor
// framework's records (platform/sensor/ferrox_records.h). The tachogram
// producer reads these bytes of them, held here by offset:
//   0x0A  the sample counter (frameNumber), wrapping at 65536
//   0x0D  the optical status (scheduleId): the samples are usable when 3
//   0x16  the LED drive codes of the left and right green LEDs
//         (digipotValues[3], [4])
//   0x25  per group (emitters 1 to 4) and front end, whether the sample is
//         valid (slotUpdated[1..4][0..1])
//   0x44  per group: the signal (slot 0) and reference (slot 1) samples of
//         both front ends (samples[1..4])
//   0x174 the accelerometer; 0x1A0 whether it is present (accelValid)
//   0x189 whether the LED settings are present (signalConverged)
//   0x18C, 0x197 the gain exponents (the two ADC profiles' pgaGain)
// and of the bounds bytes 6 and 7 (the green maxima), which scale the LED
// drive codes.

#include <cstddef>

#include "platform/sensor/ferrox_records.h"

namespace heartrate {

using platform::sensor::AENacrelDigipotBounds;
using platform::sensor::OvrinElementsFerroxInputSummary;

using Summary_ = OvrinElementsFerroxInputSummary;
static_assert(offsetof(Summary_, frameNumber) == 0x0A);
static_assert(offsetof(Summary_, scheduleId) == 0x0D);
static_assert(offsetof(Summary_, digipotValues) + 3 * sizeof(uint16_t) == 0x16);
static_assert(offsetof(Summary_, slotUpdated) + 2 == 0x25);
static_assert(offsetof(Summary_, samples) + 16 == 0x44);
static_assert(offsetof(Summary_, accel) == 0x174);
static_assert(offsetof(Summary_, signalConverged) == 0x189);
static_assert(offsetof(Summary_, adcProfile) + offsetof(platform::sensor::ADCProfile, pgaGain) == 0x18C);
static_assert(offsetof(Summary_, adcProfile) + sizeof(platform::sensor::ADCProfile) +
                  offsetof(platform::sensor::ADCProfile, pgaGain) ==
              0x197);
static_assert(offsetof(Summary_, accelValid) == 0x1A0);
static_assert(offsetof(AENacrelDigipotBounds, left_grn_max) == 6);
static_assert(offsetof(AENacrelDigipotBounds, right_grn_max) == 7);

}  // namespace heartrate
