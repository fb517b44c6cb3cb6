#pragma once
// Confidence of the spectral estimate: three features of the objective
// function and of the optimizer's accumulated cost (strength of the chosen
// peak, of the best cost peak, and of a competing peak at a clearly different
// heart rate) through a per-activity cubic regression and a logistic
// function, damped during the first blocks.

#include <cstdint>
#include <utility>
#include <vector>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class Buffer;
class Spectrogram;

class SignalQuality {
  public:
    using Point = std::pair<int, float>;

    SignalQuality(int bins, int channels);

    // Only objective, cost and activity are read.
    float computeAverageQuality(const Spectrogram *spectra, const Buffer *objective, const Buffer *cost,
                                const std::vector<uint8_t> *path, bool global, Activity activity);
    void reset() { m_uiNumBlocks = 0; }
    static bool pointCompare(const Point &a, const Point &b) { return a.second > b.second; }
    const float *features() const { return m_adFeatures; }

  private:
    uint32_t m_uiNumChannels;
    uint32_t m_uiNumBins;
    float m_adFeatures[3] = {0, 0, 0};
    uint32_t m_uiNumBlocks = 0;
    float m_dSmoothedPeak = 0;
    std::vector<Point> m_pvCostPeaks;
};

}  // namespace heartrate
