#pragma once
// Decides when the optical sensor may drop from 256 Hz to 64 Hz sampling to
// save power, and when it must go back: a strong photodiode-0 level over the
// last 16 seconds with good confidence allows 64 Hz, a weak one requires
// 256 Hz. A change, once requested, stands until the rate actually changes,
// and a new rate is held for 30 seconds before the next change.

#include <cstdint>

#include "heartrate/algorithms/monitor/ferrox_types.h"

namespace heartrate {

class AELogger;

class FrxHRMSampleRateMgr {
  public:
    static constexpr int kDcHistory = 16;  // seconds of level history

    enum State : int32_t {
        kNotEvaluated = 0,
        kSwitchRequested = 1,
        kRunningAt64 = 2,
        kRunningAt256 = 3,
    };

    FrxHRMSampleRateMgr(int rate, FerroxSchedule_t schedule, AELogger *logger);

    void init(int rate, FerroxSchedule_t schedule);
    // The schedule of the frame about to be processed.
    void setSchedule(FerroxSchedule_t schedule) { m_eSchedule = schedule; }
    // Adds n samples of the L0 and R0 channels; every completed second of
    // samples adds one level to the history and one second to the clocks.
    void updateMetrics(const float *l0, const float *r0, int n);
    // 1 when a change of rate is requested, else 0.
    int evaluateSwitchDecision(float confidenceBin);
    void setSampleRate(float fs);
    uint16_t getNewSampleRate();

    State state() const { return m_eState; }
    int currentRate() const { return m_iCurrentRate; }
    int requestedRate() const { return m_iRequestedRate; }
    float secondsSinceInit() const { return m_fSecondsSinceInit; }
    float secondsSinceChange() const { return m_fSecondsSinceChange; }
    bool metricsReady() const { return m_bMetricsReady; }
    // Mean of the whole history; seconds not yet seen count as 0.
    float dcEstimate() const;

  private:
    void restartSecond();
    int request(int rate);

    FerroxSchedule_t m_eSchedule = kFerroxScheduleGreen;
    State m_eState = kNotEvaluated;
    int m_iCurrentRate = 256;
    int m_iRequestedRate = 256;
    int m_iSamplesInSecond = 0;
    float m_fSumL0 = 0;
    float m_fSumR0 = 0;
    float m_fSecondsSinceInit = 0;
    float m_fSecondsSinceChange = 0;
    bool m_bMetricsReady = false;
    float m_afDcHistory[kDcHistory] = {};
    int m_iDcIdx = 0;
    AELogger *m_pLogger;
};

}  // namespace heartrate
