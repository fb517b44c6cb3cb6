/*
 * Turns the newest optical and accelerometer spectra into the objective function in a fixed chain:
 * remove motion bands, fade bins below the resting heart rate, set the equalizer from the
 * remaining band powers, attenuate below the gait in a copy, then score each bin by its own energy
 * and that of its second harmonic. The first two steps change the newest optical spectrum in
 * place, and the later ones build on that. The activity is read through a pointer at every call,
 * so its owner must outlive this object and may change it between blocks.
 */
#include "heartrate/algorithms/spectral/spect_post_process.h"

#include <algorithm>
#include <cmath>

#include "heartrate/algorithms/spectral/accl_compensation.h"
#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {

namespace {

constexpr float m_dBelowRestingHrOffset = 3;     // bpm
constexpr float m_dBelowRestingHrSigma = 0.0745f;  // Hz
constexpr float m_dTemplateSigma = 0.06f;         // Hz
// Weight of a bin's own energy in the objective, by activity row; the harmonic bonus is added on
// top.
constexpr float m_adFundFreqCoeff[kNumActivities] = {1.5f, 1, 2.1f, 1, 2.1f, 1.5f, 1.5f,
                                                     1.5f, 1.5f, 1.5f, 1.5f, 1, 1.5f};
// [window type][fold point, harmonic gain][activity]
constexpr float m_aaadFoldParam[2][2][kNumActivities] = {
    {{1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.3f, 1.3f, 1.2f, 1.2f, 0.5f},
     {0.8f, 1.5f, 1.5f, 0.5f, 0.8f, 0.8f, 0.3f, 1, 1, 1, 0.8f, 1.6f, 0.6f}},
    {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f},
     {0.8f, 1, 0.5f, 0.9f, 1.1f, 0.4f, 0, 0.5f, 0.8f, 0.8f, 0.4f, 1.1f, 0.6f}}};
// Lower and upper limits of the equalizer depth by activity row. Values up to 1 keep the equalizer
// curve above zero.
constexpr float m_adMinEqualizerStopValue[kNumActivities] = {0.87f, 0.92f, 0.92f, 0.7f,  0.92f, 0.87f, 0.87f,
                                                             0.87f, 0.95f, 0.95f, 0.87f, 0.95f, 0.95f};
constexpr float m_adMaxEqualizerStopValue[kNumActivities] = {0.87f, 0.92f, 0.92f, 0.7f, 0.98f, 1, 1,
                                                             1,     0.95f, 0.95f, 1,    0.95f, 0.95f};
// Per activity row: the amplitude, then the width in bpm, of the Gaussian over resting heart rate
// that the band power ratio is compared with.
constexpr float m_dEqualizerCoeffs[kNumActivities][2] = {{4, 20},   {2, 12.2f}, {1.8f, 13}, {4, 20}, {1.4f, 13.2f},
                                                         {2, 8},    {1.3f, 8.5f}, {7.5f, 9.5f}, {4, 20}, {4, 20},
                                                         {2, 8},    {2, 12.2f}, {4, 20}};
constexpr float m_dEqualizerMinHR = 45;
constexpr float m_dMax_RestHR_Equalizer = 80;
// Low and high band as half-open bin ranges, 0 to 22 and 79 to 189, so the optical spectrum must
// have at least 190 bins.
constexpr uint32_t m_adPowerLowBoundry[2] = {0, 23};
constexpr uint32_t m_adPowerHighBoundry[2] = {79, 190};

// Averages the bins from (included) to to (excluded); to must be the larger, or the division has
// no valid count.
float meanOf(const float *p, uint32_t from, uint32_t to) {
    float sum = 0;
    for (uint32_t k = from; k < to; ++k) sum += p[k];
    return sum / static_cast<float>(to - from);
}

}  // namespace

