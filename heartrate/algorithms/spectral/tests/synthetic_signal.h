#pragma once
// Synthetic optical and accelerometer signals at known rates, for tests and
// benchmarks: a pulse wave (fundamental and second harmonic) whose rate
// follows a chosen profile, an optional step-cadence component in both the
// optical and the accelerometer channels, and white noise. Deterministic for
// a given seed.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace heartrate::testing {

struct SignalShape {
    float rate = 256.0f;                        // samples per second
    std::function<double(double)> bpm;          // heart rate at time t (s)
    double cadence = 0;                         // steps per minute; 0: still
    double pulseAmplitude = 400;                // optical codes
    std::function<double(double)> pulseGain;    // scales the pulse at time t; empty: 1
    double motionAmplitude = 0;                 // optical codes at the step frequency
    double accelAmplitude = 0.25;               // g at the step frequency (with cadence)
    double opticalNoise = 20;                   // codes, standard deviation
    double accelNoise = 0.002;                  // g, standard deviation
    double dc = 200000;                         // optical level in codes
    uint32_t seed = 1;
};

class SyntheticSignal {
  public:
    explicit SyntheticSignal(SignalShape shape) : m_Shape(std::move(shape)), m_Rng(m_Shape.seed) {}

    double time() const { return double(m_Sample) / m_Shape.rate; }
    double heartRateAt(double t) const { return m_Shape.bpm(t); }

    // One sample of the four optical channels (dark minus lit) and x, y, z.
    void next(float optical[4], float accel[3]) {
        const double dt = 1.0 / m_Shape.rate;
        const double t = time();
        m_PulsePhase += 2 * M_PI * m_Shape.bpm(t) / 60.0 * dt;
        m_StepPhase += 2 * M_PI * m_Shape.cadence / 60.0 * dt;
        const double gain = m_Shape.pulseGain ? m_Shape.pulseGain(t) : 1.0;
        const double pulse = gain * (std::sin(m_PulsePhase) + 0.4 * std::sin(2 * m_PulsePhase + 0.7));
        const double step = std::sin(m_StepPhase) + 0.3 * std::sin(2 * m_StepPhase + 0.4);
        for (int c = 0; c < 4; ++c) {
            const double level = 1.0 + 0.15 * c;
            optical[c] = static_cast<float>(m_Shape.dc * level + m_Shape.pulseAmplitude * level * pulse +
                                            m_Shape.motionAmplitude * step + m_Shape.opticalNoise * m_Noise(m_Rng));
        }
        const double stride = std::sin(m_StepPhase / 2);  // arm swing at half the step rate
        const double a = m_Shape.cadence > 0 ? m_Shape.accelAmplitude : 0.0;
        accel[0] = static_cast<float>(a * (step + 0.6 * stride) + m_Shape.accelNoise * m_Noise(m_Rng));
        accel[1] = static_cast<float>(0.5 * a * step + m_Shape.accelNoise * m_Noise(m_Rng));
        accel[2] = static_cast<float>(1.0 + 0.3 * a * step + m_Shape.accelNoise * m_Noise(m_Rng));
        ++m_Sample;
    }

    // n samples into the channel vectors (replacing their content).
    void block(uint32_t n, std::vector<float> optical[4], std::vector<float> accel[3]) {
        for (int c = 0; c < 4; ++c) optical[c].resize(n);
        for (int c = 0; c < 3; ++c) accel[c].resize(n);
        float o[4], a[3];
        for (uint32_t i = 0; i < n; ++i) {
            next(o, a);
            for (int c = 0; c < 4; ++c) optical[c][i] = o[c];
            for (int c = 0; c < 3; ++c) accel[c][i] = a[c];
        }
    }

  private:
    SignalShape m_Shape;
    std::mt19937 m_Rng;
    std::normal_distribution<double> m_Noise{0.0, 1.0};
    uint64_t m_Sample = 0;
    double m_PulsePhase = 0;
    double m_StepPhase = 0;
};

}  // namespace heartrate::testing
