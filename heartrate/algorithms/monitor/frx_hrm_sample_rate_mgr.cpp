/*
 * Averages the L0 and R0 samples into one level per second and weighs the mean of those levels
 * against the confidence. updateMetrics feeds the history and both clocks, evaluateSwitchDecision
 * moves the state machine, and a request only records the wanted rate for getNewSampleRate.
 * setSampleRate closes the loop: it confirms the rate, leaves the requested state and starts the
 * hold time.
 */
#include "heartrate/algorithms/monitor/frx_hrm_sample_rate_mgr.h"

#include <algorithm>

#include "heartrate/algorithms/spectral/ae_logger.h"
#include "platform/vdsp/vdsp.h"

namespace heartrate {

namespace {

constexpr float kMetricsAfter = 20.0f;     // seconds since init before the first evaluation
constexpr float kEvaluateAfter = 16.0f;    // seconds since init before later changes
constexpr float kHoldAfterChange = 30.0f;  // seconds a new rate is kept

// Higher confidence accepts a weaker level: 150000 is strong at 0.8 but not at 0.6. The equality
// tests expect exact bin values; 0.9 is never strong.
bool strongSignal(float c, float dc) {
    return (c < 0.8f && dc > 250000.0f) || (c == 0.8f && dc > 100000.0f) || (c == 1.0f && dc > 25000.0f);
}

}  // namespace

FrxHRMSampleRateMgr::FrxHRMSampleRateMgr(int rate, FerroxSchedule_t schedule, AELogger *logger) : m_pLogger(logger) {
    init(rate, schedule);
}

void FrxHRMSampleRateMgr::init(int rate, FerroxSchedule_t schedule) {
    m_eSchedule = schedule;
    m_eState = kNotEvaluated;
    m_iCurrentRate = m_iRequestedRate = rate == 64 ? 64 : 256;
    restartSecond();
    m_fSecondsSinceInit = 0;
    m_fSecondsSinceChange = 0;
    m_bMetricsReady = false;
    std::fill(std::begin(m_afDcHistory), std::end(m_afDcHistory), 0.0f);
    m_iDcIdx = 0;
}

void FrxHRMSampleRateMgr::restartSecond() {
    m_iSamplesInSecond = 0;
    m_fSumL0 = m_fSumR0 = 0;
}

void FrxHRMSampleRateMgr::updateMetrics(const float *l0, const float *r0, int n) {
    if (l0 == nullptr || r0 == nullptr) return;
    // setSampleRate can store a rate of 0; without the floor of 1 every piece would be empty and
    // the loop would never end.
    const int perSecond = std::max(m_iCurrentRate, 1);
    // At 64 Hz with 50 samples already in, 20 new ones are split into 14, which complete the
    // second, and 6 for the next.
    for (int i = 0; i < n;) {
        // Pieces never cross the end of a second.
        const int k = std::min(n - i, perSecond - m_iSamplesInSecond);
        m_fSumL0 += platform::vdsp::sum(l0 + i, static_cast<size_t>(k));
        m_fSumR0 += platform::vdsp::sum(r0 + i, static_cast<size_t>(k));
        m_iSamplesInSecond += k;
        i += k;
        if (m_iSamplesInSecond >= perSecond) {
            m_iDcIdx = (m_iDcIdx + 1) % kDcHistory;
            m_afDcHistory[m_iDcIdx] = (m_fSumL0 + m_fSumR0) / (2.0f * static_cast<float>(perSecond));
            restartSecond();
            m_fSecondsSinceInit += 1.0f;
            m_fSecondsSinceChange += 1.0f;
        }
        // The clock moves in whole seconds and the test is strict, so this holds from second 21,
        // when all 16 history entries have been filled.
        m_bMetricsReady = m_fSecondsSinceInit > kMetricsAfter;
    }
}

float FrxHRMSampleRateMgr::dcEstimate() const { return platform::vdsp::mean(m_afDcHistory, kDcHistory); }

int FrxHRMSampleRateMgr::request(int rate) {
    m_iRequestedRate = rate;
    m_eState = kSwitchRequested;
    return 1;
}

int FrxHRMSampleRateMgr::evaluateSwitchDecision(float c) {
    const float dc = dcEstimate();
    if (m_pLogger) {
        m_pLogger->logMessage("SAMPLE_RATE", "EVAL: Current_State, %d, DC_Est, %f, Confidence, %f ",
                              static_cast<int>(m_eState), dc, c);
    }
    const bool strong = strongSignal(c, dc);
    const bool green = m_eSchedule == kFerroxScheduleGreen;
    const bool mayChange = green && m_fSecondsSinceInit > kEvaluateAfter && m_fSecondsSinceChange > kHoldAfterChange;
    int result = 0;
    switch (m_eState) {
        case kNotEvaluated:
            if (green && m_bMetricsReady && m_iCurrentRate == 256) {
                if (strong) {
                    result = request(64);
                } else {
                    m_eState = kRunningAt256;
                }
            }
            break;
        case kSwitchRequested:
            // Repeats the answer whatever the level does, until setSampleRate leaves this state.
            result = 1;
            break;
        case kRunningAt64:
            if (mayChange && !strong) result = request(256);
            break;
        case kRunningAt256:
            if (mayChange && strong) result = request(64);
            break;
    }
    // Infrared sampling always runs at the full rate.
    if (m_eSchedule == kFerroxScheduleInfrared && m_iCurrentRate == 64) result = request(256);
    if (m_pLogger) {
        m_pLogger->logMessage("SAMPLE_RATE", "EVAL: Switch Decision (T/F), %d, New_State, %d", result,
                              static_cast<int>(m_eState));
    }
    return result;
}

void FrxHRMSampleRateMgr::setSampleRate(float fs) {
    // A rate that is not positive, or is NaN, becomes 0; the cap comes before the cast because
    // converting an out-of-range float to int is undefined.
    m_iCurrentRate = fs > 0.0f ? static_cast<int>(std::min(fs, 1.0e6f)) : 0;
    // Before the first evaluation the state stays as it is; later, any rate but 64 counts as
    // kRunningAt256.
    if (m_eState != kNotEvaluated) m_eState = m_iCurrentRate == 64 ? kRunningAt64 : kRunningAt256;
    m_fSecondsSinceChange = 0;
    // Samples of the old rate do not make a second of the new one.
    restartSecond();
    if (m_pLogger) m_pLogger->logMessage("FrxHRM:setSampleRate: ", "Set rate = %d sps", m_iCurrentRate);
}

uint16_t FrxHRMSampleRateMgr::getNewSampleRate() {
    if (m_pLogger) m_pLogger->logMessage("FrxHRM:getNewSampleRate: ", "New rate = %d sps", m_iRequestedRate);
    return static_cast<uint16_t>(m_iRequestedRate);
}

}  // namespace heartrate
