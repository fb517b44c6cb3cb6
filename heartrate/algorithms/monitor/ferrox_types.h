#pragma once
// The records of the heart-rate monitor interface: the kinds of monitor, the
// sampling schedules, one optical frame and the matching accelerometer frame,
// the result of a heart-rate query, and the status bits every operation
// reports.

#include <cstdint>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

// The kind of monitor asked of the factory.
enum HRM : int32_t {
    kHRMSpectral = 2,
};

enum FerroxSchedule_t : int32_t {
    kFerroxScheduleGreen = 3,
    kFerroxScheduleInfrared = 4,
};

enum Color_t : int32_t {
    kColorInfrared = 2,
    kColorGreen = 3,
};

inline Color_t colorOfSchedule(int32_t schedule) { return schedule == kFerroxScheduleGreen ? kColorGreen : kColorInfrared; }

#pragma pack(push, 1)
// Analogue front-end state of one photodiode. Both codes 0: no valid ADC range.
struct ADCProfile {
    uint8_t saturation = 0;  // bit 0: saturated when the profile was taken
    uint8_t reserved = 0;
    uint8_t pgaGain = 0;
    int32_t lowestCode = 0;
    int32_t highestCode = 0;
};
#pragma pack(pop)
static_assert(sizeof(ADCProfile) == 11);

// One optical frame. Channel buffer of emitter e, slot s, photodiode p is
// channels[e * 4 + s * 2 + p]; the usable signal is slot 0 minus slot 1.
// Emitters 1 and 2 are the left and right infrared LEDs, 3 and 4 the left
// and right green LEDs. Every array holds count samples; the monitor
// overwrites some channel buffers in place.
struct FerroxInput_t {
    static constexpr int kNumChannelBuffers = 32;
    static constexpr int bufferIndex(int emitter, int slot, int photodiode) {
        return emitter * 4 + slot * 2 + photodiode;
    }

    const uint16_t *frameNumbers = nullptr;
    float *channels[kNumChannelBuffers] = {};
    const bool *grnVoltYanked = nullptr;
    const double *timestamps = nullptr;
    uint32_t count = 0;
    int32_t schedID = 0;
    const uint8_t *signalStatus = nullptr;
};

// One accelerometer frame; sample i sits beside optical sample i, so count
// must be at least the optical count.
struct AccelInput_t {
    float *x = nullptr;
    float *y = nullptr;
    float *z = nullptr;
    double *times = nullptr;
    const bool *valid = nullptr;
    uint32_t count = 0;
};

struct FerroxHeartRate_t {
    static constexpr uint32_t kNoHeartRate = 0xFFFFFFFF;

    uint32_t heartRate = 0;  // bpm, rounded half up; kNoHeartRate: no result
    float time = 0;          // seconds of monitor time; -1: no result
    float confidence = 0;    // binned: 0, 0.2, 0.4, 0.6, 0.8 or 1
    uint32_t status = 0;
    bool valid = false;  // raw confidence above the startup threshold
    uint8_t reserved[27] = {};
};

// Status bits.
constexpr uint32_t sensorErr_lowSignal = 0x1;
constexpr uint32_t sensorErr_ambientLight = 0x2;
constexpr uint32_t sensorErr_sampleRate = 0x4;
constexpr uint32_t sensorErr_AGCConverging = 0x8;
constexpr uint32_t sensorErr_AGCResetRequested = 0x10;
constexpr uint32_t sensorErr_sampleRateChange = 0x20;
constexpr uint32_t sensorErr_notPhysiological = 0x40;
constexpr uint32_t sensorErr_presenceUndecided = 0x80;
constexpr uint32_t sensorErr_notInitialized = 0x80000;
constexpr uint32_t sensorErr_accelMissing = 0x100000;
constexpr uint32_t sensorErr_pdSaturated = 0x200000;
constexpr uint32_t sensorErr_nearFullScale = 0x400000;
constexpr uint32_t sensorErr_badSchedule = 0x1000000;
constexpr uint32_t sensorErr_accelNotFinite = 0x2000000;
constexpr uint32_t sensorErr_invalidInput = 0x8000000;

// Bits 0 to 6: the signal-quality bits that are logged and counted per frame.
constexpr uint32_t kSensorErrSignalBits = 0x7F;

}  // namespace heartrate
