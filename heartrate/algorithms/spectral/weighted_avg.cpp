/*
 * Fades four quarter-second segments per call into a running one-channel output. For each segment,
 * WeightedAvg_process derives channel weights from the window's statistics, corrects the output
 * samples the window overlaps and appends one hop of new ones. m_pKernelSum holds the kernel total
 * behind each output sample, so it has to be reset and advanced in step with the output ring;
 * WeightedAvg_init resets only the kernel ring and leaves the output to the caller.
 */
#include "heartrate/algorithms/spectral/weighted_avg.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {

namespace {

constexpr double m_adWaScaleWinSize[kNumActivities] = {2, 2, 2, 2, 1.5, 1, 1, 1.5, 1.25, 1.25, 0.75, 1.75, 0.75};

}  // namespace

float GetKernel(int i, int n) {
    const double x = static_cast<double>(i) / n;
    // For n = 512 the rise covers i = 0 to 127 and starts at 0, the flat part runs through 384,
    // and the fall follows.
    if (i < std::round(n * 0.25f)) return static_cast<float>(0.5 + 0.5 * std::cos(4 * M_PI * (x - 0.25)));
    if (i <= std::round(n * 0.75f)) return 1.0f;
    return static_cast<float>(0.5 + 0.5 * std::cos(4 * M_PI * (x - 0.75)));
}

WeightedAvg::WeightedAvg(int channels)
    : m_iNumChannels(std::clamp(channels, 1, kMaxChannels)), m_pKernelSum(std::make_unique<CirBuffer>(512, 1)) {
    WeightedAvg_init(256.0f);
}

WeightedAvg::~WeightedAvg() = default;

void WeightedAvg::WeightedAvg_init(float rate) {
    for (int c = 0; c < kMaxChannels; ++c) {
        m_adWeight[c] = 1;
        m_adMean[c] = 0;
        m_adStd[c] = 0;
    }
    m_iHop = static_cast<int>(std::round(rate * 0.25));
    m_iNumSegments = 4;
    m_iWinLen = 8;
    m_pKernelSum->reset();
    m_pKernelSum->writeCount = 0;
}

void WeightedAvg::WeightedAvg_process(const CirBuffer *input, CirBuffer *output, Activity activity, float rate) {
    m_iHop = static_cast<int>(std::round(rate * 0.25));
    m_iNumSegments = 4;
    m_iWinLen = static_cast<int>(std::round(m_adWaScaleWinSize[activityRow(activity)] * 4));
    const int h = m_iHop, w = m_iWinLen, n = w * h;
    if (h <= 0) return;
    const int first = (1 - w) * h;  // output offset of the window's first sample
    for (int s = 0; s < m_iNumSegments; ++s) {
        // With h = 64 and w = 8, segment 0 reads input offsets -704 to -193 and segment 3 reads
        // -512 to -1.
        const int shift = h * (s - 4);  // input offset = output offset + shift
        for (int c = 0; c < m_iNumChannels; ++c) {
            double sum = 0, sumSq = 0;
            for (int o = first; o < h; ++o) {
                const double v = input->getSampleAt(c, o + shift);
                sum += v;
                sumSq += v * v;
            }
            const double mean = sum / n;
            // Rounding can push the difference slightly below zero for a flat channel, which would
            // make the square root a NaN.
            const double var = std::max(sumSq / n - mean * mean, 0.0);
            m_adMean[c] = static_cast<float>(mean);
            m_adStd[c] = static_cast<float>(std::sqrt(var));
            // The cap avoids a division by zero on flat channels and joins the curve at 100, where
            // both sides give 1000; a deviation of 200 gives 500.
            m_adWeight[c] = m_adStd[c] > 100 ? 100000.0f / m_adStd[c] : 1000.0f;
        }
        auto weighted = [&](int offset) {
            float x = 0;
            for (int c = 0; c < m_iNumChannels; ++c) x += m_adWeight[c] * (input->getSampleAt(c, offset) - m_adMean[c]);
            return x;
        };
        for (int o = first; o < 0; ++o) {
            const float k = GetKernel(o - first, n);
            const float sOld = m_pKernelSum->getSampleAt(0, o);
            const float sNew = sOld + k;
            m_pKernelSum->updateSampleAt(sNew, 0, o);
            const float x = weighted(o + shift);
            const float yOld = output->getSampleAt(0, o);
            // A running weighted mean: with sOld = 1 and k = 0.5 the new value is (0.5 * x + yOld)
            // / 1.5. Without earlier weight, x replaces the sample.
            output->updateSampleAt(sOld != 0 && sNew != 0 ? (k * x + sOld * yOld) / sNew : x, 0, o);
        }
        for (int j = 0; j < h; ++j) {
            m_pKernelSum->addOneSample(GetKernel(j - first, n));
            output->addOneSample(weighted(j + shift));
        }
    }
}

}  // namespace heartrate
