/*
 * Turns raw optical frames into smoothed per-channel levels, status bits and saturation answers.
 * checkInput clears the bits of the last frame, has refusal vet the buffers, and only then lets
 * track advance the levels to which the thresholds are applied. The level and saturation queries
 * at the end read that same channel state, so they describe the accepted frames. A green frame
 * advances both colours, an infrared frame only infrared, which leaves the green levels where the
 * last green frame put them.
 */
#include "heartrate/algorithms/monitor/frx_hrm_input_chkr.h"

#include <cmath>
#include <string>

#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {

namespace {

constexpr float kLowSignalThreshold[2] = {1600.0f, 1600000.0f};  // green, infrared
constexpr float kRailedCode = -5107924.85f;
constexpr float kRailedSpread = 10000.0f;
constexpr float kAmbientShare = 0.4f;
constexpr float kNearFullScaleShare = 0.95f;
constexpr float kRailedPercentGreen = 5.0f;
constexpr float kRailedPercentOther = 100.0f;
constexpr float kSaturatedPercent[2] = {5.6847f, 4.3465f};

int colourIndexOf(Color_t colour) { return colour == kColorGreen ? 0 : 1; }
int firstEmitterOf(int colourIndex) { return colourIndex == 0 ? 3 : 1; }

// The buffers of channel c (L0, L1, R0, R1) of a colour.
int darkIndex(int colourIndex, int c) {
    // Slot 0 holds the dark codes and slot 1 the lit ones. Green R1 (c = 3) is emitter 3 + 1 = 4,
    // photodiode 1, so its dark buffer is 4 * 4 + 0 + 1 = 17 and its lit buffer is 19.
    return FerroxInput_t::bufferIndex(firstEmitterOf(colourIndex) + c / 2, 0, c % 2);
}
int litIndex(int colourIndex, int c) {
    return FerroxInput_t::bufferIndex(firstEmitterOf(colourIndex) + c / 2, 1, c % 2);
}

// Per-sample factor a with a^(seconds * sampleRate) = 0.1, so 90 % of a step is followed after
// that time. For 2 s at 256 Hz it is exp(-2.3026 / 512), about 0.9955.
float smoothing(float seconds, float sampleRate) { return std::exp(-std::log(10.0f) / (seconds * sampleRate)); }

// Keys of the per-channel level distributions, made once.
struct LevelKeys {
    LevelKeys() {
        for (int colour = 0; colour < 2; ++colour) {
            for (int c = 0; c < 4; ++c) {
                const std::string suffix = ".Color" + std::to_string(colour) + ".Ch" + std::to_string(c);
                dark[colour][c] = "com.ovrin.OvrinElementsAlgorithms.iDark" + suffix;
                dc[colour][c] = "com.ovrin.OvrinElementsAlgorithms.iDC" + suffix;
            }
        }
    }
    std::string dark[2][4];
    std::string dc[2][4];
};

const LevelKeys &levelKeys() {
    static const LevelKeys keys;
    return keys;
}

}  // namespace

void SampleRateEst::init(float fsNom) {
    m_dTotalDuration = 0;
    m_dLongTermRate = NAN;
    m_fFsNom = fsNom;
    m_fAvgRate = NAN;
    m_fVariance = 0;
    m_iTotalSamples = 0;
    m_iTotalIntervals = 0;
}

ChkInputInfo_t SampleRateEst::updateParams(int n, double tFirst, double tLast) {
    const double span = tLast - tFirst;
    // Equal or reversed times (a stalled clock, refilled dropouts) would
    // leave infinities in the long-term figures for the rest of the session.
    if (n < 2 || !(span > 0) || !std::isfinite(span)) return {};
    // n samples enclose n - 1 intervals: 256 samples over 0.99609375 s give 255 / 0.99609375 = 256
    // Hz.
    m_fAvgRate = static_cast<float>((n - 1) / span);
    m_dTotalDuration += span;
    m_iTotalSamples += n;
    m_iTotalIntervals += n - 1;
    m_dLongTermRate = static_cast<double>(m_iTotalIntervals) / m_dTotalDuration;
    const float d = static_cast<float>(m_dLongTermRate) - m_fAvgRate;
    // Spread of the frame rate around the long-term rate. It is 0 after the first frame, where
    // both agree; a later frame 10 Hz off adds 0.001 * 100 = 0.1.
    m_fVariance = 0.999f * m_fVariance + 0.001f * d * d;
    return {m_fAvgRate, static_cast<float>(m_dLongTermRate), m_fVariance};
}

