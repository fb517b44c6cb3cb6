/*
 * Finds the movement rhythm in the accelerometer spectrum and takes the matching bands out of the
 * optical spectrum. removeMotionBands merges the axes, lists peaks, estimates the fundamental and
 * its periodicity, then picks bands and flattens them. attenuateBelowGait has to run after it,
 * because it reads the band count, lowest removed bin, periodic flag and gait frequency which that
 * call leaves behind. Gait frequencies are per minute while bin sizes and minimum frequencies are
 * in Hz, hence the factors of 60. Peaks and bands are numbered in optical bins, and
 * m_iMinAcclMappedIdx converts them to accelerometer bins.
 */
#include "heartrate/algorithms/spectral/accl_compensation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {

namespace {

// Per-activity tables, indexed by Activity 0 ... 12.
constexpr float m_adAcclPeakThresh[kNumActivities] = {30, 10, 45, 5, 10, 40, 10, 20, 30, 30, 40, 20, 30};
constexpr double m_adMinGaitDetectFreq[kNumActivities] = {29.7, 29.7, 29.7, 29.7, 29.7, 16,  17,
                                                          20,   29.7, 29.7, 16,   29.7, 10};
constexpr double m_adMaxGaitDetectFreq[kNumActivities] = {180, 180, 180, 180, 180, 70, 180,
                                                          180, 180, 180, 70,  180, 140};
constexpr uint32_t m_auiNumberOfHarmonics[kNumActivities] = {6, 6, 6, 6, 6, 6, 4, 6, 3, 3, 5, 6, 7};
constexpr uint32_t m_auiMaxNumActvSubharmonics[kNumActivities] = {2, 2, 2, 2, 2, 4, 4, 2, 1, 1, 0, 2, 1};
constexpr int m_aaiRemovalNum[2][kNumActivities] = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                                    {6, 8, 6, 6, 6, 7, 4, 6, 8, 8, 7, 8, 13}};
// Half-widths in Hz. The row follows m_ucFftType, whereas the row of m_aaiRemovalNum follows
// m_bIsPeriodic.
constexpr float m_aadRemovalWidth[2][kNumActivities] = {
    {0.24f, 0.24f, 0.24f, 0.24f, 0.24f, 0.2f, 0.24f, 0.24f, 0.25f, 0.25f, 0.2f, 0.24f, 0.25f},
    {0.13f, 0.119f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f, 0.13f}};
constexpr float m_aadPeriodicityThresh[2][kNumActivities] = {
    {2.5f, 1.8f, 3, 3, 1.8f, 2, 1.8f, 1.8f, 1.4f, 1.4f, 1.6f, 1.8f, 1},
    {2.5f, 2.2f, 3, 3, 1.8f, 1.4f, 1.4f, 1.5f, 1.8f, 1.8f, 1, 2.2f, 1}};
constexpr int m_aiPeriodicWidth[2] = {9, 5};  // bins, short and long window

constexpr float m_dPeakDetectionFundFreqThr = 31.2f;  // per minute
constexpr uint32_t m_uiMaxGaitIdx = 100;               // bins
constexpr float m_dChaoticGaitThresh = 20;             // bins
constexpr float m_adGaitRemFiltRate[3] = {0.15f, 0.05f, 0.2f};
constexpr uint32_t m_auiConsistentGaitHistThresh[3] = {5, 30, 40};
constexpr float m_adLowNoiseRemovalParam[2] = {50, 45};  // bpm, per minute

}  // namespace

AcclCompensation::AcclCompensation(float binSize, float minFreq, uint32_t bins, float minFreqAccl,
                                   uint32_t binsAccl, const Activity *activity)
    : m_peActivity(activity), m_dBinSize(binSize), m_dMinFreq(minFreq), m_uiNumBins(bins),
      m_dMinFreqAccl(minFreqAccl), m_uiNumBinsAccl(binsAccl) {
    m_pvAcclPeaks.reserve(binsAccl);
    m_pvGaitHarmonics.reserve(kMaxGaitHarmonics);
    init();
}

