/*
 * Turns frames of optical and accelerometer samples into heart rate estimates and answers three
 * kinds of query about them. processInput is the way in: it patches and checks a frame, picks
 * usable channels, fills lost samples, and packs the result into analysis buffers until a block is
 * complete, when estimate() runs ZeZe on it. The getHeartRate calls do no signal analysis of their
 * own; they read the latest list of estimates, the status ring and the error count that
 * processInput left behind. init has to succeed first, since before that frames and queries are
 * answered with sensorErr_notInitialized. Return values are bit flags, so one frame can carry
 * several conditions at once.
 */
#include "heartrate/algorithms/monitor/zeze_al.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/telemetry.h"
#include "platform/vdsp/vdsp.h"

namespace heartrate {

namespace {

// These two limits hold for a photodiode until setGainParams receives a profile whose codes are
// not both zero.
constexpr int32_t kDefaultAdcLow = -5376763;
constexpr int32_t kDefaultAdcHigh = 5658620;
constexpr float kStartupConfidenceThreshold = 0.36f;
// Until this much time has passed since the start time, mapConfidenceToBins uses row 0 whatever
// the activity is.
constexpr float kActivityThresholdsAfter = 18.0f;  // seconds since start before the activity's thresholds apply
constexpr uint32_t kMaxReportedHr = 210;

// Confidence bins per activity.
constexpr float m_afStartupThreshold[kNumActivities] = {0.36f, 0.36f, 0.45f, 0.36f, 0.36f, 0.5f, 0.36f,
                                                        0.36f, 0.3f,  0.3f,  0.2f,  0.36f, 0.36f};
// The four tables are tested from the highest bin down, so in each row the limits must fall in the
// order 1.0, 0.8, startup, 0.4. Row 5, for example, has 0.79, 0.58, 0.5 and 0.28.
constexpr float m_afLevel10From[kNumActivities] = {0.79f, 0.79f, 0.79f, 0.79f, 0.79f, 0.79f, 0.79f,
                                                   0.79f, 0.79f, 0.79f, 0.79f, 0.79f, 0.79f};
constexpr float m_afLevel08From[kNumActivities] = {0.58f, 0.58f, 0.58f, 0.58f, 0.58f, 0.58f, 0.58f,
                                                   0.58f, 0.58f, 0.58f, 0.58f, 0.58f, 0.58f};
// Row 10 has the lower limit 0.15 because its startup threshold is 0.2; with 0.28 here its 0.4 bin
// could never be reached.
constexpr float m_afLevel04From[kNumActivities] = {0.28f, 0.28f, 0.28f, 0.28f, 0.28f, 0.28f, 0.28f,
                                                   0.28f, 0.28f, 0.28f, 0.15f, 0.28f, 0.28f};

// Channels L0, L1, R0, R1 and their buffers for the frame's colour: emitter, photodiode.
enum Channel { kL0 = 0, kL1 = 1, kR0 = 2, kR1 = 3 };
struct ChannelSource {
    int leftEmitterOffset;  // 0 for left, 1 for right
    int photodiode;
};
// Indexed by Channel. The offset is added to firstEmitter(): for green, R1 is emitter 3 + 1 = 4 on
// photodiode 1, and for the other colour it is emitter 1 + 1 = 2 on the same photodiode.
constexpr ChannelSource kChannels[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

int firstEmitter(Color_t colour) { return colour == kColorGreen ? 3 : 1; }

// Rates are used as divisors and converted to integers, so NaN, infinity, zero and negative values
// are turned away here.
bool usableRate(float rate) { return std::isfinite(rate) && rate > 0; }

// A rate as the integer-rate parts take it.
int intRate(float rate) { return rate > 0 ? static_cast<int>(std::min(rate, 1.0e6f)) : 0; }

// Rounds halves up, so 72.5 becomes 73. NaN and anything at or below -0.5 give 0. 4294967040 is
// the largest float below 2^32; from there on the result is pinned to the maximum, because
// converting a float outside the range of uint32_t is undefined.
uint32_t roundedRate(float hr) {
    const float v = hr + 0.5f;
    if (!(v > 0)) return 0;
    return v >= 4294967040.0f ? 0xFFFFFFFF : static_cast<uint32_t>(v);
}

}  // namespace

// The name is used only when no config is passed, as the dump path of the default one. ZeZe has to
// exist before setMinHR is called, which forwards a resting rate to it, and the mix vector is
// filled before the mixer is built from it. The object takes no frames until init succeeds.
ZeZe_AL::ZeZe_AL(const char *name, AELogger *logger, int minHR, int maxHR, int nomHR, float sampleRate,
                 FerroxAlgs::AlgConfig *config)
    : FerroxHRM(logger), m_iMinHR(minHR), m_iMaxHR(maxHR), m_iNomHR(nomHR) {
    m_aiAdcRange[0][0] = m_aiAdcRange[1][0] = kDefaultAdcLow;
    m_aiAdcRange[0][1] = m_aiAdcRange[1][1] = kDefaultAdcHigh;
    FerroxAlgs::AlgConfig defaults;
    defaults.dumpPath = name;
    m_pZeZe = std::make_unique<ZeZe>(config ? config : &defaults, logger);
    m_pInputChkr = std::make_unique<FrxHRMInputChkr>(sampleRate);
    m_pInterpolator = std::make_unique<FrxHRMInterpolator>(sampleRate);
    m_pSampleRateMgr = std::make_unique<FrxHRMSampleRateMgr>(intRate(sampleRate), kFerroxScheduleGreen, logger);
    for (auto &v : m_avFrame) v.reserve(2048);
    for (auto &v : m_avAnalysis) v.reserve(2048);
    for (auto &v : m_avAnalysisAccel) v.reserve(2048);
    // Slots not yet written carry an error status, so windowQuery cannot take them for error-free
    // estimates.
    for (auto &e : m_aStatusRing) e = {0.0f, sensorErr_invalidInput};
    std::copy_n(m_pDfltMixVector, 4, m_afMixVector);
    std::copy_n(m_pDfltMixVector, 4, m_afSavedMixVector);
    m_pMixer = std::make_unique<FrxMixer>(4, 1, m_afMixVector);
    setMinHR(minHR);
    setMaxHR(maxHR);
    setNomHR(nomHR);
    setFsNomFrx(sampleRate);
    m_bInitialised = false;
    m_pPPC.reset(PPC_create(logger));
}

ZeZe_AL::~ZeZe_AL() = default;

// Starts a new session. An unusable rate is refused before anything changes, so the running
// session survives a failed call. The minimum, maximum and nominal heart rates set earlier are
// kept, while the clock, buffers, results and status ring start over.
uint32_t ZeZe_AL::init(FerroxSchedule_t schedule, float sampleRate, unsigned startTime) {
    if (!usableRate(sampleRate)) return sensorErr_invalidInput;
    m_eSchedule = schedule;
    m_fOpticalRate = m_fAccelRate = sampleRate;
    m_pInputChkr->init(sampleRate);
    m_pSampleRateMgr->init(intRate(sampleRate), schedule);
    m_pInterpolator->init(sampleRate);
    m_pPreUVLOMgr->init(intRate(sampleRate));

    m_iMixBankRow = 0;
    m_iAuxMode = 1;
    m_eActivity = kActivityNone;
    m_dPeriodicWindow = 30.0;
    // With this off, processInput still lets the rate manager evaluate green frames but does not
    // return sensorErr_sampleRateChange.
    m_bRateSwitchingAllowed = false;
    m_bUseActivity = true;
    m_bActivityFlag2 = false;

    // Counts the samples still missing from the current block after upsampling, not input samples.
    m_iNeeded = kAnalysisBlock;
    m_fMonitorTime = static_cast<float>(startTime);
    m_uiStartTime = startTime;
    m_bAccelOn = true;
    m_bFirstEstimatePending = true;
    m_bAGCRecalRequested = false;
    m_iUpsFactor = m_pInterpolator->getUpsFactor();
    PPC_init(m_pPPC.get(), intRate(sampleRate));

    for (auto &v : m_avAnalysis) v.clear();
    for (auto &v : m_avAnalysisAccel) v.clear();
    for (auto &v : m_avFrame) v.clear();
    for (int c = 0; c < 4; ++c) {
        m_apChannel[c] = nullptr;
        m_abChannelEnabled[c] = true;
    }
    m_iChannelsInUse = 4;
    // The first frame has no predecessor, so repairGaps derives one from its first frame number
    // instead of comparing with the 0 stored below.
    m_bFirstFramePending = true;
    m_usLastFrame = 0;
    std::fill(std::begin(m_afLastValues), std::end(m_afLastValues), 0.0f);

    m_pMixer->setNumInputChans(4);
    m_pMixer->setNumOutputChans(1);
    m_pMixer->setGainMatrix(m_afMixVector);
    std::copy_n(m_pDfltMixVector, 4, m_afMixVector);
    std::copy_n(m_pDfltMixVector, 4, m_afSavedMixVector);

    m_fPD1SaturationPercent = 0;
    m_iSaturationState = 0;
    m_pZeZe->init(kAnalysisRate);
    m_eIdentifiedActivity = kActivityNone;
    m_fStartupThreshold = kStartupConfidenceThreshold;
    m_bNewEstimate = false;
    m_fFramesInError = 0;
    m_pLatestResults = nullptr;

    // These are the records a query returns until an estimate exists: a placeholder rate of 30
    // that is marked by its invalidInput status.
    for (FerroxHeartRate_t *r : {&m_PeriodicResult, &m_SpotCheckResult, &m_StreamingResult}) {
        *r = FerroxHeartRate_t{};
        r->heartRate = 30;
        r->status = sensorErr_invalidInput;
    }
    m_uiLastStatus = sensorErr_invalidInput;
    m_fConfidenceBin = 0;
    for (auto &e : m_aStatusRing) e = {0.0f, sensorErr_invalidInput};
    m_iStatusIdx = 0;
    m_pZeZe->setConfThreshStartup(kStartupConfidenceThreshold);
    m_iLowConfidenceRun = 0;
    m_bInitialised = true;
    return 0;
}

uint32_t ZeZe_AL::setMinHR(int hr) {
    m_iMinHR = hr;
    // The resting rate is 10 below the minimum but at least 30: a minimum of 50 gives 40, one of
    // 35 gives 30. The subtraction is done in 64 bits so that an extreme negative argument cannot
    // overflow.
    m_pZeZe->setCurrRestingHr(static_cast<float>(std::max<int64_t>(int64_t{hr} - 10, 30)));
    if (m_pLogger) m_pLogger->logMessage("ZeZe_AL::setMinHR", "Setting min HR to %3d bpm.", hr);
    return 0;
}

uint32_t ZeZe_AL::setNomHR(int hr) {
    m_iNomHR = hr;
    return 0;
}

uint32_t ZeZe_AL::setMaxHR(int hr) {
    m_iMaxHR = hr;
    return 0;
}

uint32_t ZeZe_AL::setCurrHR(int hr) {
    m_iCurrHR = hr;
    return 0;
}

// Changes the optical rate in mid-session. Unlike init it keeps the clock, the partly filled
// analysis block and the results. The presence check does start over, so it is undecided again for
// its first seconds. Telling the rate manager also ends a pending switch request.
uint32_t ZeZe_AL::setFsNomFrx(float fs) {
    if (!m_bInitialised) return sensorErr_notInitialized;
    if (!usableRate(fs)) return sensorErr_invalidInput;
    m_fOpticalRate = fs;
    m_pPreUVLOMgr->setSampleRate(intRate(fs));
    m_pInputChkr->setSampleRate(fs);
    m_pSampleRateMgr->setSampleRate(fs);
    m_pInterpolator->setUpsFactor(fs);
    // Read back only after setUpsFactor, since processInput uses this copy to work out how many
    // input samples fill a block.
    m_iUpsFactor = m_pInterpolator->getUpsFactor();
    PPC_init(m_pPPC.get(), intRate(fs));
    return 0;
}

uint32_t ZeZe_AL::setFsNomAcc(float fs) {
    if (!m_bInitialised) return sensorErr_notInitialized;
    m_fAccelRate = fs;
    return 0;
}

uint32_t ZeZe_AL::setAccelOnOff(bool on) {
    m_bAccelOn = on;
    return 0;
}

uint16_t ZeZe_AL::getSampleRateRequested() {
    return m_bInitialised ? m_pSampleRateMgr->getNewSampleRate() : 256;
}

uint32_t ZeZe_AL::setActivityParams(Activity activity, bool useActivity, bool flag2) {
    FerroxHRM::setActivityParams(activity, useActivity, flag2);
    // When the activity is not to be used, the confidence tables and ZeZe both go by
    // kActivityNone, whatever activity was passed.
    m_eIdentifiedActivity = useActivity ? static_cast<Activity>(activityRow(activity)) : kActivityNone;
    return 0;
}

uint32_t ZeZe_AL::setGainParams(ADCProfile pd0, ADCProfile pd1) {
    if (!m_bInitialised) return sensorErr_notInitialized;
    m_PD0Profile = pd0;
    m_PD1Profile = pd1;
    // Bit 0 stands for PD0 and bit 1 for PD1, the same layout getBestInput compares against to
    // detect a change; both saturated gives 3.
    m_iSaturationState = (pd0.saturation & 1) | ((pd1.saturation & 1) << 1);
    // The gain of PD1 alone selects the mix: gain 2 takes row 0, gain 0 takes row 3 and every
    // other gain takes row 6.
    m_iMixBankRow = pd1.pgaGain == 2 ? 0 : pd1.pgaGain == 0 ? 3 : 6;
    std::copy_n(m_mixMatrixBank[m_iMixBankRow], 4, m_afMixVector);
    std::copy_n(m_mixMatrixBank[m_iMixBankRow], 4, m_afSavedMixVector);
    const ADCProfile *profiles[2] = {&pd0, &pd1};
    for (int pd = 0; pd < 2; ++pd) {
        if (profiles[pd]->lowestCode == 0 && profiles[pd]->highestCode == 0) {
            if (m_pLogger) {
                m_pLogger->logMessage("ZeZe_AL:setGainParams: ", "HID summary does not contain a valid ADC Range for PD%d.",
                                      pd);
            }
            // Two zero codes mean that no range was supplied. The earlier range of this photodiode
            // stays in force and is passed on again by setRanges below.
            continue;
        }
        m_aiAdcRange[pd][0] = profiles[pd]->lowestCode;
        m_aiAdcRange[pd][1] = profiles[pd]->highestCode;
    }
    m_pInputChkr->setRanges(m_aiAdcRange[0][0], m_aiAdcRange[0][1], m_aiAdcRange[1][0], m_aiAdcRange[1][1]);
    if (m_pLogger) {
        m_pLogger->logMessage("ZeZe_AL:setGainParams: ", "PD0 PGA Gain = %d   PD1 PGA Gain = %d", pd0.pgaGain,
                              pd1.pgaGain);
    }
    return 0;
}

void ZeZe_AL::migrateMixVector() { std::copy_n(m_afSavedMixVector, 4, m_afMixVector); }

// Reduces a raw confidence to one of five steps and, as a side effect, stores the startup
// threshold of the row it used. Callers compare the raw value with that threshold afterwards, so
// this call must come first. A confidence of 0.25 gives 0.2 in row 0 but 0.6 in row 10. NaN fails
// every comparison and ends at 0.2.
float ZeZe_AL::mapConfidenceToBins(float c) {
    const int a = m_fMonitorTime - static_cast<float>(m_uiStartTime) < kActivityThresholdsAfter
                      ? 0
                      : activityRow(m_eIdentifiedActivity);
    m_fStartupThreshold = m_afStartupThreshold[a];
    if (c >= m_afLevel10From[a]) return 1.0f;
    if (c >= m_afLevel08From[a]) return 0.8f;
    if (c >= m_afStartupThreshold[a]) return 0.6f;
    if (c >= m_afLevel04From[a]) return 0.4f;
    return 0.2f;
}

// Holds the last valid sample, time included, over samples marked invalid. The last values live in
// members, so a dropout at the start of a frame continues from the frame before. The caller's
// arrays are overwritten, which is why processInput does this before anything else reads them. If
// an array is missing, nothing is changed.
void ZeZe_AL::fillAccelDropouts(const AccelInput_t &accel) {
    if (accel.valid == nullptr || accel.x == nullptr || accel.y == nullptr || accel.z == nullptr ||
        accel.times == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < accel.count; ++i) {
        if (!accel.valid[i]) {
            accel.x[i] = m_afLastAccel[0];
            accel.y[i] = m_afLastAccel[1];
            accel.z[i] = m_afLastAccel[2];
            accel.times[i] = m_dLastAccelTime;
        } else {
            m_afLastAccel[0] = accel.x[i];
            m_afLastAccel[1] = accel.y[i];
            m_afLastAccel[2] = accel.z[i];
            m_dLastAccelTime = accel.times[i];
        }
    }
}

int ZeZe_AL::decideAGCRecal(Color_t colour) {
    // Stored before the test below, so the percentage is up to date even when no recalibration is
    // called for.
    m_fPD1SaturationPercent = m_pInputChkr->getPDSaturationPercent(colour, 1);
    // Only gain setting 2 on PD1 leads to a request; saturation at other gains is left to the
    // channel selection in getBestInput.
    if (m_PD1Profile.pgaGain != 2 || !m_pInputChkr->getPDSaturationStatus(colour, 1)) return 0;
    if (m_pLogger) {
        m_pLogger->logMessage("ZeZe_AL:decideAGCRecal: ", "Saturation level = %f percent", m_fPD1SaturationPercent);
    }
    return 1;
}

// Combines each lit buffer with its dark one and points the four channels at the results. The
// output overwrites the lit buffer of the frame, so the presence check, m_pPreUVLOMgr and the
// input checker must have seen the frame before, and a second call on the same frame would
// subtract twice.
uint32_t ZeZe_AL::getBestInput(const FerroxInput_t &in) {
    const Color_t colour = frameColor();
    const int first = firstEmitter(colour);
    for (int c = 0; c < 4; ++c) {
        const int emitter = first + kChannels[c].leftEmitterOffset;
        const float *dark = in.channels[FerroxInput_t::bufferIndex(emitter, 0, kChannels[c].photodiode)];
        float *lit = in.channels[FerroxInput_t::bufferIndex(emitter, 1, kChannels[c].photodiode)];
        platform::vdsp::subtract(dark, lit, lit, in.count);
        m_apChannel[c] = lit;
    }
    m_pSampleRateMgr->updateMetrics(m_apChannel[kL0], m_apChannel[kR0], static_cast<int>(in.count));
    m_iChannelsInUse = 4;
    for (bool &enabled : m_abChannelEnabled) enabled = true;
    const bool s0 = m_pInputChkr->getPDSaturationStatus(colour, 0);
    const bool s1 = m_pInputChkr->getPDSaturationStatus(colour, 1);
    if (s0 && s1) {
        // The channel pointers are already set at this point, so repairGaps can still run on the
        // frame and keep its frame numbers and last values current.
        m_iChannelsInUse = 0;
        return sensorErr_pdSaturated;
    }
    // The photodiode that still sees the pulse stands in for the saturated one.
    if (s0) {
        // Left stays left and right stays right: only the photodiode is exchanged. All four
        // pointers remain usable, though just two of them carry independent data.
        m_abChannelEnabled[kL0] = m_abChannelEnabled[kR0] = false;
        m_iChannelsInUse = 2;
        m_apChannel[kL0] = m_apChannel[kL1];
        m_apChannel[kR0] = m_apChannel[kR1];
    } else if (s1) {
        m_abChannelEnabled[kL1] = m_abChannelEnabled[kR1] = false;
        m_iChannelsInUse = 2;
        m_apChannel[kL1] = m_apChannel[kL0];
        m_apChannel[kR1] = m_apChannel[kR0];
    }
    const int state = (s0 ? 1 : 0) | (s1 ? 2 : 0);
    if (state != m_iSaturationState) {
        m_iSaturationState = state;
        if (m_pLogger) {
            m_pLogger->logMessage("ZeZe_AL:process:getBestInput: ", "Saturation status change: L0=%d L1=%d R0=%d R1=%d",
                                  m_abChannelEnabled[kL0], m_abChannelEnabled[kL1], m_abChannelEnabled[kR0],
                                  m_abChannelEnabled[kR1]);
        }
    }
    return 0;
}

// Copies the frame into m_avFrame and puts repeats of the last sample where frame numbers are
// missing. Returns the number of repeats, so each vector ends up with in.count plus that many
// entries. It needs the channel pointers from getBestInput.
uint32_t ZeZe_AL::repairGaps(const FerroxInput_t &in, const AccelInput_t &accel) {
    for (auto &v : m_avFrame) v.clear();
    if (in.count == 0) return 0;
    if (m_bFirstFramePending) {
        // Pretends the preceding number was received, which makes the first gap 1. For a first
        // number of 0 the cast wraps to 65535, and the wrap below still yields 1.
        m_usLastFrame = static_cast<uint16_t>(in.frameNumbers[0] - 1);
        m_bFirstFramePending = false;
    }
    uint32_t repeats = 0;
    for (uint32_t i = 0; i < in.count; ++i) {
        int gap = static_cast<int>(in.frameNumbers[i]) - static_cast<int>(m_usLastFrame);
        // Frame numbers have 16 bits. After 65535, the number 2 gives -65533, which becomes 3, so
        // two samples (0 and 1) were lost.
        if (gap < 1) gap += 65536;
        if (gap >= 2) {
            // A gap of n means n - 1 missing samples. The cap bounds the buffers after a long
            // loss; the clock in processInput then advances by the capped number only.
            const int r = std::min(gap - 1, kMaxRepeats);
            for (int k = 0; k < r; ++k) {
                for (int v = 0; v < 8; ++v) m_avFrame[v].push_back(m_afLastValues[v]);
            }
            repeats += static_cast<uint32_t>(r);
        }
        // The order is fixed: pack() reads entries 0 to 3 as channels and 4 to 6 as acceleration.
        // Entry 7 is the sample time.
        const float values[8] = {m_apChannel[0][i], m_apChannel[1][i], m_apChannel[2][i],
                                 m_apChannel[3][i], accel.x[i],        accel.y[i],
                                 accel.z[i],        static_cast<float>(accel.times[i])};
        for (int v = 0; v < 8; ++v) {
            m_avFrame[v].push_back(values[v]);
            m_afLastValues[v] = values[v];
        }
        m_usLastFrame = in.frameNumbers[i];
    }
    return repeats;
}

void ZeZe_AL::pack(int offset, int chunk) {
    const float *channels[4];
    for (int c = 0; c < 4; ++c) channels[c] = m_avFrame[c].data() + offset;
    const float *accel[3] = {m_avFrame[4].data(), m_avFrame[5].data(), m_avFrame[6].data()};
    m_pInterpolator->packVectorsWithUpsamples(channels, accel, m_avAnalysis, m_avAnalysisAccel, offset, chunk,
                                              m_iNeeded, m_fAccelNormFactor);
}

void ZeZe_AL::pushStatus(float time, uint32_t status) {
    // Advances before writing, so m_iStatusIdx names the newest entry and statusAt(0) returns it.
    m_iStatusIdx = (m_iStatusIdx + 1) % kStatusRingSize;
    m_aStatusRing[m_iStatusIdx] = {time, status};
}

ZeZe_AL::StatusEntry ZeZe_AL::statusAt(int back) const {
    // The remainder of a negative number is negative in C++, hence the second step: from slot 0,
    // one entry back gives -1, which becomes the last slot.
    const int slot = ((m_iStatusIdx - back) % kStatusRingSize + kStatusRingSize) % kStatusRingSize;
    return m_aStatusRing[slot];
}

// Runs ZeZe on a full block and prepares the next one. The buffers may be cleared only after
// computeAvgHr has read them.
void ZeZe_AL::estimate(uint32_t flags) {
    if (m_pLogger && m_pLogger->loggingEnabled()) {
        static const char *const tags[4] = {"ZeZe_AL:process:ZeZeInput_ch0: ", "ZeZe_AL:process:ZeZeInput_ch1: ",
                                            "ZeZe_AL:process:ZeZeInput_ch2: ", "ZeZe_AL:process:ZeZeInput_ch3: "};
        for (int c = 0; c < 4; ++c) m_pLogger->logVecData(tags[c], m_avAnalysis[c]);
    }
    m_pZeZe->computeAvgHr(m_avAnalysis, m_avAnalysisAccel, m_fMonitorTime, !m_bFirstEstimatePending);
    m_bNewEstimate = true;
    m_fFramesInError = 0;
    // Exactly one status is pushed per estimate. windowQuery pairs estimates and statuses by
    // counting back from the newest of each, so an extra or missing push would shift the pairing.
    pushStatus(m_fMonitorTime, flags & ~kSensorErrSignalBits);
    m_bFirstEstimatePending = false;
    for (auto &v : m_avAnalysis) v.clear();
    for (auto &v : m_avAnalysisAccel) v.clear();
    m_iNeeded = kAnalysisBlock;
    m_pLatestResults = m_pZeZe->readAllComputedHr();
    if (!m_pLatestResults->empty()) m_fConfidenceBin = mapConfidenceToBins(m_pLatestResults->back().confidence);
    if (m_iChannelsInUse >= 1 && m_iChannelsInUse <= 4) {
        char key[64];
        std::snprintf(key, sizeof key, "com.ovrin.OvrinElementsAlgorithms.%dChanCount", m_iChannelsInUse);
        AggregationStore::shared().addToScalar(key, 1);
    }
}

// Bits 0 to 6 are counted in telemetry, but only bits 0 to 4 have a message text; higher bits are
// ignored.
void ZeZe_AL::logWarnings(uint32_t flags) {
    for (unsigned bit = 0; bit < 7; ++bit) {
        if ((flags & (1u << bit)) == 0) continue;
        if (m_pLogger && bit < 5) m_pLogger->logMessage("ZeZe_AL:process", "WARNING: %s\n", m_pErrorStrings[bit]);
        char key[64];
        std::snprintf(key, sizeof key, "com.ovrin.PulseSensorPlugin.SensorErr.%u", bit);
        AggregationStore::shared().addToScalar(key, 1);
    }
}

// Handles one frame; the order of the steps matters. Dropouts are filled before anything reads the
// acceleration, and the checks run before getBestInput alters the buffers. A bad schedule, invalid
// input or a recalibration request returns early, leaving the clock and the analysis block as they
// were.
uint32_t ZeZe_AL::processInput(const FerroxInput_t &in, const AccelInput_t &accel) {
    if (!m_bInitialised) return sensorErr_notInitialized;
    if (m_pLogger) m_pLogger->logMessage("ZeZe_AL::processInput", "Identified Activity: %d", m_eIdentifiedActivity);
    fillAccelDropouts(accel);
    PPC_filterDataStreams(m_pPPC.get(), in, accel);
    m_bPD0Saturated = m_bPD1Saturated = m_bFrameInError = false;
    m_pZeZe->setCurrActivity(m_eIdentifiedActivity);
    if (in.schedID != kFerroxScheduleGreen && in.schedID != kFerroxScheduleInfrared) return sensorErr_badSchedule;
    m_iFrameSchedule = in.schedID;
    const Color_t colour = frameColor();
    m_pSampleRateMgr->setSchedule(static_cast<FerroxSchedule_t>(in.schedID));
    m_pPreUVLOMgr->process(in);
    uint32_t flags = m_pInputChkr->checkInput(in, accel, m_ChkInfo);
    if (flags & sensorErr_invalidInput) return flags;

    // Acceleration that is not finite spoils the whole frame. Saturation is looked at only if the
    // signal is not too low.
    if (flags & sensorErr_accelNotFinite) {
        m_bFrameInError = true;
    } else if (!(flags & sensorErr_lowSignal) && (flags & (sensorErr_ambientLight | sensorErr_nearFullScale))) {
        m_bPD0Saturated = m_pInputChkr->getPDSaturationStatus(colour, 0);
        m_bPD1Saturated = m_pInputChkr->getPDSaturationStatus(colour, 1);
    }
    if (m_bPD0Saturated && m_bPD1Saturated) {
        m_bFrameInError = true;
        flags |= sensorErr_pdSaturated;
    } else {
        // One usable photodiode is enough, so the light warnings are dropped and the frame counts
        // as good.
        flags &= ~(sensorErr_ambientLight | sensorErr_nearFullScale);
    }

    // Asked for once; init clears the flag. The frame is not analysed and its frame numbers are
    // not recorded, so once a frame has been taken, the next one sees the loss as a gap. The
    // presence check restarts because its history belongs to the old gain.
    if (!m_bAGCRecalRequested && decideAGCRecal(colour) == 1) {
        if (m_pLogger) m_pLogger->logMessage("ZeZe_AL:process: ", "Requesting AGC recalibration...");
        m_bAGCRecalRequested = true;
        PPC_init(m_pPPC.get(), intRate(m_fOpticalRate));
        return sensorErr_AGCResetRequested;
    }

    const uint32_t best = getBestInput(in);
    if (best != 0) {
        m_bFrameInError = true;
        flags |= best;
    }
    const uint32_t repeats = repairGaps(in, accel);

    int remaining = static_cast<int>(in.count + repeats);
    int offset = 0;
    while (remaining > 0) {
        int chunk = remaining;
        // Takes just enough input to finish the block, rounded up. With a factor of 4 and 10
        // samples missing, (10 + 3) / 4 = 3 inputs are taken, and m_iNeeded falls to 10 - 12 = -2,
        // which triggers the estimate. The chunk cannot exceed what remains, because this branch
        // requires 4 * remaining >= 10.
        if (m_iUpsFactor * remaining >= m_iNeeded) chunk = (m_iNeeded + m_iUpsFactor - 1) / m_iUpsFactor;
        // Time advances for faulty samples too, so later estimates keep their place on the clock.
        m_fMonitorTime += static_cast<float>(chunk) / m_fOpticalRate;
        if (m_bFrameInError) {
            // Counts passes through this loop since the last estimate; windowQuery gives up once
            // the count exceeds its window.
            m_fFramesInError += 1.0f;
        } else {
            pack(offset, chunk);
            m_iNeeded -= m_iUpsFactor * chunk;
            if (m_iNeeded <= 0) estimate(flags);
            offset += chunk;
        }
        remaining -= chunk;
        // Set inside the loop, so an empty frame leaves the previous status standing.
        m_uiLastStatus = flags & ~kSensorErrSignalBits;
    }
    logWarnings(flags);

    bool change = false;
    if (in.schedID == kFerroxScheduleGreen) {
        // The evaluation comes first in the condition so that the manager runs on every green
        // frame, even while switching is not allowed.
        change = m_pSampleRateMgr->evaluateSwitchDecision(m_fConfidenceBin) == 1 && m_bRateSwitchingAllowed;
    } else if (m_fOpticalRate == 64.0f && m_bRateSwitchingAllowed) {
        // Infrared sampling runs at the full rate: the manager's request
        // becomes 256 Hz, which is what the plug-in reads back.
        m_pSampleRateMgr->evaluateSwitchDecision(m_fConfidenceBin);
        change = true;
    }
    if (change) {
        if (m_pLogger) {
            m_pLogger->logMessage("SAMPLE_RATE", "Change from current rate = %d sps", intRate(m_fOpticalRate));
        }
        // Replaces the frame's own flags, which have already been logged and kept in
        // m_uiLastStatus.
        return sensorErr_sampleRateChange;
    }
    return flags & ~kSensorErrSignalBits;
}

void ZeZe_AL::logEvent(const FerroxHeartRate_t &record, const char *tag) {
    if (m_pLogger) {
        m_pLogger->logMessage(tag, "ZeZe_AL Event HR, %3d, Time, %5.1f, Confidence, %5.4f, Error, 0",
                              static_cast<int>(record.heartRate), record.time, record.confidence);
    }
}

// Reports the newest estimate. The work is done once per estimate; further calls return the same
// record with the current status. windowQuery clears the same flag, so an estimate it has picked
// up first is not processed here.
FerroxHeartRate_t ZeZe_AL::getHeartRate_StreamingMode() {
    if (!m_bInitialised) {
        FerroxHeartRate_t none;
        none.status = sensorErr_notInitialized;
        return none;
    }
    if (m_bNewEstimate) {
        m_pLatestResults = m_pZeZe->readAllComputedHr();
        if (!m_pLatestResults->empty()) {
            const ComputedHr &last = m_pLatestResults->back();
            // The perfusion index at this rate is an input to PPC_evalDecision, so it must be
            // computed before the decision is read.
            PPC_computeEPI(m_pPPC.get(), last.heartRate);
            const uint32_t hr = roundedRate(last.heartRate);
            const int32_t decision = PPC_evalDecision(m_pPPC.get());
            float c = last.confidence;
            // The rate is still reported, but zero confidence makes it invalid, puts it in the 0.2
            // bin and counts it as low confidence. After rounding, 210.4 passes and 210.5 does
            // not.
            if (hr > kMaxReportedHr) c = 0;
            m_StreamingResult.heartRate = hr;
            m_StreamingResult.time = last.time;
            m_StreamingResult.confidence = mapConfidenceToBins(c);
            // Compares the raw confidence, not the bin, and strictly: in row 0 exactly 0.36 falls
            // in the 0.6 bin yet is not valid.
            m_StreamingResult.valid = c > m_fStartupThreshold;
            // These bits last until processInput next overwrites the status.
            if (decision == kPPCUndecided) m_uiLastStatus |= sensorErr_presenceUndecided;
            if (decision == kPPCNotPhysiological) m_uiLastStatus |= sensorErr_notPhysiological;
            if (c <= m_fStartupThreshold) {
                ++m_iLowConfidenceRun;
            } else if (m_iLowConfidenceRun > 0) {
                // The length of a run is recorded when a confident estimate ends it, so a run
                // still in progress is not yet in the statistics.
                AggregationStore::shared().pushToDistribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration",
                                                              m_iLowConfidenceRun);
                m_iLowConfidenceRun = 0;
            }
        }
        m_bNewEstimate = false;
    }
    m_StreamingResult.status = m_uiLastStatus;
    if (m_StreamingResult.confidence == 0.0f && m_bFirstEstimatePending) m_StreamingResult.status |= sensorErr_invalidInput;
    logEvent(m_StreamingResult, "AE Pt Event");
    return m_StreamingResult;
}

// Picks the most confident error-free estimate of the recent window and stores it in the caller's
// record. With no estimates yet, the record is returned as it was.
FerroxHeartRate_t ZeZe_AL::windowQuery(float window, FerroxHeartRate_t &record, const char *tag) {
    if (!m_bInitialised) {
        FerroxHeartRate_t none;
        none.status = sensorErr_notInitialized;
        return none;
    }
    if (m_fFramesInError <= window) {
        if (m_bNewEstimate) {
            m_pLatestResults = m_pZeZe->readAllComputedHr();
            m_bNewEstimate = false;
        }
        if (m_pLatestResults == nullptr || m_pLatestResults->empty()) {
            logEvent(record, tag);
            return record;
        }
        const std::vector<ComputedHr> &list = *m_pLatestResults;
        const int n = static_cast<int>(list.size());
        // Skips old entries: 100 estimates and a window of 30 start at index 70. With fewer
        // estimates than the window it starts at 0, and the upper limit keeps at least the newest
        // one.
        const double from = std::clamp(static_cast<double>(n) - static_cast<double>(window), 0.0, double(n - 1));
        const int start = static_cast<int>(from);
        int bestIndex = start;
        ComputedHr best{0, 0, 0};
        for (int i = start; i < n; ++i) {
            const bool clean = statusAt(n - 1 - i).status == 0;
            // The >= lets the later of two equally confident estimates win. The time test also
            // drops entries that are within the index range but too old. If none qualifies, the
            // rate and time stay 0, the result is not valid, and the status comes from the entry
            // at start.
            if (list[i].confidence >= best.confidence && clean && list[n - 1].time - list[i].time <= window) {
                best = list[i];
                bestIndex = i;
            }
        }
        record.heartRate = roundedRate(best.heartRate);
        record.time = best.time;
        record.confidence = mapConfidenceToBins(best.confidence);
        record.valid = best.confidence > m_fStartupThreshold;
        record.status = statusAt(n - 1 - bestIndex).status;
    } else {
        // Too many faulty passes since the last estimate: the old result is overwritten instead of
        // being repeated as if it were current.
        record.heartRate = FerroxHeartRate_t::kNoHeartRate;
        record.time = -1.0f;
        record.confidence = 0;
        record.valid = false;
        record.status = sensorErr_invalidInput;
    }
    logEvent(record, tag);
    return record;
}

FerroxHeartRate_t ZeZe_AL::getHeartRate_PeriodicMode() {
    return windowQuery(static_cast<float>(m_dPeriodicWindow), m_PeriodicResult, "AE Pt Event (PERIODIC)");
}

FerroxHeartRate_t ZeZe_AL::getHeartRate_SpotCheckMode() {
    return windowQuery(kSpotCheckWindow, m_SpotCheckResult, "AE Pt Event (SPOT)");
}

}  // namespace heartrate
