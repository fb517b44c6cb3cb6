/*
 * Rates how far the current spectral estimate can be believed, as a number from 0 to 1. Each call
 * takes the best cost bin, derives three features from the objective and the cost peaks, scales
 * them, and feeds their cubic terms through the regression row of the activity into a logistic
 * function. The block counter and the smoothed peak persist between calls, so blocks must be fed
 * in order, once each. Resetting the counter is enough to start afresh, because the first block
 * overwrites the smoothed peak.
 */
#include "heartrate/algorithms/spectral/signal_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/optimizer.h"

namespace heartrate {

namespace {

// Scale factors for the three features, in feature order; the regression rows expect scaled
// values.
constexpr float m_adNormalizationCoeff[3] = {1.2f, 0.02f, 3};
// A distance of exactly 14 already counts as different: with the top peak at bin 40, one at 53 is
// passed over and one at 54 accepted.
constexpr int kMinPeakDistance = 14;  // bins (12.6 bpm)

// Coefficients of 1, x0, x1, x2, x0^2, x0x1, x0x2, x1^2, x1x2, x2^2, x0^3,
// x0^2x1, x0^2x2, x0x1^2, x0x1x2, x0x2^2, x1^3, x1^2x2, x1x2^2, x2^3.
constexpr float m_aadRegressionCoeffs[kNumActivities][20] = {
    {5.476211f, -7.2244763f, -0.3219148f, 2.740081f, 2.0629227f, -0.92950004f, -0.5295154f, 0.52341783f,
     0.7023921f, -3.1273057f, -0.13536544f, 0.020132747f, -0.344453f, 0.041449603f, 0.32394272f, 0.82666636f,
     -0.04358626f, -0.25669253f, -0.28229743f, 0.6434272f},
    {13.19908f, -12.482008f, -3.9454815f, 1.0976595f, 6.235298f, -2.9652112f, -2.2249517f, 1.7880235f,
     3.2448087f, -4.1643467f, -1.0486183f, 1.261404f, -0.5200325f, -0.8871369f, 0.5849701f, 1.6327517f,
     0.17429651f, -0.39435f, -0.902875f, 0.9575436f},
    {-4.145493f, 0.7143371f, 3.6643455f, 9.411202f, 0.15178736f, -1.9339987f, -4.4892545f, -0.7498954f,
     -1.4433397f, -4.0690913f, -0.010537801f, 0.15502465f, 0.13860722f, 0.042145543f, 0.70459527f, 1.2626654f,
     0.091955654f, -0.029070666f, -0.06497386f, 0.61397564f},
    {11.922035f, -6.3762574f, -5.4933224f, -7.552332f, 1.0535439f, -0.75153416f, 1.0417191f, 2.5199428f,
     2.5487313f, 2.5524564f, -0.05711746f, 0.09242567f, -0.0770329f, -0.042476024f, 0.053925082f, 0.21320678f,
     -0.22085144f, -0.42881534f, -0.363024f, -0.31296948f},
    {3.4644544f, -7.2945485f, 2.424447f, 6.229398f, 1.5282699f, 0.4811125f, -0.33022502f, -1.0545402f,
     -1.8676335f, -3.9493086f, -0.16751795f, 0.2248631f, -0.1925109f, -0.32909518f, 0.034699064f, 0.7168383f,
     0.19891365f, 0.13185218f, 0.2536434f, 0.6460654f},
    {2.6760635f, -1.6940637f, 1.0262051f, -1.2829404f, -0.09928668f, -4.218451f, 0.2265764f, 0.42462075f,
     2.8704317f, -1.4822404f, -0.34471825f, 1.3486794f, 0.28458318f, -0.5900908f, 0.35143f, 0.2806137f,
     0.42959172f, -0.7363692f, -0.6693424f, 0.5143326f},
    {-1.8954046f, -6.538024f, 10.964775f, 8.023175f, -1.6237186f, 4.4087687f, -0.71841043f, -5.927458f,
     -4.522457f, -3.5077653f, 0.7457792f, -1.7090806f, 0.13103455f, 1.2570205f, -0.25180945f, 0.7323482f,
     0.069704875f, 0.89859146f, 0.39647937f, 0.4711232f},
    {2.7604523f, -11.35914f, 5.632553f, 8.707059f, 2.643498f, -1.1287799f, 0.7134837f, -0.82616454f,
     -2.3246977f, -6.418516f, 0.028149143f, -0.4510957f, -0.53427875f, 0.49032974f, 0.088461004f, 0.9426261f,
     -0.05129524f, 0.25200653f, 0.11301613f, 1.1571025f},
    {11.187381f, -6.0801826f, -8.84966f, -1.3774352f, -0.71570396f, 3.4463503f, 1.9110633f, 2.0675979f,
     1.0682487f, -1.4990857f, -0.7075474f, 1.7573318f, -0.58836526f, -1.669827f, 0.22592007f, -0.0039043624f,
     0.15092151f, -0.24572329f, -0.15201f, 0.5014616f},
    {11.187381f, -6.0801826f, -8.84966f, -1.3774352f, -0.71570396f, 3.4463503f, 1.9110633f, 2.0675979f,
     1.0682487f, -1.4990857f, -0.7075474f, 1.7573318f, -0.58836526f, -1.669827f, 0.22592007f, -0.0039043624f,
     0.15092151f, -0.24572329f, -0.15201f, 0.5014616f},
    {12.261288f, -13.336025f, -1.5893625f, 0.45437753f, 1.9077575f, 4.1242814f, 3.769315f, -0.9712282f,
     -1.6942836f, -2.5459516f, -0.19073781f, 0.100331225f, -0.3632929f, -0.7386506f, -0.7163782f, -0.35112774f,
     0.27297297f, 0.3943402f, 0.45392066f, 0.62442243f},
    {13.19908f, -12.482008f, -3.9454815f, 1.0976595f, 6.235298f, -2.9652112f, -2.2249517f, 1.7880235f,
     3.2448087f, -4.1643467f, -1.0486183f, 1.261404f, -0.5200325f, -0.8871369f, 0.5849701f, 1.6327517f,
     0.17429651f, -0.39435f, -0.902875f, 0.9575436f},
    {9.156926f, -7.662585f, -2.9655237f, 5.250852f, 0.87006915f, 1.8436464f, -0.86453575f, 0.040481415f,
     -0.08638015f, -5.243684f, -0.452041f, 1.3095255f, -0.26605666f, -1.5873735f, -0.25892442f, 0.9862777f,
     0.47638467f, 0.14135215f, -0.019716648f, 1.0417463f},
};

}  // namespace

SignalQuality::SignalQuality(int bins, int channels)
    : m_uiNumChannels(static_cast<uint32_t>(channels)), m_uiNumBins(static_cast<uint32_t>(bins)) {
    // Two neighbouring bins cannot both be strict peaks, so this is more room than a cost row of
    // m_uiNumBins values needs, and the list does not reallocate while blocks are processed.
    m_pvCostPeaks.reserve(m_uiNumBins);
}

// Reads channel 0 of objective and cost, which must both be non-null, and changes only the
// members. The unnamed parameters have no influence on the result.
float SignalQuality::computeAverageQuality(const Spectrogram *, const Buffer *objective, const Buffer *cost,
                                           const std::vector<uint8_t> *, bool, Activity activity) {
    m_adFeatures[0] = m_adFeatures[1] = m_adFeatures[2] = 0;
    const float *c = cost->getBuffer(0);
    const int n = static_cast<int>(cost->size);
    const int best = Optimizer::findMaxIdx(c, n);
    // The cost may have more bins than the objective; a best bin beyond the objective counts as
    // strength 0.
    const float peak = best < static_cast<int>(objective->size) ? objective->getBuffer(0)[best] : 0.0f;
    // The first block sets the average directly. Afterwards a new peak has a weight of 0.08: an
    // old value of 10 and a new peak of 20 give 10.8.
    m_dSmoothedPeak = m_uiNumBlocks == 0 ? peak : static_cast<float>(0.92 * m_dSmoothedPeak + 0.08 * peak);

    m_pvCostPeaks.clear();
    // Both neighbours must be strictly lower, so the first and last bins never qualify, and
    // neither does a plateau: 1, 3, 3, 1 has no peak.
    for (int i = 1; i + 1 < n; ++i) {
        if (c[i] > c[i - 1] && c[i] > c[i + 1]) m_pvCostPeaks.emplace_back(i, c[i]);
    }
    float f1 = 0, f2 = 0;
    if (!m_pvCostPeaks.empty()) {
        // Strongest first. The sort is stable, so among equal peaks the lower bin stays in front.
        std::stable_sort(m_pvCostPeaks.begin(), m_pvCostPeaks.end(), pointCompare);
        const Point &top = m_pvCostPeaks.front();
        f1 = top.second;
        // The list is sorted, so the first peak far enough away is also the strongest such peak.
        // With peaks (50, 8), (58, 6) and (70, 4), bin 58 is too close and bin 70 gives f2 = 4 / 8
        // = 0.5. Without such a peak f2 stays 0.
        for (size_t k = 1; k < m_pvCostPeaks.size(); ++k) {
            if (std::abs(m_pvCostPeaks[k].first - top.first) >= kMinPeakDistance) {
                f2 = m_pvCostPeaks[k].second / f1;
                break;
            }
        }
    }
    m_adFeatures[0] = m_dSmoothedPeak;
    m_adFeatures[1] = f1;
    m_adFeatures[2] = f2;
    // Counted before the damping below, which therefore sees 1 on the first block.
    ++m_uiNumBlocks;
    // Scaling happens in place, so features() returns the scaled values.
    for (int k = 0; k < 3; ++k) m_adFeatures[k] *= m_adNormalizationCoeff[k];

    const float x0 = m_adFeatures[0], x1 = m_adFeatures[1], x2 = m_adFeatures[2];
    // The order must match the columns of m_aadRegressionCoeffs term by term; swapping two entries
    // would silently pair them with the wrong weights.
    const float terms[20] = {1,
                             x0,
                             x1,
                             x2,
                             x0 * x0,
                             x0 * x1,
                             x0 * x2,
                             x1 * x1,
                             x1 * x2,
                             x2 * x2,
                             x0 * x0 * x0,
                             x0 * x0 * x1,
                             x0 * x0 * x2,
                             x0 * x1 * x1,
                             x0 * x1 * x2,
                             x0 * x2 * x2,
                             x1 * x1 * x1,
                             x1 * x1 * x2,
                             x1 * x2 * x2,
                             x2 * x2 * x2};
    const float *coeffs = m_aadRegressionCoeffs[activityRow(activity)];
    float z = 0;
    for (int k = 0; k < 20; ++k) z += coeffs[k] * terms[k];
    // The exponent is z and not -z, so a larger regression sum means lower confidence: z = 0 gives
    // 0.5 and z = 2 about 0.12.
    float q = 1.0f / (1.0f + std::exp(z));
    // Blocks 1 to 5 are capped at 0.28. Blocks 6 to 9 are scaled by 0.925, 0.95, 0.975 and 1, so
    // the damping has faded out by block 9.
    if (m_uiNumBlocks < 6) {
        q = std::min(q, 0.28f);
    } else if (m_uiNumBlocks <= 9) {
        q = static_cast<float>(q * (1.0 + (static_cast<double>(m_uiNumBlocks) - 9.0) * 0.1 * 0.25));
    }
    // Written as a negation so that NaN also becomes 0; std::min alone would not reliably remove
    // it.
    if (!(q >= 0.0f)) q = 0.0f;
    return std::min(q, 1.0f);
}

}  // namespace heartrate