SpectPostProcess::SpectPostProcess(const Spectrogram *optical, const Spectrogram *accel, int objLength,
                                   const Activity *activity)
    : m_peActivity(activity), m_uiNumBins(optical->numBins), m_uiNumBinsAccl(accel->numBins),
      m_dBinSize(optical->binSize), m_dMinFreq(optical->minFreq), m_dMinFreqAccl(accel->minFreq),
      m_uiObjLength(static_cast<uint32_t>(std::max(objLength, 1))) {
    m_pdEqualizer.assign(m_uiObjLength, 1.0f);
    m_pObjFunc = std::make_unique<Buffer>(m_uiObjLength, 1);
    m_pMotionFreeSpectrum = std::make_unique<Buffer>(m_uiNumBins, 1);
    // Must exist before buildInternalBuffers runs, because setting the equalizer asks it for the
    // gait harmonics.
    m_pAcclCompensation = std::make_unique<AcclCompensation>(m_dBinSize, m_dMinFreq, m_uiNumBins, m_dMinFreqAccl,
                                                             m_uiNumBinsAccl, activity);
    buildInternalBuffers();
}

// Defaulted here and not in the header, where Buffer and AcclCompensation are only
// forward-declared and unique_ptr could not delete them.
SpectPostProcess::~SpectPostProcess() = default;

void SpectPostProcess::buildInternalBuffers() {
    // Sigma in bins: with bins of 0.015 Hz (0.9 bpm) it is 0.06 / 0.015 = 4, and the half width
    // below becomes floor(25.2) = 25.
    const float sigma = m_dTemplateSigma / m_dBinSize;
    const float centre = static_cast<float>(m_uiNumBins / 2);
    m_pdTemplate.resize(m_uiNumBins);
    for (uint32_t j = 0; j < m_uiNumBins; ++j) {
        const float d = static_cast<float>(j) - centre;
        m_pdTemplate[j] = std::exp(-(d * d) / (2 * sigma * sigma));
    }
    m_uiTemplateHalfWidth = static_cast<uint32_t>(std::floor(sigma * 6.3f));
    // A resting rate of 30 is under m_dEqualizerMinHR, so the curve starts at the row's minimum
    // depth whatever the gait state.
    initEqualizerWithActivity(0, 30, 0.4f);
}

void SpectPostProcess::init() {
    buildInternalBuffers();
    m_pAcclCompensation->init();
    m_pObjFunc->reset();
    m_pMotionFreeSpectrum->reset();
}

void SpectPostProcess::initEqualizerWithActivity(int activity, float restingHr, float ratio) {
    const int a = activityRow(activity);
    const float d = restingHr <= m_dMax_RestHR_Equalizer ? restingHr - 30 : 50;
    const float w = m_dEqualizerCoeffs[a][1];
    const float g = std::exp(-(d * d) / (2 * w * w));
    float depth;
    // Without gait harmonics, or with a low or unknown resting rate, the tilt stays at its
    // minimum.
    if (m_pAcclCompensation->gaitHarmonics().empty() || restingHr < m_dEqualizerMinHR) {
        depth = m_adMinEqualizerStopValue[a];
    } else if (restingHr > m_dMax_RestHR_Equalizer) {
        depth = m_adMaxEqualizerStopValue[a];
    } else {
        // Between 45 and 80 bpm the depth grows with the low-to-high power ratio. Row 5 at 46 bpm:
        // g = exp(-256 / 128) = 0.135, amplitude 0.27; a ratio of 0.1 reaches 0.37 of the way from
        // 0.87 to 1, a depth of about 0.92.
        const float amplitude = m_dEqualizerCoeffs[a][0] * g;
        depth = m_adMinEqualizerStopValue[a] +
                (m_adMaxEqualizerStopValue[a] - m_adMinEqualizerStopValue[a]) * std::min(1.0f, ratio / amplitude);
    }
    for (uint32_t k = 0; k < m_uiObjLength; ++k) {
        const float x = static_cast<float>(k) / static_cast<float>(m_uiObjLength);
        // Falls from 1 at k = 0 along a parabola; with depth 0.92 the value halfway is 1 - 0.92 *
        // 0.25 = 0.77.
        m_pdEqualizer[k] = 1 - depth * x * x;
    }
    m_eEqualizerActivity = a;
}