void AcclCompensation::init() {
    m_dGaitFreq = 0;
    m_dPeriodicity = 0;
    m_uiNumRemovedBands = 0;
    m_bIsPeriodic = 0;
    m_uiLowestRemovedBin = 0xFFFFFFFF;
    m_dLowEdgeFast = m_dLowEdgeSlow = m_dLowEdgeDev = 0;
    m_uiPeriodicCount = 0;
    m_uiLowGaitCount = 0;
    m_bLowGaitActive = false;
    m_ucFftType = 0;
    // The accelerometer bin at the frequency of optical bin 0: with minima of 0.5 and 0.25 Hz and
    // bins of 0.125 Hz it is 2.
    m_iMinAcclMappedIdx = static_cast<int>(std::round((m_dMinFreq - m_dMinFreqAccl) / m_dBinSize));
    m_pvAcclPeaks.clear();
    m_pvGaitHarmonics.clear();
}

int AcclCompensation::harmonicBin(double f, uint32_t h) const {
    return static_cast<int>(std::round((h * f / 60.0 - m_dMinFreqAccl) / m_dBinSize));
}

// Adds up the magnitudes within w bins of each harmonic and counts the bins added, so that a
// caller can form a mean. Windows are clipped to the spectrum, and a bin shared by two overlapping
// windows counts twice.
std::pair<float, int> AcclCompensation::harmContent(double f, uint32_t harmonics, int lowest) const {
    const int w = m_aiPeriodicWidth[m_ucFftType];
    const int last = static_cast<int>(m_uiNumBinsAccl) - 1;
    float sum = 0;
    int n = 0;
    for (uint32_t h = 1; h <= harmonics; ++h) {
        const int c = harmonicBin(f, h);
        for (int j = std::max(c - w, lowest); j <= std::min(c + w, last); ++j) {
            sum += m_pA0[j];
            ++n;
        }
    }
    return {sum, n};
}

std::pair<float, int> AcclCompensation::findAbsHarmContent(double f, uint32_t harmonics) const {
    return harmContent(f, harmonics, 0);
}

std::pair<float, int> AcclCompensation::findAbsHarmContentOld(double f, uint32_t harmonics) const {
    return harmContent(f, harmonics, m_iMinAcclMappedIdx);
}

// Divides the mean level around each harmonic by the mean level between harmonics and averages the
// ratios, each harmonic used weighing 0.8 of the one before. With bins of 0.01 Hz, f = 60 and w =
// 9, b is 50, wIn is 9 and g is 8: distances 0 to 9 are inner, 10 to 17 are ignored and 18 to 50
// are outer.
float AcclCompensation::computePeriodicity(double f, uint32_t harmonics) const {
    const int w = m_aiPeriodicWidth[m_ucFftType];
    const int last = static_cast<int>(m_uiNumBinsAccl) - 1;
    const int b = static_cast<int>(std::round(f / 2.0 / (m_dBinSize * 60.0)));
    const int wIn = std::min(w, static_cast<int>(std::round(b / 2.0)));
    const int g = static_cast<int>(std::floor((b - wIn) * 0.2));
    float weight = 1, total = 0, weights = 0;
    for (uint32_t h = 1; h <= harmonics; ++h) {
        const int c = harmonicBin(f, h);
        if (c < 0 || c > last) continue;
        int lo = static_cast<int>(std::round((f * (h - 0.5) / 60.0 - m_dMinFreqAccl) / m_dBinSize));
        int hi = static_cast<int>(std::round((f * (h + 0.5) / 60.0 - m_dMinFreqAccl) / m_dBinSize));
        if (activity() == 6 && lo < 0) continue;
        // A side that runs off the spectrum is dropped by moving its limit to the centre; the
        // other side alone then supplies the outer mean.
        if (hi > last) hi = c;
        if (lo < 0) lo = c;
        float inner = 0, outer = 0;
        int nIn = 0, nOut = 0;
        for (int j = lo; j <= hi; ++j) {
            const int d = std::abs(j - c);
            if (d <= wIn) {
                inner += m_pA0[j];
                ++nIn;
            } else if (d > g + wIn) {
                outer += m_pA0[j];
                ++nOut;
            }
        }
        if (nIn > 0 && nOut > 0) {
            total += weight * ((inner / nIn) / (outer / nOut));
            weights += weight;
        }
        weight *= 0.8f;
    }
    return weights > 0 ? total / weights : 0.0f;
}

