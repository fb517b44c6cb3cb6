#pragma once
// Follows the most probable heart-rate path through successive objective
// functions. Between two blocks the heart rate moves by at most five bins;
// every move costs by its size and direction, the accelerometer intensity
// trend and the activity. Streaming mode appends each block's best bin as it
// arrives; global mode keeps back-pointers and backtracks on request.

#include <cstdint>
#include <vector>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class Buffer;

class Optimizer {
  public:
    static constexpr int m_iMaxIdxChange = 5;

    // bins must stay below 256: bins are stored as bytes.
    Optimizer(bool global, uint32_t bins, const Activity *activity);

    // objective: channel 0, bins values; intensityLevel -5 ... +5; continuous
    // is false for the first block of a series.
    void findMaxProbPath(const Buffer *objective, int intensityLevel, bool continuous);
    std::vector<uint8_t> &getMaxProbPath();
    const float *getCurrCost() const { return m_apdCost[(m_uiCostParity + 1) & 1].data(); }
    // Global mode: the back-pointer lists (count = bins); streaming: the path (count = 1).
    std::vector<uint8_t> *getBestPath(int &count);
    void smearCostFunctions(float gap);
    static int findMaxIdx(const float *values, int n);
    void reset(bool keepCosts);

    uint32_t numBlocks() const { return m_uiNumBlocks; }
    float changeCost(int row, int column) const { return m_aadChangeCost[row][column]; }
    const float *scaledChangeCost() const { return m_adScaledChangeCost; }

  private:
    bool m_bGlobal;
    std::vector<float> m_apdCost[2];
    const Activity *m_peActivity;
    uint32_t m_uiNumBins;
    std::vector<std::vector<uint8_t>> m_avBackPointers;
    std::vector<uint8_t> m_pvPath;
    uint32_t m_uiNumBlocks = 0;
    uint32_t m_uiCostParity = 0;
    float m_aadChangeCost[11][11];
    float m_adScaledChangeCost[11];
};

}  // namespace heartrate
