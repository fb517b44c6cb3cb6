#include "heartrate/algorithms/spectral/cls_mitigator.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace heartrate {

namespace {

constexpr float m_adClsMinMaxConfidence[2] = {0.85f, 0.95f};
constexpr uint16_t m_auiHighConfidenceCounter[kNumActivities] = {10, 10, 10, 10, 10, 3, 10, 10, 10, 10, 3, 10, 10};
constexpr float m_adStartupConfThresh[kNumActivities] = {0.36f, 0.36f, 0.45f, 0.36f, 0.36f, 0.5f, 0.36f,
                                                         0.36f, 0.3f,  0.3f,  0.2f,  0.36f, 0.36f};
constexpr int kLockBlocks = 16;
constexpr int kMeanWindow = 24;

// Bins and rates are finite in use; anything else counts as 0 so that the
// medians below always sort numbers.
float finite(float v) { return std::isfinite(v) ? v : 0.0f; }
float bpmOfBin(float bin) { return static_cast<float>(0.9 * finite(bin) + 29.7); }

}  // namespace

float ClsMitigator::m_dHrLoopBackBuffer[kLoopBack] = {};
uint16_t ClsMitigator::m_uiHrLoopBackBufferIndex = 0;
float ClsMitigator::m_dMedianFilteredHr = 0;

ClsMitigator::ClsMitigator() { init(); }

void ClsMitigator::init() {
    std::fill(std::begin(m_adGaitHistory), std::end(m_adGaitHistory), 0.0f);
    m_usGaitIdx = 0;
    std::fill(std::begin(m_adMedGaitHistory), std::end(m_adMedGaitHistory), 0.0f);
    std::fill(std::begin(m_adHrHistory), std::end(m_adHrHistory), 0.0f);
    m_usHistIdx = 0;
    m_dDiff = 0;
    m_dPrevHr = m_dPrevConf = m_dPrevDiff = 0;
    m_dSumMedGait = m_dSumHr = 0;
    m_dLockConfThresh = m_dLockConfEma = 0;
    m_dConfEma = 0;
    m_usCandCount = m_usHighConfCount = m_usAboveCount = 0;
    m_bLocked = m_bCandidate = false;
    m_uiNumCalls = 0;
}

void ClsMitigator::initStaticVar() {
    std::fill(std::begin(m_dHrLoopBackBuffer), std::end(m_dHrLoopBackBuffer), 0.0f);
    m_uiHrLoopBackBufferIndex = 0;
    m_dMedianFilteredHr = 0;
}

void ClsMitigator::medianFilterHr(float heartRate) {
    m_dHrLoopBackBuffer[m_uiHrLoopBackBufferIndex] = finite(heartRate);
    m_uiHrLoopBackBufferIndex = static_cast<uint16_t>((m_uiHrLoopBackBufferIndex + 1) % kLoopBack);
    float sorted[kLoopBack];
    std::copy(std::begin(m_dHrLoopBackBuffer), std::end(m_dHrLoopBackBuffer), sorted);
    std::nth_element(sorted, sorted + kLoopBack / 2, sorted + kLoopBack);
    m_dMedianFilteredHr = sorted[kLoopBack / 2];
}