// Counts the harmonics whose whole window fits below the top of the spectrum, up to the activity's
// table value. m_dGaitFreq is the divisor and must already be set and above zero. With top at 400
// and a gait of 90, floor(4.44) gives 4.
uint32_t AcclCompensation::fittingHarmonics() const {
    const int w = m_aiPeriodicWidth[m_ucFftType];
    const float top = (m_dMinFreqAccl + (static_cast<float>(m_uiNumBinsAccl) - 1 - w) * m_dBinSize) * 60.0f;
    const double fit = std::floor(top / m_dGaitFreq);
    const uint32_t harmonics = m_auiNumberOfHarmonics[activity()];
    return fit < harmonics ? static_cast<uint32_t>(std::max(fit, 0.0)) : harmonics;
}

void AcclCompensation::determineGaitFundFreq() {
    const int a = activity();
    const uint32_t harmonics = m_auiNumberOfHarmonics[a];
    double bestF = 0;
    float bestP = 0;
    // Below 40 the step shrinks with f, to about 0.66 at 29.7 and 0.2 at 16. It is positive only
    // while f is above 9.99, so a table minimum at or below that would keep the loop from
    // advancing.
    for (double f = m_adMinGaitDetectFreq[a]; f < m_adMaxGaitDetectFreq[a]; f += f >= 40 ? 1.0 : f / 30.0 - 0.333) {
        const float p = computePeriodicity(f, harmonics);
        if (p > bestP) {
            bestP = p;
            bestF = f;
        }
    }
    m_dGaitFreq = static_cast<float>(bestF);
    m_dPeriodicity = bestP;
    // Without a scoring candidate m_dGaitFreq is 0, and fittingHarmonics would divide by it.
    if (bestP == 0) return;
    const uint32_t fit = fittingHarmonics();
    float bestContent = findAbsHarmContent(m_dGaitFreq, fit).first;
    if (a == 8 || a == 9 || a == 10 || a == 12) return;
    bool taken = false;
    for (uint32_t k = 2; k <= m_auiMaxNumActvSubharmonics[a]; ++k) {
        // Divides the current value, which an earlier pass may have lowered. For activity 5, 68 is
        // tested at 34; if that is taken, k = 3 tests 11.3, which is under the minimum of 16 and
        // ends the loop.
        const double sub = double(m_dGaitFreq) / k;
        if (sub <= m_adMinGaitDetectFreq[a]) break;
        const float content = findAbsHarmContent(sub, std::min(harmonics, 2 * fit)).first;
        if (content > bestContent) {
            m_dGaitFreq = static_cast<float>(sub);
            bestContent = content;
            taken = true;
        }
    }
    if (taken) m_dPeriodicity = computePeriodicity(m_dGaitFreq, harmonics);
}

// Tries each accelerometer bin from the optical minimum up to 3 Hz as the fundamental, scoring the
// mean inside its harmonic windows against the mean of the rest. If half the winning frequency
// holds more content, the frequency is halved, but m_dPeriodicity keeps the score of the unhalved
// one.
void AcclCompensation::determinePeriodicity() {
    const int a = activity();
    const uint32_t harmonics = m_auiNumberOfHarmonics[a];
    const int top = static_cast<int>(std::round((3.0f - m_dMinFreqAccl) / m_dBinSize));
    float total = 0;
    for (uint32_t k = m_iMinAcclMappedIdx; k < m_uiNumBinsAccl; ++k) total += m_pA0[k];
    float bestR = 0;
    int bestK = 0;
    for (int k = m_iMinAcclMappedIdx; k < top; ++k) {
        const float f = (m_dMinFreqAccl + k * m_dBinSize) * 60.0f;
        const auto [content, n] = findAbsHarmContentOld(f, harmonics);
        const float r = (content / n) / ((total - content) / (static_cast<float>(m_uiNumBins) - n));
        if (r > bestR) {
            bestR = r;
            bestK = k;
        }
    }
    m_dGaitFreq = (m_dMinFreqAccl + bestK * m_dBinSize) * 60.0f;
    m_dPeriodicity = bestR;
    if (!(bestR > 0)) return;
    const uint32_t fit = fittingHarmonics();
    const double half = m_dGaitFreq / 2.0;
    if (half >= m_adMinGaitDetectFreq[a] + m_dBinSize * 60.0 * m_aiPeriodicWidth[m_ucFftType]) {
        const float whole = findAbsHarmContentOld(m_dGaitFreq, fit).first;
        const float halved = findAbsHarmContentOld(half, std::min(harmonics, 2 * fit)).first;
        if (halved > whole) m_dGaitFreq = static_cast<float>(half);
    }
}