void SpectPostProcess::postProcess(Spectrogram *optical, Spectrogram *accel, float restingHr) {
    const int a = activityRow(*m_peActivity);
    m_uiFftType = optical->getFftIndexAtTime(-1);
    m_pAcclCompensation->setFftType(static_cast<uint8_t>(m_uiFftType));
    Buffer *spectrum = optical->getBufferAtTime(-1);
    m_pAcclCompensation->removeMotionBands(spectrum, accel->getBufferAtTime(-1));
    float *p = spectrum->getBuffer(0);

    // Fade the bins below the resting heart rate (0: unknown, nothing to do).
    const float f = (restingHr - m_dBelowRestingHrOffset) / 60.0f;
    if (f > m_dMinFreq) {
        // For 60 bpm, f is 0.95 Hz; with bins of 0.015 Hz from 0.495 Hz, m is 30. Bin 29 keeps its
        // full value, bin 24 about 0.6 of it, and lower bins fade further. The cap at m_uiNumBins
        // keeps the loop inside the spectrum.
        const float bins = std::floor((f - m_dMinFreq) / m_dBinSize);
        const int m = static_cast<int>(std::min(bins, static_cast<float>(m_uiNumBins)));
        const float s = m_dBelowRestingHrSigma / m_dBinSize;
        for (int k = 0; k < m; ++k) {
            const float d = static_cast<float>(m - 1 - k);
            p[k] *= std::exp(-(d * d) / (2 * s * s));
        }
    }

    const float high = meanOf(p, m_adPowerHighBoundry[0], m_adPowerHighBoundry[1]);
    const float ratio =
        static_cast<double>(high) > 0.00001 ? meanOf(p, m_adPowerLowBoundry[0], m_adPowerLowBoundry[1]) / high : 0.0f;
    initEqualizerWithActivity(a, restingHr, ratio);

    // Works on a copy from here, so the gait attenuation does not reach the spectrum kept in the
    // spectrogram.
    m_pMotionFreeSpectrum->copyFromArray(0, p, m_uiNumBins);
    if (a != 3) m_pAcclCompensation->attenuateBelowGait(m_pMotionFreeSpectrum.get());

    const float *r = m_pMotionFreeSpectrum->getBuffer(0);
    const int half = static_cast<int>(m_uiTemplateHalfWidth);
    const int centre = static_cast<int>(m_uiNumBins / 2);
    const int last = static_cast<int>(m_uiNumBins) - 1;
    // Offset of bin 0 from 0 Hz in bins, 33 for 29.7 bpm. Doubling the frequency of bin i lands on
    // firstBin + 2 * i: bin 30 is 56.7 bpm, and bin 93 is 113.4.
    const int firstBin = static_cast<int>(std::round(m_dMinFreq / m_dBinSize));
    const uint32_t type = m_uiFftType > 1 ? 1 : m_uiFftType;
    const float fold = m_aaadFoldParam[type][0][a];
    const float gain = m_aaadFoldParam[type][1][a];
    // Template-weighted sum around a bin, clipped to the spectrum. A harmonic far above the last
    // bin leaves an empty loop and returns 0.
    auto energyAround = [&](int bin) {
        float sum = 0;
        for (int j = std::max(0, bin - half); j <= std::min(bin + half, last); ++j) sum += r[j] * m_pdTemplate[centre + j - bin];
        return sum;
    };
    float *o = m_pObjFunc->getBuffer(0);
    float total = 0;
    for (int i = 0; i < static_cast<int>(m_uiObjLength); ++i) {
        const float fundamental = energyAround(i);
        const float harmonic = energyAround(firstBin + 2 * i);
        float q = harmonic / fundamental;
        // Beyond the fold point a stronger harmonic counts for less: with fold 1.2, a q of 1.5
        // becomes 0.9, and from 2.4 on nothing is left. The next test also turns the NaN of 0 / 0
        // into 0.
        if (q > fold) q = 2 * fold - q;
        if (!(q > 0)) q = 0;
        o[i] = fundamental * m_adFundFreqCoeff[a] + fundamental * gain * q;
        // The curve is read backwards, so the lowest bins are damped most and the top bin is
        // multiplied by 1.
        o[i] *= m_pdEqualizer[m_uiObjLength - 1 - i];
        total += o[i];
    }
    // An all-zero objective stays zero and is not scaled to 100.
    if (total != 0) {
        const float scale = 100.0f / total;
        for (uint32_t i = 0; i < m_uiObjLength; ++i) o[i] *= scale;
    }
}

}  // namespace heartrate