void ClsMitigator::process(float hrBin, float conf, float gaitBin, Activity activity) {
    const int a = activityRow(activity);
    ++m_uiNumCalls;
    const float g = bpmOfBin(gaitBin);
    m_adGaitHistory[m_usGaitIdx] = g;
    m_usGaitIdx = static_cast<uint16_t>((m_usGaitIdx + 1) % kGaitHistory);
    float sortedGait[kGaitHistory];
    std::copy(std::begin(m_adGaitHistory), std::end(m_adGaitHistory), sortedGait);
    std::nth_element(sortedGait, sortedGait + 19, sortedGait + kGaitHistory);
    const float medGait = sortedGait[19];

    const float hr = bpmOfBin(hrBin);
    m_adMedGaitHistory[m_usHistIdx] = medGait;
    m_adHrHistory[m_usHistIdx] = hr;
    const uint16_t next = static_cast<uint16_t>((m_usHistIdx + 1) % kHrHistory);
    m_dSumHr += hr - m_adHrHistory[next];
    m_dSumMedGait += medGait - m_adMedGaitHistory[next];
    const float meanHr = m_dSumHr / kMeanWindow;
    const float meanGait = m_dSumMedGait / kMeanWindow;
    m_dDiff = meanHr - meanGait;
    m_usHistIdx = next;

    m_dHrOut = hr;
    m_dConfEma = 0.1f * conf + 0.9f * m_dConfEma;
    m_usAboveCount = (meanHr > meanGait && meanHr > 80) ? static_cast<uint16_t>(m_usAboveCount + 1) : 0;

    float score = 0;
    float heartRate = hr;
    if (!m_bLocked) {
        if (medGait > 50 && m_dDiff < 5 && m_dDiff - m_dPrevDiff > -5 && std::fabs(medGait - meanGait) < 10 &&
            std::fabs(hr - m_dPrevHr) < 20) {
            if (m_usCandCount < UINT16_MAX) ++m_usCandCount;
            const bool exception = m_dDiff <= -6 && (conf >= m_adClsMinMaxConfidence[0] || m_dDiff <= -10);
            if (m_usCandCount >= kLockBlocks && !exception) {
                m_bLocked = true;
                m_bCandidate = true;
                m_usAboveCount = 0;
                m_dLockConfThresh = 1.2f * conf;
                m_dLockConfEma = m_dConfEma;
            } else {
                m_bCandidate = false;
            }
        } else {
            m_usCandCount = 0;
            m_bCandidate = false;
        }
        m_usHighConfCount = 0;
    } else {
        const float d = std::fabs(medGait - meanGait);
        score = std::max(1 - d / 5, 0.0f) * conf / 0.3f;
        if ((d > 5 || conf > m_dLockConfThresh || m_usAboveCount >= 11) && std::fabs(m_dDiff) > 5) {
            m_usHighConfCount = conf > m_dPrevConf ? static_cast<uint16_t>(m_usHighConfCount + 1) : 0;
            const float f1 = m_usHighConfCount < m_auiHighConfidenceCounter[a] ? 1.0f : 0.0f;
            const float p = medGait > 140 ? 0.1f : 0.3f;
            const float f2 = std::max(1 - conf / p, 0.0f);
            score = f2 * score * f1;
            if (d > 10 || conf > m_adClsMinMaxConfidence[1] ||
                (m_usHighConfCount > m_auiHighConfidenceCounter[a] && conf > p)) {
                m_bLocked = false;
            }
        }
        score = std::min(score, 1.0f);
        const float rel = std::fabs(hr - medGait) / conf;
        if (conf < 0.8f && ((medGait <= 140 && rel > 50 && score > 0.5f) || (medGait > 140 && rel > 30 && score > 0.05f))) {
            heartRate = medGait;
        }
    }

    m_dConfOut = conf;
    if ((a == 5 || a == 10) && m_adStartupConfThresh[a] > conf && score > 0.95f) {
        m_dConfOut = score * 0.8f * m_dLockConfEma;
    }
    if (score > 0.45f && m_dConfOut < 0.08f) m_dConfOut = 0.08f;
    if (conf < 0.1f && g > 80 && std::fabs(g - m_dMedianFilteredHr) < std::fabs(heartRate - m_dMedianFilteredHr)) {
        heartRate = g;
        m_dConfOut = std::max(m_dConfOut, 0.08f);
    }
    m_dHrOut = heartRate;
    m_dScore = score;
    m_dPrevHr = hr;
    m_dPrevConf = conf;
    m_dPrevDiff = m_dDiff;
}

}  // namespace heartrate