void AcclCompensation::removeMotionBands(Buffer *optical, Buffer *accel) {
    const int a = activity();
    const uint32_t nb = std::min(m_uiNumBinsAccl, accel->size);
    float *a0 = accel->getBuffer(0);
    float *a1 = accel->channels > 1 ? accel->getBuffer(1) : nullptr;
    float *a2 = accel->channels > 2 ? accel->getBuffer(2) : nullptr;
    // Merges the axes into a0 as the root of the sum of squares. a1 and a2 are left holding
    // squares, so they no longer contain magnitudes after this call.
    for (uint32_t k = 0; k < nb; ++k) {
        float sq = a0[k] * a0[k];
        if (a1) sq += (a1[k] *= a1[k]);
        if (a2) sq += (a2[k] *= a2[k]);
        a0[k] = std::sqrt(sq);
    }
    m_pA0 = a0;
    m_pvAcclPeaks.clear();
    m_pvGaitHarmonics.clear();
    for (uint32_t k = m_iMinAcclMappedIdx + 1; k + 1 < nb; ++k) {
        if (a0[k] > m_adAcclPeakThresh[a] && a0[k] > a0[k - 1] && a0[k] > a0[k + 1]) {
            m_pvAcclPeaks.emplace_back(static_cast<int>(k) - m_iMinAcclMappedIdx, a0[k]);
        }
    }
    const bool peak = !m_pvAcclPeaks.empty();
    if (!peak) {
        m_dPeriodicity = 0;
    } else if (a == 1 || a >= 4) {
        determineGaitFundFreq();
    } else {
        determinePeriodicity();
    }
    // The count moves by one per block and alternates between 12 and 13 while the rhythm lasts.
    // For activity 5 a periodicity of 1.6 raises it (limit 1.4) yet leaves m_bIsPeriodic false
    // (limit 2).
    if (!peak || m_dPeriodicity < m_aadPeriodicityThresh[1][a]) {
        if (m_uiPeriodicCount > 0) --m_uiPeriodicCount;
    } else if (m_uiPeriodicCount > 12) {
        m_uiPeriodicCount = 12;
    } else {
        ++m_uiPeriodicCount;
    }
    m_bIsPeriodic = peak && m_dPeriodicity >= m_aadPeriodicityThresh[0][a];
    // The removal figures describe this block, also when it has nothing to remove.
    m_uiNumRemovedBands = 0;
    m_uiLowestRemovedBin = 0xFFFFFFFF;
    if (!peak) return;
    selectBands();
    const int hw = static_cast<int>(std::round(m_aadRemovalWidth[m_ucFftType][a] / m_dBinSize));
    for (const Point &band : m_pvGaitHarmonics) removeBand(optical->getBuffer(0), a0, band.first, hw);
}

