/*
 * Searches for the best bin sequence by dynamic programming: a bin's cost is its objective value
 * plus the best decayed cost reachable from the previous block, move penalty included. Two cost
 * arrays swap roles through m_uiCostParity, which advances once per block. Streaming mode records
 * each block's best bin at once, while global mode records where each bin came from and builds the
 * path when asked. reset begins a new series and can keep the costs.
 */
#include "heartrate/algorithms/spectral/optimizer.h"

#include <algorithm>
#include <cstdlib>

#include "heartrate/algorithms/spectral/containers.h"
#include "platform/base/assert.h"

namespace heartrate {

namespace {

constexpr float m_dOptForgettingFactor = 0.985f;
// Pairs of factors for moves up and moves down, one pair per positive intensity level; the first
// pair is not read.
constexpr float m_RampUpThresh[12] = {1, 1, 0.1f, 4, 0.05f, 8, 0, 15, 0, 20, 0, 20};
constexpr float m_adChangeCostParams[kNumActivities] = {0.35f, 0.6f,  0.4f,  0.6f,  0.25f, 0.35f, 0.35f,
                                                        0.35f, 0.35f, 0.35f, 0.35f, 0.45f, 0.35f};

}  // namespace

Optimizer::Optimizer(bool global, uint32_t bins, const Activity *activity)
    : m_bGlobal(global), m_peActivity(activity), m_uiNumBins(bins) {
    PLATFORM_ASSERT(bins >= 1 && bins < 256);
    m_apdCost[0].assign(bins, 0.0f);
    m_apdCost[1].assign(bins, 0.0f);
    if (m_bGlobal) {
        m_avBackPointers.resize(bins);
        for (auto &list : m_avBackPointers) list.reserve(1024);
    } else {
        m_pvPath.reserve(1014);
    }
    for (int r = 0; r < 11; ++r) {
        for (int c = 0; c < 11; ++c) {
            // Column 5 means no move, higher columns a move up. At level +2 (row 7) two bins up
            // score -4 * 0.05 = -0.2 and two down -4 * 8 = -32.
            const float base = -static_cast<float>((c - 5) * (c - 5));
            m_aadChangeCost[r][c] = r <= 5 ? base : base * m_RampUpThresh[2 * std::abs(r - 5) + (c < 6 ? 1 : 0)];
        }
    }
    for (float &v : m_adScaledChangeCost) v = 0;
    reset(false);
}

// Ties go to the lowest index, and an empty range gives 0.
int Optimizer::findMaxIdx(const float *values, int n) {
    if (n < 1) return 0;
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (values[i] > values[best]) best = i;
    }
    return best;
}

void Optimizer::findMaxProbPath(const Buffer *objective, int intensityLevel, bool continuous) {
    const int row = std::clamp(intensityLevel, -5, 5) + 5;
    // The activity is read through the pointer on each call, so a change takes effect with the
    // next block and the object must outlive the optimizer.
    const float scale = m_adChangeCostParams[activityRow(*m_peActivity)];
    for (int c = 0; c < 11; ++c) m_adScaledChangeCost[c] = m_aadChangeCost[row][c] * scale;
    // cur holds the older costs and is overwritten. prev must stay intact, since neighbouring bins
    // read overlapping parts of it.
    std::vector<float> &cur = m_apdCost[m_uiCostParity & 1];
    const std::vector<float> &prev = m_apdCost[(m_uiCostParity + 1) & 1];
    const float *obj = objective->getBuffer(0);
    const int bins = static_cast<int>(m_uiNumBins);
    if (!continuous) {
        std::copy_n(obj, bins, cur.begin());
        if (!m_bGlobal) m_pvPath.push_back(static_cast<uint8_t>(findMaxIdx(cur.data(), bins)));
    } else {
        for (int i = 0; i < bins; ++i) {
            const int lo = std::max(0, i - m_iMaxIdxChange);
            const int hi = std::min(bins - 1, i + m_iMaxIdxChange);
            int arg = lo;
            // The column is the move from old bin j to new bin i: from 8 to 10 it is 7.
            float best = prev[lo] + m_adScaledChangeCost[5 + i - lo];
            for (int j = lo + 1; j <= hi; ++j) {
                const float v = prev[j] + m_adScaledChangeCost[5 + i - j];
                if (v > best) {
                    best = v;
                    arg = j;
                }
            }
            cur[i] = best * m_dOptForgettingFactor + obj[i];
            // The first block of a series adds no entry, so with one series entry k - 1 is the
            // move into block k.
            if (m_bGlobal) m_avBackPointers[i].push_back(static_cast<uint8_t>(arg));
        }
        if (!m_bGlobal) m_pvPath.push_back(static_cast<uint8_t>(findMaxIdx(cur.data(), bins)));
    }
    ++m_uiCostParity;
    ++m_uiNumBlocks;
}

// Global mode rebuilds the whole path on each call from the best bin of the latest costs, so
// earlier entries can change as blocks arrive.
std::vector<uint8_t> &Optimizer::getMaxProbPath() {
    if (m_bGlobal && m_uiNumBlocks > 0) {
        const uint32_t n = m_uiNumBlocks;
        m_pvPath.resize(n);
        m_pvPath[n - 1] = static_cast<uint8_t>(findMaxIdx(getCurrCost(), static_cast<int>(m_uiNumBins)));
        for (uint32_t k = n - 1; k >= 1; --k) {
            const std::vector<uint8_t> &back = m_avBackPointers[m_pvPath[k]];
            // A block that started a new series has no back-pointer: the path stays.
            m_pvPath[k - 1] = k - 1 < back.size() ? back[k - 1] : m_pvPath[k];
        }
    }
    return m_pvPath;
}

std::vector<uint8_t> *Optimizer::getBestPath(int &count) {
    if (m_bGlobal) {
        count = static_cast<int>(m_uiNumBins);
        return m_avBackPointers.data();
    }
    count = 1;
    return &m_pvPath;
}

void Optimizer::smearCostFunctions(float) {
    // The older array serves as scratch space. Copying the result back leaves the parity as it
    // was, so the next block builds on the smeared costs.
    std::vector<float> &src = m_apdCost[(m_uiCostParity + 1) & 1];
    std::vector<float> &dst = m_apdCost[m_uiCostParity & 1];
    const int bins = static_cast<int>(m_uiNumBins);
    for (int i = 0; i < bins; ++i) {
        const int lo = std::max(0, i - 25);
        const int hi = std::min(bins - 1, i + 25);
        float sum = 0;
        for (int j = lo; j <= hi; ++j) sum += src[j];
        dst[i] = hi > lo ? sum / static_cast<float>(hi - lo) : sum;
    }
    src = dst;
}

void Optimizer::reset(bool keepCosts) {
    if (m_bGlobal) {
        for (auto &list : m_avBackPointers) list.clear();
    }
    // The parity tells which array is newest, so it is cleared only together with the costs.
    if (!keepCosts) {
        m_uiCostParity = 0;
        std::fill(m_apdCost[0].begin(), m_apdCost[0].end(), 0.0f);
        std::fill(m_apdCost[1].begin(), m_apdCost[1].end(), 0.0f);
    }
    m_uiNumBlocks = 0;
    m_pvPath.clear();
}

}  // namespace heartrate