FrxHRMInputChkr::FrxHRMInputChkr(float sampleRate) { init(sampleRate); }

// Also puts back the default rails, so setRanges has to be called again afterwards if other rails
// apply.
void FrxHRMInputChkr::init(float sampleRate) {
    for (auto &colour : m_aChannels) {
        for (auto &c : colour) c = ChannelState{};
    }
    setRanges(kDefaultLow, kDefaultHigh, kDefaultLow, kDefaultHigh);
    setSampleRate(sampleRate);
    m_RateEst.init(sampleRate);
}

void FrxHRMInputChkr::setSampleRate(float sampleRate) {
    m_fA = smoothing(m_ferroxCheckInputT90, sampleRate);
    m_fB = smoothing(m_saturationCheckWindow, sampleRate);
}

// Each high rail must lie above its low rail, because checkInput divides by the width. The
// defaults give 5658620 + 5376763 = 11035383 codes.
void FrxHRMInputChkr::setRanges(int pd0Low, int pd0High, int pd1Low, int pd1High) {
    m_afLow[0] = static_cast<float>(pd0Low);
    m_afHigh[0] = static_cast<float>(pd0High);
    m_afLow[1] = static_cast<float>(pd1Low);
    m_afHigh[1] = static_cast<float>(pd1High);
    for (int pd = 0; pd < 2; ++pd) m_afWidth[pd] = m_afHigh[pd] - m_afLow[pd];
}

uint32_t FrxHRMInputChkr::refusal(const FerroxInput_t &in, const AccelInput_t &accel) const {
    // Gap repair reads the frame numbers, the presence check's work areas
    // hold one full-rate second, and sample i of every array is read beside
    // optical sample i.
    if (in.frameNumbers == nullptr || in.count > kMaxFrameSamples) return sensorErr_invalidInput;
    const bool green = in.schedID == kFerroxScheduleGreen;
    for (int colour = 0; colour < 2; ++colour) {
        if (colour == 0 && !green) continue;
        for (int c = 0; c < 4; ++c) {
            if (in.channels[darkIndex(colour, c)] == nullptr || in.channels[litIndex(colour, c)] == nullptr) {
                return sensorErr_invalidInput;
            }
        }
    }
    if (accel.x == nullptr || accel.y == nullptr || accel.z == nullptr || accel.times == nullptr) {
        return sensorErr_invalidInput | sensorErr_accelMissing;
    }
    if (accel.count < in.count) return sensorErr_invalidInput;
    // Codes that are no numbers, or whose difference is none, would stay in
    // the smoothed levels and in the estimator's filters for good.
    for (int colour = green ? 0 : 1; colour < 2; ++colour) {
        for (int c = 0; c < 4; ++c) {
            const float *dark = in.channels[darkIndex(colour, c)];
            const float *lit = in.channels[litIndex(colour, c)];
            for (uint32_t i = 0; i < in.count; ++i) {
                // One test on the difference covers both codes: a NaN or infinity in either leaves
                // it non-finite, even infinity minus infinity.
                if (!std::isfinite(dark[i] - lit[i])) return sensorErr_invalidInput;
            }
        }
    }
    return 0;
}

void FrxHRMInputChkr::track(const FerroxInput_t &in, int colour) {
    const float a = m_fA, b = m_fB;
    for (int c = 0; c < 4; ++c) {
        const int pd = c % 2;
        // More light means a lower code, so levels are measured down from the high rail, and a lit
        // code within one count of the low rail is saturated.
        const float high = m_afHigh[pd], saturatedAt = m_afLow[pd] + 1.0f;
        const float *dark = in.channels[darkIndex(colour, c)];
        const float *lit = in.channels[litIndex(colour, c)];
        ChannelState &s = m_aChannels[colour][c];
        uint32_t railed = 0;
        for (uint32_t i = 0; i < in.count; ++i) {
            const float d = dark[i], l = lit[i];
            s.ambient = a * s.ambient + (1.0f - a) * (high - d);
            s.lit = a * s.lit + (1.0f - a) * (high - l);
            s.signal = a * s.signal + (1.0f - a) * (d - l);
            s.saturated = b * s.saturated + (1.0f - b) * (l <= saturatedAt ? 1.0f : 0.0f);
            if (d < kRailedCode && l < kRailedCode && std::fabs(d - l) < kRailedSpread) ++railed;
        }
        s.railed = in.count > 0 ? static_cast<float>(railed) / static_cast<float>(in.count) : 0.0f;
    }
}

