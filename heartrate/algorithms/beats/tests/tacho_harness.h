/*
 * Wraps one beat-detection instance with a fixed two-front-end, four-channel setup at 256 samples
 * per second and stores the logs, beats and statistics it reports. A test constructs the harness,
 * may adjust config or sensor, calls create() and then feeds frames through process(). Helpers
 * build constant frames and pick log records apart.
 */
#pragma once
// A beat-detection library instance configured like the older sensor's
// producer, collecting everything it hands out.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "heartrate/algorithms/beats/tachogram_alg.h"

namespace heartrate::testing {

// The code is read as a signed number. Code 2000000 at gain 1 and 24000 ohms is about 0.596 V, or
// 24.8 microamps; gain 2 halves that.
inline float harnessMicroamps(uint32_t code, uint8_t gain, uint32_t ohms) {
    return float(double(int32_t(code)) * 0x1p-24 * 1e6 * (5.0 / gain) / ohms);
}

struct TachoHarness {
    TachogramAlgConfig config{};
    TachogramAlgSensorConfig sensor{};
    uint8_t logging = 1;
    TachogramAlg *alg = nullptr;
    std::vector<TachoBeat> beats;
    std::vector<TachoStats> stats;
    std::vector<std::vector<uint8_t>> logs;

    explicit TachoHarness(float minBeatPeriod = 0.4f, uint8_t accelMedian = 1) {
        config.minBeatPeriod = minBeatPeriod;
        config.peakThreshold = -std::numeric_limits<float>::infinity();
        config.peakCapacityUnit = 10;
        config.statsPeriod = 1.0f;
        config.accelMedian = accelMedian;
        // The lambda captures nothing and reaches the harness through the context pointer. The
        // bytes are copied, so the record doesn't depend on the library's buffer.
        config.logFn = [](void *c, const uint8_t *b, uint32_t n) {
            static_cast<TachoHarness *>(c)->logs.emplace_back(b, b + n);
        };
        config.beatFn = [](void *c, const TachoBeat &b) { static_cast<TachoHarness *>(c)->beats.push_back(b); };
        config.statsFn = [](void *c, const TachoStats &s) { static_cast<TachoHarness *>(c)->stats.push_back(s); };
        config.loggingEnabled = &logging;
        // The configuration now holds the address of this object and of its logging flag, which is
        // why copying is deleted below.
        config.context = this;
        sensor.frontEndCount = 2;
        sensor.channelCount = 4;
        sensor.frontEnd[0] = {-5376763.0f, {24000, 24000}};
        sensor.frontEnd[1] = {-5376763.0f, {75000, 75000}};
        sensor.gainCode[0] = 1;
        sensor.gainCode[1] = 2;
        sensor.ledCurrent[0] = 0.1f;
        sensor.ledCurrent[1] = 0.12f;
        sensor.sampleRate = 256.0f;
        sensor.ticksPerSecond = 256;
        sensor.toMicroamps = &harnessMicroamps;
    }
    ~TachoHarness() { TachogramAlg_Delete(alg); }
    TachoHarness(const TachoHarness &) = delete;
    TachoHarness &operator=(const TachoHarness &) = delete;

    // Call once per harness: a second call would overwrite the only pointer to the first instance.
    // The tests check the result for null before they process frames.
    TachogramAlg *create() {
        alg = TachogramAlg_New(&config, &sensor);
        return alg;
    }
    void process(const TachogramAlgFrame &f) { TachogramAlg_ProcessInput(alg, &f); }

    // Log records of one type.
    std::vector<std::vector<uint8_t>> records(uint8_t type) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &l : logs) {
            // The length test guards the reads of bytes 0 and 5.
            if (l.size() >= 7 && l[0] == 1 && l[5] == type) out.push_back(l);
        }
        return out;
    }
};

// Least significant byte first: 1, 2, 0, 0 reads as 513. The casts keep the top byte out of a sign
// bit.
inline uint32_t readU32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline float readF32(const uint8_t *p) {
    uint32_t bits = readU32(p);
    float f;
    // Copying the bytes reinterprets them without breaking the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A quiet frame of sample n: every channel at a fixed level.
inline TachogramAlgFrame flatFrame(uint64_t n, float level = 2.0e6f) {
    TachogramAlgFrame f{};
    f.counter = uint16_t(n);
    f.timestamp = n;
    f.accel[2] = 1.0f;
    for (int c = 0; c < 4; ++c) {
        // Signal and reference of channel c sit at 8 + 2c and 9 + 2c, and their difference is
        // level.
        f.samples[8 + 2 * c] = 1.0e6f;
        f.samples[9 + 2 * c] = 1.0e6f - level;
    }
    return f;
}

}  // namespace heartrate::testing
