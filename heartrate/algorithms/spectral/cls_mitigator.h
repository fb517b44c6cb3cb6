#pragma once
// Cadence-lock mitigation: watches the relation between the tracked heart
// rate and one gait harmonic over time, detects when the tracker has locked
// onto the step cadence, and corrects the heart rate and confidence of the
// block. Bins convert to beats per minute as 0.9 x bin + 29.7.
//
// The median of recent estimates is shared by every mitigator of the process;
// all of them are driven from the estimator's one processing queue.

#include <cstdint>

#include "heartrate/algorithms/spectral/alg_config.h"

namespace heartrate {

class ClsMitigator {
  public:
    static constexpr int kGaitHistory = 40;
    static constexpr int kHrHistory = 25;
    static constexpr int kLoopBack = 180;

    ClsMitigator();
    void init();
    static void initStaticVar();
    static void medianFilterHr(float heartRate);
    static float medianFilteredHr() { return m_dMedianFilteredHr; }

    void process(float hrBin, float conf, float gaitBin, Activity activity);

    float hrOut() const { return m_dHrOut; }
    float confOut() const { return m_dConfOut; }
    float score() const { return m_dScore; }
    bool locked() const { return m_bLocked; }
    uint16_t candidateCount() const { return m_usCandCount; }

  private:
    float m_dHrOut = 0, m_dConfOut = 0, m_dScore = 0;
    float m_adGaitHistory[kGaitHistory];
    uint16_t m_usGaitIdx;
    float m_adMedGaitHistory[kHrHistory];
    float m_adHrHistory[kHrHistory];
    uint16_t m_usHistIdx;
    float m_dDiff;
    float m_dPrevHr, m_dPrevConf, m_dPrevDiff;
    float m_dSumMedGait, m_dSumHr;
    float m_dLockConfThresh, m_dLockConfEma;
    float m_dConfEma;
    uint16_t m_usCandCount, m_usHighConfCount, m_usAboveCount;
    bool m_bLocked, m_bCandidate;
    uint32_t m_uiNumCalls;

    static float m_dHrLoopBackBuffer[kLoopBack];
    static uint16_t m_uiHrLoopBackBufferIndex;
    static float m_dMedianFilteredHr;
};

}  // namespace heartrate