uint32_t FrxHRMInputChkr::checkInput(const FerroxInput_t &in, const AccelInput_t &accel, ChkInputInfo_t &info) {
    for (auto &colour : m_aChannels) {
        for (auto &c : colour) c.status = 0;
    }
    // The -1 defaults remain for the caller when the frame is refused or the times yield no usable
    // span.
    info = ChkInputInfo_t{};
    if (const uint32_t refused = refusal(in, accel)) return refused;

    const int own = in.schedID == kFerroxScheduleGreen ? 0 : 1;
    uint32_t flags = 0;
    for (int colour = own; colour < 2; ++colour) {
        track(in, colour);
        for (int c = 0; c < 4; ++c) {
            ChannelState &s = m_aChannels[colour][c];
            AggregationStore::shared().pushToDistribution(levelKeys().dark[colour][c], s.ambient);
            AggregationStore::shared().pushToDistribution(levelKeys().dc[colour][c], s.lit);
            const float width = m_afWidth[c % 2];
            // Levels start at 0 after init, so even a good signal raises this bit at first: a
            // steady green difference of 2000 needs about 1.4 s to reach 1600.
            if (colour == own && s.signal < kLowSignalThreshold[colour]) s.status |= sensorErr_lowSignal;
            if (s.ambient / width > kAmbientShare) s.status |= sensorErr_ambientLight;
            if (s.lit / width > kNearFullScaleShare) s.status |= sensorErr_nearFullScale;
            flags |= s.status;
        }
    }

    for (uint32_t i = 0; i < accel.count; ++i) {
        if (!std::isfinite(accel.x[i]) || !std::isfinite(accel.y[i]) || !std::isfinite(accel.z[i])) {
            flags |= sensorErr_accelNotFinite;
            break;
        }
    }

    if (in.count >= 2 && accel.count >= 1) {
        info = m_RateEst.updateParams(static_cast<int>(in.count), accel.times[0], accel.times[accel.count - 1]);
    }
    return flags;
}

float FrxHRMInputChkr::railedPercent(int colour, int pd) const {
    // Channels pd and 2 + pd are the same photodiode under the left and right emitters, so one
    // side fully railed and the other not at all gives 50.
    return (m_aChannels[colour][pd].railed + m_aChannels[colour][2 + pd].railed) * 0.5f * 100.0f;
}

float FrxHRMInputChkr::getPDSaturationPercent(Color_t colour, int pd) const {
    if (pd != 0 && pd != 1) return 0;
    const int k = colourIndexOf(colour);
    return (m_aChannels[k][pd].saturated + m_aChannels[k][2 + pd].saturated) * 0.5f * 100.0f;
}

bool FrxHRMInputChkr::getPDSaturationStatus(Color_t colour, int pd) const {
    if (pd != 0 && pd != 1) return false;
    const int k = colourIndexOf(colour);
    const float railed = railedPercent(k, pd);
    // A percentage cannot exceed 100, so for infrared the smoothed saturation share alone decides;
    // green also reports at once when over 5 % of the last frame is railed.
    if (railed > (colour == kColorGreen ? kRailedPercentGreen : kRailedPercentOther)) return true;
    return getPDSaturationPercent(colour, pd) > kSaturatedPercent[k];
}

float FrxHRMInputChkr::getCompositeDC(Color_t colour) const {
    const int k = colourIndexOf(colour);
    float sum = 0;
    for (const ChannelState &s : m_aChannels[k]) sum += s.ambient - s.lit;
    // The high rail cancels out, which leaves lit minus dark: steady codes of 5000 dark and 3000
    // lit give -2000, the opposite sign of signal.
    return sum / 4.0f;
}

uint32_t FrxHRMInputChkr::getErrorState(bool infrared, bool right, bool pd1) const {
    // Bits are cleared at the start of each checkInput, so after a refused frame, or for green
    // after an infrared one, this is 0.
    return m_aChannels[infrared ? 1 : 0][(right ? 2 : 0) + (pd1 ? 1 : 0)].status;
}

}  // namespace heartrate