// Fills m_pvGaitHarmonics with band centres at least gap bins apart. The peak list must not be
// empty, because nearest is dereferenced without a check; removeMotionBands returns early in that
// case.
void AcclCompensation::selectBands() {
    const int a = activity();
    const int hw = static_cast<int>(std::round(m_aadRemovalWidth[m_ucFftType][a] / m_dBinSize));
    int gap = 2 * hw;
    int count;
    if (a == 5 || a == 10) {
        // Enough harmonics to reach 216 per minute: a gait of 50 gives ceil(4.32) = 5.
        count = (m_bIsPeriodic && m_dGaitFreq > 0) ? static_cast<int>(std::ceil(216.0f / m_dGaitFreq)) : 1;
    } else {
        count = m_aaiRemovalNum[m_bIsPeriodic][a];
        if (a == 12 && m_dGaitFreq < m_dPeakDetectionFundFreqThr) {
            // For slow gaits 2 * hw can exceed the harmonic spacing and shut out neighbours. With
            // bins of 0.01 Hz and a gait of 25, harmonics lie about 42 bins apart; a half-width of
            // 25 would demand 50, this demands 20.
            gap = static_cast<int>(std::floor(m_dGaitFreq / 2.0f / (m_dBinSize * 60.0f)));
        }
    }
    auto farFromListed = [&](int bin) {
        for (const Point &listed : m_pvGaitHarmonics) {
            if (std::abs(listed.first - bin) < gap) return false;
        }
        return true;
    };
    if (m_bIsPeriodic) {
        for (int h = 1; h <= count && m_pvGaitHarmonics.size() < kMaxGaitHarmonics; ++h) {
            const int b = static_cast<int>(std::round((h * m_dGaitFreq / 60.0f - m_dMinFreq) / m_dBinSize));
            if (b < 0) continue;
            const Point *nearest = nullptr;
            for (const Point &p : m_pvAcclPeaks) {
                if (nearest == nullptr || std::abs(p.first - b) < std::abs(nearest->first - b)) nearest = &p;
            }
            if (std::abs(nearest->first - b) < gap && farFromListed(nearest->first)) {
                // The measured peak becomes the centre, not the computed bin, so an error in the
                // gait frequency does not shift the band.
                m_pvGaitHarmonics.push_back(*nearest);
            }
        }
    } else {
        // Reorders the member list in place, so its rising bin order is lost. Without a rhythm
        // count is 1 for all activities, so one band at most is chosen here.
        std::stable_sort(m_pvAcclPeaks.begin(), m_pvAcclPeaks.end(), pointCompare);
        const size_t limit = std::min<size_t>(static_cast<size_t>(std::max(count, 0)), kMaxGaitHarmonics);
        for (const Point &p : m_pvAcclPeaks) {
            if (m_pvGaitHarmonics.size() >= limit) break;
            if (m_pvGaitHarmonics.empty() || farFromListed(p.first)) m_pvGaitHarmonics.push_back(p);
        }
    }
}

// Replaces the optical bins around c by a straight line between the band's edges: with l = 10, r =
// 14 and edge values 2 and 6, bins 11 to 13 become 3, 4 and 5. If the optical spectrum already has
// a minimum at c, both walks stop there and nothing is removed.
void AcclCompensation::removeBand(float *p, const float *a0, int c, int hw) {
    const int m = m_iMinAcclMappedIdx;
    const int top = static_cast<int>(m_uiNumBins) - 1;
    // edge reads both neighbours of a bin, so the centre cannot be an end bin.
    if (c < 1 || c >= top) return;
    // A band ends at a local minimum of the optical or of the accelerometer spectrum.
    auto edge = [&](int i) {
        return (p[i] <= p[i - 1] && p[i] <= p[i + 1]) ||
               (a0[i + m] <= a0[i + m - 1] && a0[i + m] <= a0[i + m + 1]);
    };
    int r = c;
    const int rLimit = std::min(c + hw, top);
    while (r < rLimit && !edge(r)) ++r;
    int l = c;
    const int lLimit = std::max(c - hw, 0);
    while (l > lLimit && !edge(l)) --l;
    // With fewer than three bins between the edges the band is left alone and not counted, which
    // can keep attenuateBelowGait from blanking.
    if (r - l <= 3) return;
    const float pl = p[l], pr = p[r];
    for (int i = l + 1; i < r; ++i) p[i] = pl + (pr - pl) * static_cast<float>(i - l) / static_cast<float>(r - l);
    m_uiLowestRemovedBin = std::min(m_uiLowestRemovedBin, static_cast<uint32_t>(l));
    ++m_uiNumRemovedBands;
}

