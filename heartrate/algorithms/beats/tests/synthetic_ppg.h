#pragma once
// Synthetic optical signals with known beats, for tests and benchmarks.
//
// Each channel's signal minus reference is dc × gain × (1 − depth × g(t)) plus
// white noise, where g is a train of Gaussian pulses centred on the beat
// times (blood in the tissue lowers the photocurrent). The raw signal sample
// carries the same noise and no pulse, so the detector's noise estimate sees
// the noise of the measurement.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "heartrate/algorithms/beats/nacrel_input_summary.h"
#include "heartrate/algorithms/beats/tachogram_alg_types.h"

namespace heartrate::testing {

constexpr double kSampleRate = 256.0;

struct Beat {
    double time;         // s
    double depth = 1.0;  // relative pulse depth
};

inline std::vector<Beat> steadyBeats(double bpm, double duration, double first = 0.5) {
    std::vector<Beat> beats;
    for (double t = first; t < duration; t += 60.0 / bpm) beats.push_back({t});
    return beats;
}

// Heart rate moving linearly from one rate to another over the duration.
inline std::vector<Beat> driftingBeats(double fromBpm, double toBpm, double duration, double first = 0.5) {
    std::vector<Beat> beats;
    for (double t = first; t < duration;) {
        beats.push_back({t});
        const double bpm = fromBpm + (toBpm - fromBpm) * (t / duration);
        t += 60.0 / bpm;
    }
    return beats;
}

struct PpgOptions {
    double dc = 2.0e6;          // codes
    double depth = 0.02;        // pulse depth, share of dc
    double pulseWidth = 0.08;   // s, Gaussian sigma
    double noise = 200.0;       // codes, white
    double base = 1.0e6;        // raw signal level, codes
    double channelGain[4] = {1.0, 0.9, 1.1, 0.95};
    uint32_t seed = 7;
};

class PpgSignal {
  public:
    PpgSignal(std::vector<Beat> beats, PpgOptions options = {})
        : beats_(std::move(beats)), o_(options), rng_(options.seed), noise_(0.0, 1.0) {}

    // The pulse train g at time t (0 between beats, 1 at a full beat's centre).
    double pulse(double t) {
        while (next_ < beats_.size() && beats_[next_].time < t - 5 * o_.pulseWidth) ++next_;
        double g = 0;
        for (size_t k = next_; k < beats_.size() && beats_[k].time < t + 5 * o_.pulseWidth; ++k) {
            const double d = (t - beats_[k].time) / o_.pulseWidth;
            g += beats_[k].depth * std::exp(-0.5 * d * d);
        }
        return g;
    }

    // Channel c's (signal, reference) codes at sample n; samples must be asked
    // for in increasing order.
    void sample(uint64_t n, int32_t signal[4], int32_t reference[4]) {
        const double g = pulse(double(n) / kSampleRate);
        for (int c = 0; c < 4; ++c) {
            const double e = o_.noise * noise_(rng_);
            const double v = o_.dc * o_.channelGain[c] * (1.0 - o_.depth * g);
            signal[c] = int32_t(std::lround(o_.base + e));
            reference[c] = int32_t(std::lround(o_.base - v));
        }
    }

    const std::vector<Beat> &beats() const { return beats_; }
    const PpgOptions &options() const { return o_; }

  private:
    std::vector<Beat> beats_;
    PpgOptions o_;
    size_t next_ = 0;
    std::mt19937 rng_;
    std::normal_distribution<double> noise_;
};

// A library frame of sample n (timestamp n, counter n mod 65536).
inline TachogramAlgFrame makeFrame(PpgSignal &ppg, uint64_t n) {
    TachogramAlgFrame f{};
    int32_t s[4], r[4];
    ppg.sample(n, s, r);
    f.counter = uint16_t(n);
    f.timestamp = n;
    f.accel[2] = 1.0f;
    for (int c = 0; c < 4; ++c) {
        f.samples[8 + 2 * c] = float(s[c]);
        f.samples[9 + 2 * c] = float(r[c]);
    }
    return f;
}

// Accelerometer values: still with a little noise, or moving.
struct AccelOptions {
    double noise = 0.002;  // g
    double motion = 0.2;   // g, amplitude of a 0.5 Hz sway while moving
    std::vector<std::pair<double, double>> moving;  // [from, to) seconds
};

inline bool inRanges(const std::vector<std::pair<double, double>> &ranges, double t) {
    for (auto [from, to] : ranges) {
        if (t >= from && t < to) return true;
    }
    return false;
}

// The sensor summary of sample n.
inline OvrinElementsFerroxInputSummary makeSummary(PpgSignal &ppg, uint64_t n, std::mt19937 &rng,
                                                   const AccelOptions &accel = {}) {
    OvrinElementsFerroxInputSummary in;
    int32_t s[4], r[4];
    ppg.sample(n, s, r);
    in.frameNumber = uint16_t(n);
    in.scheduleId = 3;
    in.digipotValues[3] = 100;
    in.digipotValues[4] = 120;
    for (int g = 0; g < 4; ++g) {
        for (int f = 0; f < 2; ++f) in.slotUpdated[1 + g][f] = true;
    }
    for (int c = 0; c < 4; ++c) {
        in.samples[3 + c / 2][0][c % 2] = s[c];
        in.samples[3 + c / 2][1][c % 2] = r[c];
    }
    std::normal_distribution<double> nd(0.0, 1.0);
    const double t = double(n) / kSampleRate;
    const double m = inRanges(accel.moving, t) ? accel.motion * std::sin(2 * M_PI * 0.5 * t) : 0.0;
    in.accel[0] = float(accel.noise * nd(rng) + m);
    in.accel[1] = float(accel.noise * nd(rng));
    in.accel[2] = float(1.0 + accel.noise * nd(rng));
    in.accelValid = true;
    in.signalConverged = true;
    in.adcProfile[0].pgaGain = 0;
    in.adcProfile[1].pgaGain = 1;
    return in;
}

inline AENacrelDigipotBounds makeBounds() {
    AENacrelDigipotBounds b{};
    b.left_grn_max = 140;
    b.right_grn_max = 140;
    return b;
}

}  // namespace heartrate::testing
