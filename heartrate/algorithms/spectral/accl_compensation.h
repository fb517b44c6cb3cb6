#pragma once
// Motion compensation in the frequency domain: finds the gait fundamental and
// its periodicity in the accelerometer spectrum, cuts the matching bands out of
// the optical spectrum, and keeps the slow statistics used to blank or fade
// the spectrum below the gait. Gait frequencies are in cycles per minute;
// optical bin k is accelerometer bin k + 18.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class Buffer;

class AcclCompensation {
  public:
    using Point = std::pair<int, float>;  // (bin, value)
    static constexpr size_t kMaxGaitHarmonics = 14;

    AcclCompensation(float binSize, float minFreq, uint32_t bins, float minFreqAccl, uint32_t binsAccl,
                     const Activity *activity);

    void init();
    // accel channels 0, 1, 2 are x, y, z; channel 0 becomes their magnitude.
    // The optical spectrum (channel 0) is edited in place.
    void removeMotionBands(Buffer *optical, Buffer *accel);
    void attenuateBelowGait(Buffer *spectrum);
    uint8_t getActivityType() const;
    static bool pointCompare(const Point &a, const Point &b) { return a.second > b.second; }

    void setFftType(uint8_t type) { m_ucFftType = type > 1 ? 1 : type; }
    const std::vector<Point> &gaitHarmonics() const { return m_pvGaitHarmonics; }
    const std::vector<Point> &acclPeaks() const { return m_pvAcclPeaks; }
    float gaitFreq() const { return m_dGaitFreq; }
    float periodicity() const { return m_dPeriodicity; }
    bool isPeriodic() const { return m_bIsPeriodic != 0; }
    uint32_t periodicCount() const { return m_uiPeriodicCount; }
    uint32_t numRemovedBands() const { return m_uiNumRemovedBands; }
    uint32_t lowestRemovedBin() const { return m_uiLowestRemovedBin; }
    bool lowGaitActive() const { return m_bLowGaitActive; }

    // The searches, on the accelerometer magnitude of the block being processed.
    std::pair<float, int> findAbsHarmContent(double f, uint32_t harmonics) const;
    std::pair<float, int> findAbsHarmContentOld(double f, uint32_t harmonics) const;
    float computePeriodicity(double f, uint32_t harmonics) const;

  private:
    int activity() const { return activityRow(*m_peActivity); }
    int harmonicBin(double f, uint32_t h) const;
    std::pair<float, int> harmContent(double f, uint32_t harmonics, int lowest) const;
    uint32_t fittingHarmonics() const;
    void determineGaitFundFreq();
    void determinePeriodicity();
    void selectBands();
    void removeBand(float *p, const float *a0, int c, int hw);

    const Activity *m_peActivity;
    float m_dBinSize;
    float m_dMinFreq;
    uint32_t m_uiNumBins;
    float m_dMinFreqAccl;
    uint32_t m_uiNumBinsAccl;
    float m_dGaitFreq = 0.0f;
    float m_dPeriodicity = 0.0f;
    uint32_t m_uiNumRemovedBands = 0;
    uint32_t m_bIsPeriodic = 0;
    uint32_t m_uiLowestRemovedBin = 0xFFFFFFFF;
    float m_dLowEdgeFast = 0.0f;
    float m_dLowEdgeSlow = 0.0f;
    float m_dLowEdgeDev = 0.0f;
    uint32_t m_uiPeriodicCount = 0;
    uint32_t m_uiLowGaitCount = 0;
    bool m_bLowGaitActive = false;
    uint8_t m_ucFftType = 0;
    int m_iMinAcclMappedIdx = 18;
    std::vector<Point> m_pvAcclPeaks;
    std::vector<Point> m_pvGaitHarmonics;
    const float *m_pA0 = nullptr;  // accelerometer magnitude of the block being processed
};

}  // namespace heartrate