// Zeroes the low end of the spectrum up to a smoothed copy of the lowest removed edge, in blocks
// where the full table number of bands was removed. Starting from zero, an edge at bin 40 gives a
// fast value of 6 and clears bins 0 to 6; a second one gives 11.1 and clears 0 to 11.
void AcclCompensation::attenuateBelowGait(Buffer *spectrum) {
    const int a = activity();
    float *r = spectrum->getBuffer(0);
    float x = 0;
    bool blank = false;
    if (m_uiNumRemovedBands == static_cast<uint32_t>(m_aaiRemovalNum[m_bIsPeriodic][a]) &&
        m_uiLowestRemovedBin < m_uiMaxGaitIdx) {
        blank = true;
        x = static_cast<float>(m_uiLowestRemovedBin);
        m_dLowEdgeFast = (1 - m_adGaitRemFiltRate[0]) * m_dLowEdgeFast + m_adGaitRemFiltRate[0] * x;
    }
    // In a block that does not qualify x is 0: the fast edge holds, the deviation drifts towards
    // it and the slow edge decays.
    m_dLowEdgeDev = (1 - m_adGaitRemFiltRate[2]) * m_dLowEdgeDev + m_adGaitRemFiltRate[2] * std::fabs(m_dLowEdgeFast - x);
    m_dLowEdgeSlow = (1 - m_adGaitRemFiltRate[1]) * m_dLowEdgeSlow +
                     (m_dLowEdgeDev <= m_dChaoticGaitThresh ? m_adGaitRemFiltRate[1] * x : 0.0f);
    if (blank) {
        const bool chaotic = (a == 0 || a == 8 || a == 9 || a == 12) && m_dLowEdgeDev > m_dChaoticGaitThresh;
        // While the deviation is above 20 the slow edge takes no new input, so an erratic edge
        // makes the blanked range shrink from block to block for these activities.
        const float e = chaotic ? m_dLowEdgeSlow : m_dLowEdgeFast;
        const int k = static_cast<int>(std::floor(e));
        if (k >= 0) std::fill_n(r, std::min<uint32_t>(static_cast<uint32_t>(k) + 1, spectrum->size), 0.0f);
        AggregationStore::shared().pushToDistribution("com.ovrin.OvrinElementsAlgorithms.GaitFreq", m_dGaitFreq);
        AggregationStore::shared().addToScalar("com.ovrin.OvrinElementsAlgorithms.WindowsWithGaitRemovalCount", 1);
    }
    if (a == 5 || a == 6 || a == 10) {
        if (m_bIsPeriodic && 2 * m_uiNumRemovedBands > static_cast<uint32_t>(m_aaiRemovalNum[1][a])) {
            m_uiLowGaitCount = std::min(m_uiLowGaitCount + 1, m_auiConsistentGaitHistThresh[2]);
        } else if (m_uiLowGaitCount > 0) {
            --m_uiLowGaitCount;
        }
        // Switches on at 30, off below 5 and holds in between, so that single blocks do not toggle
        // it. From the cap of 40 it takes 36 misses to switch off.
        if (m_uiLowGaitCount >= m_auiConsistentGaitHistThresh[1]) {
            m_bLowGaitActive = true;
        } else if (m_uiLowGaitCount < m_auiConsistentGaitHistThresh[0]) {
            m_bLowGaitActive = false;
        }
        if (m_bLowGaitActive && m_dGaitFreq < m_adLowNoiseRemovalParam[1]) {
            const int m = static_cast<int>(
                std::round((m_adLowNoiseRemovalParam[0] / 60.0 - m_dMinFreq) / m_dBinSize));
            for (int i = 0; i < m && i < static_cast<int>(spectrum->size); ++i) {
                // Bin m - 1 keeps its full value, four bins lower keeps exp(-0.5), about 0.61, and
                // eight lower exp(-2), about 0.14.
                const double d = m - 1 - i;
                r[i] *= static_cast<float>(std::exp(-d * d / 32.0));
            }
        }
    }
}

// Reports 1 once the count reaches 6, so a rhythm must last six blocks from a fresh start. From
// 13, eight blocks without one bring it back to 0.
uint8_t AcclCompensation::getActivityType() const {
    const int a = activity();
    if (a == 8 || a == 9) return 0;
    return m_uiPeriodicCount > 5 ? 1 : 0;
}

}  // namespace heartrate
