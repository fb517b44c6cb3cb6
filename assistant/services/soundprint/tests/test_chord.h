#pragma once
// The fixed synthesized chord the signature tests stream: four partials,
// one or two in each band, under a slow swell so peaks come and go.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace assistant::soundprint::testing {

inline constexpr double kChordHz[] = {440.0, 660.0, 1320.0, 2640.0};

inline std::vector<int16_t> synthesizedChord(uint32_t rate, size_t count) {
    static constexpr double kAmplitude[] = {5000, 4000, 3000, 2000};
    std::vector<int16_t> x(count);
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
        double v = 0;
        for (size_t k = 0; k < 4; ++k) v += kAmplitude[k] * std::sin(2 * M_PI * kChordHz[k] * t);
        x[n] = static_cast<int16_t>(std::lround(swell * v));
    }
    return x;
}

inline std::vector<uint8_t> asBytes(const std::vector<int16_t> &samples) {
    const auto *p = reinterpret_cast<const uint8_t *>(samples.data());
    return std::vector<uint8_t>(p, p + samples.size() * sizeof(int16_t));
}

// Peak frequencies are in 1/64 of a 7.8125 Hz bin of the 16 kHz spectrum.
inline double peakHz(uint16_t frequency) { return frequency * (16000.0 / 2048.0) / 64.0; }

}  // namespace assistant::soundprint::testing
