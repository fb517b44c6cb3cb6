/*
 * Turns blocks of optical and accelerometer samples into heart-rate records with a confidence.
 * Each call of computeAvgHr filters the block, stores it in rings, optionally merges the optical
 * channels, computes one spectrum per sensor, builds an objective function from both and lets the
 * optimizer extend a path of heart-rate bins. The path and the list of records grow side by side:
 * a record with rate 0 takes its rate from the path when it is read. During the first seconds a
 * simpler estimator can supply the rate instead, if the accelerometer shows little movement. init
 * and resetBuffers start a new session.
 */
#include "heartrate/algorithms/spectral/zeze.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "heartrate/algorithms/spectral/accl_analizer.h"
#include "heartrate/algorithms/spectral/accl_compensation.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/cls_mitigator.h"
#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/dsp_fltr_sos.h"
#include "heartrate/algorithms/spectral/fft_transform.h"
#include "heartrate/algorithms/spectral/frx_lofi.h"
#include "heartrate/algorithms/spectral/optimizer.h"
#include "heartrate/algorithms/spectral/signal_quality.h"
#include "heartrate/algorithms/spectral/spect_post_process.h"
#include "heartrate/algorithms/spectral/telemetry.h"
#include "heartrate/algorithms/spectral/weighted_avg.h"
#include "platform/log/log.h"

namespace heartrate {

// The row number found here also selects the row of m_aapdBandPassCoeffs, so both tables must keep
// the same order and length.
const AvgHrAlg::SupportedFs AvgHrAlg::m_aauiSupportedFsTable[m_uiMaxNumSupportedFs] = {
    {976, 99}, {488, 99}, {244, 99}, {122, 99}, {256, 256}, {128, 128}, {64, 64}, {32, 32}, {16, 16}};

namespace {

// Band-pass coefficient sets: low-pass sections 1 and 2, then high-pass
// sections 1 and 2 (b0, b1, b2, a1, a2 each).
#define SET_976                                                                                               \
    {{1.622889e-05f, 1.6228722e-05f, 0, -0.9497806f, 0, 1, 2.0000105f, 1.0000105f, -1.9472277f, 0.949813f},  \
     {0.99678636f, -0.9967787f, 0, -0.9967863f, 0, 1, -2.0000076f, 1.0000076f, -1.996776f, 0.99678636f}}
#define SET_256                                                                                               \
    {{0.000784844f, 0.0007848357f, 0, -0.8206788f, 0, 1, 2.0000105f, 1.0000105f, -1.7872345f, 0.82224846f},  \
     {0.98780304f, -0.9877927f, 0, -0.98780286f, 0, 1, -2.0000105f, 1.0000105f, -1.9876536f, 0.9878033f}}
#define SET_128                                                                                               \
    {{0.0053004096f, 0.005300354f, 0, -0.6681786f, 0, 1, 2.0000105f, 1.0000105f, -1.55099f, 0.6787795f},     \
     {0.97575444f, -0.9757442f, 0, -0.97575265f, 0, 1, -2.0000105f, 1.0000105f, -1.9751612f, 0.9757562f}}
#define SET_64                                                                                                \
    {{0.031689342f, 0.03168901f, 0, -0.41421357f, 0, 1, 2.0000105f, 1.0000105f, -1.0448155f, 0.47759226f},   \
     {0.95209324f, -0.95208323f, 0, -0.9520791f, 0, 1, -2.0000105f, 1.0000105f, -1.9497559f, 0.9521073f}}
#define SET_32                                                                                                \
    {{0.16666667f, 0.16666491f, 0, 0, 0, 1, 2.0000105f, 1.0000105f, 0, 0.33333334f},                         \
     {0.9064546f, -0.90644515f, 0, -0.90634716f, 0, 1, -2.0000105f, 1.0000105f, -1.8973815f, 0.9065621f}}
#define SET_16                                                                                                \
    {{0.93909174f, 0.9390846f, 0, 0.9390626f, 0, 1, 2.0000076f, 1.0000076f, 1.9352945f, 0.9391209f},         \
     {0.82146364f, -0.82146037f, 0, -0.8206788f, 0, 1, -2.000004f, 1.000004f, -1.7872345f, 0.82224846f}}

// The 16 Hz row is kept in the tables but never matched: its spectra would
// have to reach 8.745 Hz, above that rate's Nyquist frequency, and its FFTs
// have fewer bins than the grid needs. A 16 Hz rate runs like any rate
// outside the table.
constexpr int kMatchableRows = 8;
constexpr int kDefaultRow = 4;  // 256/256 Hz

// Limits on the variance of an accelerometer axis, one for each low-fidelity run. The log prints
// square roots, so the second limit appears there as about 0.186.
constexpr float m_pcFrxLoFiAccThresh[3] = {0.000240871f, 0.0345262f, 0.123761f};
// Lowest (first row) and highest (second row) gait harmonic, counted from 1, whose mitigator may
// be chosen for an activity. Where the lower bound exceeds the upper one, as with 3 and 2 in
// column 5, none is chosen and mitigateCadenceLock returns confidence 0.
constexpr uint8_t m_auiClsHarmNumBoundActv[2][kNumActivities] = {{2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 3, 2, 2},
                                                                 {2, 2, 2, 2, 2, 2, 6, 2, 2, 2, 2, 6, 2}};
constexpr float m_dWalkConfLowLevel = 0.36f;
constexpr float m_dWalkConfHighLevel = 0.9f;
constexpr float m_dWalkConfLowHR = 130;
constexpr float m_dWalkConfHighHR = 174;
// Between 130 and 174 bpm the walking threshold is a straight line: at 150 bpm it is 0.013 * 150 -
// 1.32 = 0.63.
constexpr float m_dWalkConfSlope = 0.013f;
constexpr float m_dWalkConfIntercept = -1.32f;
constexpr float m_dWalkConfMult = 1.0f / 3.0f;
constexpr float m_dHiitConfLowLevel = 0.36f;
constexpr float m_dHiitConfHighLevel = 0.94f;
constexpr float m_dHiitConfLowHR = 191;
constexpr float m_dHiitConfMult = 0.125f;

constexpr uint32_t kLoFiStride = 1280;  // samples per low-fidelity run step (5 s at 256 Hz)
constexpr uint32_t kLoFiSkip = 50;      // first accelerometer samples left out of the stillness test

const platform::log::Handle &logHandle() {
    static const platform::log::Handle handle("com.ovrin.PulseSensorPlugin", "spectral");
    return handle;
}

// Samples of the weighted channel as the integer estimator takes them; values
// outside the integer range are held at its ends, a non-number gives 0.
int toSample(float v) {
    // A NaN fails both range comparisons below and would reach the cast, so it has to be caught
    // first.
    if (std::isnan(v)) return 0;
    // 2147483520 is the largest float below 2^31. Converting a float outside the int range is
    // undefined in C++, which is why the limits are tested before the cast.
    if (v >= 2147483520.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

void putLE(FILE *f, uint32_t v) {
    // Shifting the bytes out one by one gives the same file on hosts of either byte order.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
    std::fwrite(bytes, 1, 4, f);
}

void putLE(FILE *f, float v) {
    uint32_t u;
    // Copies the bit pattern, so that a float is written unchanged and not converted to an
    // integer.
    std::memcpy(&u, &v, 4);
    putLE(f, u);
}

}  // namespace

const float AvgHrAlg::m_aapdBandPassCoeffs[m_uiMaxNumSupportedFs][2][10] = {
    SET_976, SET_256, SET_128, SET_64, SET_256, SET_128, SET_64, SET_32, SET_16};

// Returns the first row for which both rates lie within their relative tolerances, or -1. One
// matching rate is not enough: 256 Hz optical data with a 99 Hz accelerometer does not fit row 4,
// which expects 256 for both.
int AvgHrAlg::matchSupportedFs(float ppgFs, float acclFs) {
    for (int i = 0; i < kMatchableRows; ++i) {
        const float ppg = static_cast<float>(m_aauiSupportedFsTable[i].ppgFs);
        const float accl = static_cast<float>(m_aauiSupportedFsTable[i].acclFs);
        if (std::fabs(ppgFs - ppg) < ppg * m_dFerrFsAcceptableError &&
            std::fabs(acclFs - accl) < accl * m_dAcclFsAcceptableError) {
            return i;
        }
    }
    return -1;
}

// Separates the rates given by the caller from the rates the analysis calculates with. An index of
// -1 stays in m_iFsIndex, while both used rates become 256 and the filters take row 4. m_dPpgFs
// and m_dAcclFs are left untouched here. m_pdBandPass then points at 20 consecutive values, ten
// for the low-pass followed by ten for the high-pass.
void ZeZe::chooseRates(int index) {
    m_iFsIndex = index;
    if (index < 0) {
        m_dPpgFsUsed = m_dAcclFsUsed = 256.0f;
        index = kDefaultRow;
    } else {
        m_dPpgFsUsed = std::round(m_dPpgFs);
        m_dAcclFsUsed = std::round(m_dAcclFs);
    }
    m_pdBandPass = &m_aapdBandPassCoeffs[index][0][0];
}

// The order of construction matters: the rates fix the window lengths, the lengths fix the rings,
// and the transforms and the post-processor take pointers to the spectrograms, which therefore
// have to exist first. A null config selects the default settings.
ZeZe::ZeZe(const FerroxAlgs::AlgConfig *config, AELogger *logger) : m_pLogger(logger) {
    const FerroxAlgs::AlgConfig defaults;
    const FerroxAlgs::AlgConfig &cfg = config ? *config : defaults;
    // The estimator works on one to four optical channels and on exactly
    // three accelerometer axes.
    m_uiNumPpgChannels = static_cast<uint32_t>(std::clamp(cfg.numPpgChannels, 1, WeightedAvg::kMaxChannels));
    m_uiNumAcclChannels = 3;
    m_bWeightedAvg = cfg.weightedAvg;
    m_uiNumSpectChannels = m_bWeightedAvg ? 1 : m_uiNumPpgChannels;
    if (m_bWeightedAvg) m_pWeightedAvg = std::make_unique<WeightedAvg>(static_cast<int>(m_uiNumPpgChannels));
    m_bTwoFftLengths = cfg.twoFftLengths;
    m_uiNumFftLengths = m_bTwoFftLengths ? 2 : 1;
    m_bGlobalOptimization = cfg.globalOptimization;
    m_bClsMitigation = cfg.clsMitigation;
    m_dPpgFs = cfg.ppgFs;
    m_dAcclFs = cfg.acclFs;
    m_pcLogStageName = cfg.logStageName;
    setSpectFileName(cfg.dumpPath);

    chooseRates(matchSupportedFs(m_dPpgFs, m_dAcclFs));
    // At 976 Hz every ring sample stands for four input samples, so the spectra are computed at
    // 244 Hz. The filters still run at the full input rate, before the decimation.
    m_uiDecimation = m_dPpgFsUsed > 500 ? 4 : 1;
    for (uint32_t i = 0; i < m_uiNumFftLengths; ++i) {
        const float seconds = 8.0f * static_cast<float>(i + 1);
        // The length is first made even in decimated samples and then scaled back, so dividing by
        // m_uiDecimation is exact later on. At 976 Hz the 8 s window has 7808 / 4 = 1952 decimated
        // samples.
        uint32_t q = static_cast<uint32_t>(seconds * m_dPpgFsUsed) / m_uiDecimation;
        q += q & 1;
        m_auiPpgWinLen[i] = m_uiDecimation * q;
        const uint32_t accl = static_cast<uint32_t>(seconds * m_dAcclFsUsed);
        m_auiAcclWinLen[i] = accl + (accl & 1);
    }
    const int stateLength = static_cast<int>(std::floor(2 * m_dPpgFsUsed));
    for (uint32_t c = 0; c < m_uiNumPpgChannels; ++c) {
        m_apLowPass.push_back(std::make_unique<DspFltrSOS>(4, m_pdBandPass, stateLength));
        m_apHighPass.push_back(std::make_unique<DspFltrSOS>(4, m_pdBandPass + 10, stateLength));
    }
    m_pPpgSpectrogram = std::make_unique<Spectrogram>(1, m_uiSpectBinNum, m_uiNumSpectChannels);
    m_pPpgSpectrogram->setGridInfo(m_dSpectMinFreq, m_dSpectBinSize);
    m_pAcclSpectrogram = std::make_unique<Spectrogram>(1, m_uiSpectBinNumAccl, m_uiNumAcclChannels);
    m_pAcclSpectrogram->setGridInfo(m_dSpectMinFreqAccl, m_dSpectBinSize);

    const uint32_t longestPpg = m_auiPpgWinLen[m_uiNumFftLengths - 1] / m_uiDecimation;
    const uint32_t longestAccl = m_auiAcclWinLen[m_uiNumFftLengths - 1];
    // The rings also hold the first 15 s that the low-fidelity path reads.
    m_pPpgCirBuffer = std::make_unique<CirBuffer>(std::max(longestPpg, kLoFiSpan), m_uiNumPpgChannels);
    m_pAcclCirBuffer = std::make_unique<CirBuffer>(std::max(longestAccl, kLoFiSpan), m_uiNumAcclChannels);
    m_pAvgCirBuffer = std::make_unique<CirBuffer>(std::max(longestPpg, kLoFiSpan), m_uiNumSpectChannels);
    buildTransforms();

    for (auto &m : m_apClsMitigator) m = std::make_unique<ClsMitigator>();
    // The post-processor and the optimizer receive the address of m_eActivity, so this object must
    // stay at its place in memory for as long as they are in use.
    m_pSpectPostProcess = std::make_unique<SpectPostProcess>(m_pPpgSpectrogram.get(), m_pAcclSpectrogram.get(),
                                                             static_cast<int>(kNumHrBins), &m_eActivity);
    m_pOptimizer = std::make_unique<Optimizer>(m_bGlobalOptimization, kNumHrBins, &m_eActivity);
    m_pComputedHr = std::make_unique<std::vector<ComputedHr>>();
    m_pComputedHr->reserve(256);
    m_pSignalQuality = std::make_unique<SignalQuality>(static_cast<int>(kNumHrBins), 1);
    m_pCurrCost = std::make_unique<Buffer>(kNumHrBins, 1);
    m_pAcclAnalizer = std::make_unique<AcclAnalizer>(m_dAcclFs);
    m_pGaitInfo = std::make_unique<Buffer>(kNumGaitInfo, 1);
    m_pLoFi = std::make_unique<FrxLoFi>();
    for (auto &scratch : m_apLoFiScratch) scratch.assign(kLoFiSpan, 0.0f);
    m_vScratch.reserve(static_cast<size_t>(std::max(stateLength, 0)));
    float major = 0, minor = 0;
    if (std::sscanf(getVersion(), "v%f.%f", &major, &minor) == 2) m_dVersion = major + minor / 100.0f;
}

ZeZe::~ZeZe() {
    if (m_pSpectFile) {
        // Every other record in the dump begins with its number of values; a count of zero marks
        // the end.
        putLE(m_pSpectFile, uint32_t{0});
        std::fclose(m_pSpectFile);
    }
    if (m_pLogger) m_pLogger->closeLogFile();
}

// Depends on the window lengths, the used rates and the decimation, and must be run again when one
// of them changes, as init does.
void ZeZe::buildTransforms() {
    for (uint32_t i = 0; i < m_uiNumFftLengths; ++i) {
        m_apPpgFft[i] = std::make_unique<FFTransform>(m_auiPpgWinLen[i] / m_uiDecimation,
                                                      m_dPpgFsUsed / m_uiDecimation, m_pPpgSpectrogram.get());
        m_apAcclFft[i] = std::make_unique<FFTransform>(m_auiAcclWinLen[i], m_dAcclFsUsed, m_pAcclSpectrogram.get());
    }
}

void ZeZe::setSpectFileName(const char *path) {
    // The first file that opens is kept until destruction and later paths are ignored. After a
    // failed open the pointer stays null, so dumping is off but another call may try again.
    if (path == nullptr || m_pSpectFile != nullptr) return;
    m_pSpectFile = std::fopen(path, "wb");
    if (m_pSpectFile == nullptr) logHandle().error("cannot open the spectral dump file %s", path);
}

void ZeZe::setHRSpectLogName(const char *name) {
    if (name) m_pcLogStageName = name;
}

// Starts a session in which both sensors deliver samples at the same rate. The object can be used
// again with another rate, but the rings keep the capacity they got in the constructor.
void ZeZe::init(float sampleRate) {
    m_dPpgFs = m_dAcclFs = sampleRate;
    m_eActivity = kActivityNone;
    // The old values are saved before chooseRates overwrites them, since they decide below whether
    // the transforms have to be rebuilt.
    const float previousPpgUsed = m_dPpgFsUsed;
    const uint32_t previousDecimation = m_uiDecimation;
    chooseRates(matchSupportedFs(sampleRate, sampleRate));
    m_uiDecimation = 1;
    // chooseRates has just moved m_pdBandPass, so the filters are loaded again even when the
    // transforms can stay.
    for (auto &f : m_apLowPass) f->setCoefficients(m_pdBandPass);
    for (auto &f : m_apHighPass) f->setCoefficients(m_pdBandPass + 10);
    if (m_bWeightedAvg) {
        m_pAvgCirBuffer->reset();
        m_pWeightedAvg->WeightedAvg_init(m_dPpgFs);
    }
    if (m_dPpgFsUsed != previousPpgUsed || previousDecimation != 1) {
        for (uint32_t i = 0; i < m_uiNumFftLengths; ++i) {
            m_auiPpgWinLen[i] = static_cast<uint32_t>(8.0f * (i + 1) * m_dPpgFsUsed);
            m_auiAcclWinLen[i] = static_cast<uint32_t>(8.0f * (i + 1) * m_dAcclFsUsed);
        }
        buildTransforms();
    }
    m_uiSampleCount = 0;
    m_dLastBlockTime = 0;
    m_pComputedHr = std::make_unique<std::vector<ComputedHr>>();
    m_pComputedHr->reserve(256);
    m_pPpgSpectrogram->init();
    m_pAcclSpectrogram->init();
    m_pSpectPostProcess->init();
    m_pAcclAnalizer->initLogger(m_pLogger);
    for (auto &m : m_apClsMitigator) m->init();
    ClsMitigator::initStaticVar();
    m_pLoFi->init(64);
    // Allows the three low-fidelity runs again. resetBuffers does not touch this counter, so a
    // reset alone does not repeat runs already made.
    m_ucLoFiCount = 1;
    m_bLoFiSuppress = false;
    resetBuffers(false);
}

// Drops the samples, filter states, path and records of the session, but not the weighted ring,
// the spectrograms or the settings. keepCosts is handed to the optimizer.
void ZeZe::resetBuffers(bool keepCosts) {
    for (auto &f : m_apLowPass) f->init();
    for (auto &f : m_apHighPass) f->init();
    m_pPpgCirBuffer->reset();
    m_pAcclCirBuffer->reset();
    // Read after the ring's reset, so that FrxLoFiCalcThresh can find the first samples of the
    // session by their absolute position.
    m_uiAcclSessionStart = m_pAcclCirBuffer->writeCount;
    m_pOptimizer->reset(keepCosts);
    m_pComputedHr->clear();
    m_pSignalQuality->reset();
    m_pGaitInfo->reset();
    m_uiSampleCount = 0;
}

void ZeZe::setCurrRestingHr(float bpm) {
    m_dRestingHr = bpm;
    if (m_pLogger) m_pLogger->logMessage("ZeZe_AL::setCurrRestingHR", "Set Current Resting HR to %3.1f bpm", bpm);
}

// Stores the table row and not the raw value, so that later comparisons and table lookups work on
// the same range. The post-processor and the optimizer see the change through their pointer.
void ZeZe::setCurrActivity(Activity activity) { m_eActivity = static_cast<Activity>(activityRow(activity)); }

// Filters each channel in place, high-pass first. In a continuous stream the filters carry their
// state over from the previous block; otherwise the state is first settled on the block itself, to
// dampen the start-up transient.
void ZeZe::bandPass(std::vector<float> *ppg, float blockTime, bool continuous) {
    // Needs the time of the previous block, which computeAvgHr overwrites only at its end. A step
    // from 100 s to 110 s smears the costs by 10 s; a step of exactly 7 s does not.
    if (continuous && blockTime - m_dLastBlockTime > 7.0f) m_pOptimizer->smearCostFunctions(blockTime - m_dLastBlockTime);
    for (uint32_t c = 0; c < m_uiNumPpgChannels; ++c) {
        std::vector<float> &v = ppg[c];
        const int n = static_cast<int>(v.size());
        DspFltrSOS &hp = *m_apHighPass[c];
        DspFltrSOS &lp = *m_apLowPass[c];
        if (!continuous) {
            // Settle the filter states on this block alone: runs over forward
            // and reversed copies whose output is dropped.
            for (int run = 0; run < 4; ++run) {
                m_vScratch.assign(v.begin(), v.end());
                // Runs 1 and 3 go backwards. The last one ends at the block's first sample, so the
                // real pass starts from a state that fits the signal there.
                if (run & 1) std::reverse(m_vScratch.begin(), m_vScratch.end());
                hp.process(m_vScratch.data(), m_vScratch.data(), n);
            }
        }
        hp.process(v.data(), v.data(), n);
        if (!continuous) {
            // The low-pass settles on data that is already high-passed, because that is its input
            // in the real pass. Moving this above the high-pass would leave it with the wrong
            // state.
            for (int run = 0; run < 2; ++run) {
                m_vScratch.assign(v.begin(), v.end());
                if (run & 1) std::reverse(m_vScratch.begin(), m_vScratch.end());
                lp.process(m_vScratch.data(), m_vScratch.data(), n);
            }
        }
        lp.process(v.data(), v.data(), n);
        if (m_pLogger && m_pLogger->loggingEnabled()) {
            char tag[40];
            std::snprintf(tag, sizeof tag, "Ferrox T.D. after BPF. CH%u", c);
            m_pLogger->logVecData(tag, v);
        }
    }
}

// Tells whether the accelerometer was still from the session's start up to the current run. It
// takes the variance of each axis around its own mean, so gravity in a fixed position does not
// count as movement, and compares the largest one with the limit for this run.
bool ZeZe::FrxLoFiCalcThresh() {
    const uint32_t c = m_ucLoFiCount;
    // Gives 1230, 2510 and 3790 samples for runs 1, 2 and 3.
    const uint32_t m = kLoFiStride * c - kLoFiSkip;
    float largest = 0;
    for (uint32_t ch = 0; ch < 3; ++ch) {
        // The session's first samples, from where the last reset left the ring.
        const float *data = m_pAcclCirBuffer->getBuffer(ch);
        // Works as a modulo only while the ring's capacity is a power of two.
        const uint32_t mask = m_pAcclCirBuffer->capacity() - 1;
        float *scratch = m_apLoFiScratch[ch].data();
        float sum = 0;
        for (uint32_t i = 0; i < m; ++i) {
            scratch[i] = data[(m_uiAcclSessionStart + kLoFiSkip + i) & mask];
            sum += scratch[i];
        }
        const float mean = sum / static_cast<float>(m);
        float sq = 0;
        for (uint32_t i = 0; i < m; ++i) {
            scratch[i] -= mean;
            sq += scratch[i] * scratch[i];
        }
        largest = std::max(largest, sq / static_cast<float>(m));
    }
    const float threshold = m_pcFrxLoFiAccThresh[c - 1];
    const bool still = largest < threshold;
    if (m_pLogger) {
        m_pLogger->logMessage("ZeZe::FrxLoFi", "Accel RMS: %1.7f, Threshold: %1.7f, Flag: %d, LoFi Count: %d",
                              std::sqrt(largest), std::sqrt(threshold), still ? 1 : 0, static_cast<int>(c));
    }
    return still;
}

// n counts the samples since the last reset, including the current block. With blocks of 256
// samples the runs happen at n = 1280, 2560 and 3840, and each one reads everything from the
// session's start again. A run needs n to land exactly on a multiple of 1280.
void ZeZe::runLoFi(uint32_t n) {
    const uint32_t c = m_ucLoFiCount;
    if (c > 3 || n % kLoFiStride != 0 || n < kLoFiStride * c || m_eActivity == 11) return;
    // The weighted channel; without weighted averaging, the first optical channel.
    const CirBuffer &ring = m_bWeightedAvg ? *m_pAvgCirBuffer : *m_pPpgCirBuffer;
    const int64_t first = -static_cast<int64_t>(kLoFiStride * c);
    m_pLoFi->process(toSample(ring.getSampleAt(0, first)), 1);
    // Taking every fourth sample turns 256 Hz into the 64 Hz given to m_pLoFi->init, so run 1
    // passes 320 values. The first sample is passed twice, before with flag 1 and here with 0.
    for (int64_t offset = first; offset < 0; offset += 4) m_pLoFi->process(toSample(ring.getSampleAt(0, offset)), 0);
    if (m_pLogger) {
        m_pLogger->logMessage("ZeZe::FrxLoFi", "LoFi output: HR: %d, Conf: %d", static_cast<int>(m_pLoFi->m_uiHr),
                              static_cast<int>(m_pLoFi->m_uiConf));
        m_pLogger->stageValData(0x15, static_cast<float>(m_pLoFi->m_uiHr));
        m_pLogger->stageValData(0x16, static_cast<float>(m_pLoFi->m_uiConf));
    }
    // Must come before the increment, because the test takes its length and its limit from the
    // current m_ucLoFiCount.
    m_bLoFiSuppress = FrxLoFiCalcThresh();
    ++m_ucLoFiCount;
}

// Checks the newest path bin against the gait harmonics and replaces it with the rate of the
// best-scoring mitigator. The return value is the new confidence and hrEstimate receives the new
// rate. With an empty path both stay as they were.
float ZeZe::mitigateCadenceLock(float conf, float &hrEstimate) {
    std::vector<uint8_t> &path = m_pOptimizer->getMaxProbPath();
    if (path.empty()) return conf;
    const uint8_t idx = path.back();
    float gait[6] = {0, 0, 0, 0, 0, 0};
    const auto &harmonics = m_pSpectPostProcess->acclCompensation()->gaitHarmonics();
    for (size_t k = 0; k < 6 && k < harmonics.size(); ++k) gait[k] = static_cast<float>(harmonics[k].first);
    // Bin 50 stands for 0.9 * 50 + 29.7 = 74.7 bpm. The median filter is static and shared, so it
    // is fed once per block, before the mitigators run.
    ClsMitigator::medianFilterHr(static_cast<float>(0.9 * idx + 29.7));
    const int a = activityRow(m_eActivity);
    const int lower = m_auiClsHarmNumBoundActv[0][a], upper = m_auiClsHarmNumBoundActv[1][a];
    const ClsMitigator *chosen = nullptr;
    for (int k = 0; k < 6; ++k) {
        // All six mitigators process the block, including those outside the bounds; the bounds
        // restrict only the choice. On equal scores the lower harmonic wins.
        m_apClsMitigator[k]->process(idx, conf, gait[k], m_eActivity);
        const int harmonic = k + 1;
        if (harmonic < lower || harmonic > upper) continue;
        if (chosen == nullptr || m_apClsMitigator[k]->score() > chosen->score()) chosen = m_apClsMitigator[k].get();
    }
    const float hr = chosen ? chosen->hrOut() : 0.0f;
    conf = chosen ? chosen->confOut() : 0.0f;
    const float minFreq = m_pPpgSpectrogram->minFreq, binSize = m_pPpgSpectrogram->binSize;
    // The path holds heart-rate bins; a mitigated rate beyond them is held at the edge.
    const float bin = std::round((hr - 60.0f * minFreq) / (60.0f * binSize));
    const uint32_t newIdx = bin > 0 ? static_cast<uint32_t>(std::min(bin, float(kNumHrBins - 1))) : 0;
    // This is how the mitigated rate reaches the callers: the read methods compute the rate from
    // the path, while hrEstimate goes only to the log.
    path.back() = static_cast<uint8_t>(newIdx);
    hrEstimate = static_cast<float>(newIdx * 0.9 + 29.7);
    if (a == kActivityHighIntensityInterval) {
        // Rates above 191 bpm with a middling confidence are marked down: 0.8 becomes 0.1. Values
        // from 0.94 upwards are kept.
        if (hrEstimate > m_dHiitConfLowHR && conf >= m_dHiitConfLowLevel && conf < m_dHiitConfHighLevel) {
            conf *= m_dHiitConfMult;
        }
    } else if (a == kActivityWalking) {
        float threshold;
        if (hrEstimate < m_dWalkConfLowHR) {
            threshold = m_dWalkConfLowLevel;
        } else if (hrEstimate >= m_dWalkConfHighHR) {
            threshold = m_dWalkConfHighLevel;
        } else {
            threshold = m_dWalkConfSlope * hrEstimate + m_dWalkConfIntercept;
        }
        // At 150 bpm a confidence of 0.5 lies below the threshold of 0.63 and drops to about 0.17.
        // Under 130 bpm the threshold equals the low level, so nothing is reduced there.
        if (conf >= m_dWalkConfLowLevel && conf < threshold) conf *= m_dWalkConfMult;
    }
    return conf;
}

void ZeZe::dumpBuffer(const float *values, uint32_t count) {
    if (m_pSpectFile == nullptr) return;
    // A record is the count followed by that many floats. It carries no type, so a reader has to
    // rely on the order of the dump calls in computeAvgHr.
    putLE(m_pSpectFile, count);
    for (uint32_t i = 0; i < count; ++i) putLE(m_pSpectFile, values[i]);
}

void ZeZe::writeObjFuncToFile(const float *values, uint32_t count) { dumpBuffer(values, count); }

void ZeZe::dumpGait() {
    if (m_pSpectFile == nullptr) return;
    const auto &harmonics = m_pSpectPostProcess->acclCompensation()->gaitHarmonics();
    putLE(m_pSpectFile, kNumGaitInfo);
    for (uint32_t i = 0; i < kNumGaitInfo; ++i) {
        // Unlike the other records this one holds integer bin numbers. A missing harmonic is -1,
        // stored as four bytes of 0xFF.
        const int32_t bin = i < harmonics.size() ? harmonics[i].first : -1;
        putLE(m_pSpectFile, static_cast<uint32_t>(bin));
    }
}

// Processes one block. ppg must point to m_uiNumPpgChannels vectors and accel to three; the
// optical vectors are overwritten with the filtered signal. A block whose channels differ in
// length within one sensor, or whose first optical channel is empty, is dropped before any state
// changes.
void ZeZe::computeAvgHr(std::vector<float> *ppg, std::vector<float> *accel, float blockTime, bool continuous) {
    if (ppg == nullptr || accel == nullptr || ppg[0].empty()) return;
    for (uint32_t c = 1; c < m_uiNumPpgChannels; ++c) {
        if (ppg[c].size() != ppg[0].size()) return;
    }
    for (uint32_t c = 1; c < m_uiNumAcclChannels; ++c) {
        if (accel[c].size() != accel[0].size()) return;
    }
    m_ucFftType = 0;
    m_bLoFiSuppress = false;
    if (m_pLogger) {
        m_pLogger->initLogStage(m_pcLogStageName);
        m_pLogger->stageValData(0x13, m_dVersion);
        m_pLogger->logMessage("ZeZe computeAvgHR", "Block Start Time: %4.2f, Resting HR %3.2f", blockTime,
                              m_dRestingHr);
    }

    bandPass(ppg, blockTime, continuous);
    m_pPpgCirBuffer->enqueueData(ppg, m_uiDecimation);
    m_pAcclCirBuffer->enqueueData(accel, 1);
    CirBuffer *source = m_pPpgCirBuffer.get();
    if (m_bWeightedAvg) {
        // Reads the newest samples of the optical ring, so the block has to be filtered and
        // enqueued first.
        m_pWeightedAvg->WeightedAvg_process(m_pPpgCirBuffer.get(), m_pAvgCirBuffer.get(), m_eActivity, m_dPpgFs);
        source = m_pAvgCirBuffer.get();
    }
    // Counted in decimated samples: a block of 976 at decimation 4 adds 244.
    const uint32_t n = static_cast<uint32_t>(ppg[0].size()) / m_uiDecimation + m_uiSampleCount;
    runLoFi(n);

    AcclCompensation *compensation = m_pSpectPostProcess->acclCompensation();
    // m_uiSampleCount still excludes the current block here. With a long window of 4096 samples,
    // the long transform is open once more than 4096 samples came before this block; until then
    // type 0, the 8 s window, is used.
    if (m_uiNumFftLengths == 2 && m_auiPpgWinLen[1] / m_uiDecimation < m_uiSampleCount) {
        m_ucFftType = compensation->getActivityType();
    }
    if (m_pLogger) {
        m_pLogger->logMessage("ZeZe FFT Type", "FFT Type Index: %X", static_cast<unsigned>(m_ucFftType));
        m_pLogger->stageValData(8, m_ucFftType);
    }
    AggregationStore &store = AggregationStore::shared();
    store.addToScalar(m_ucFftType != 0 ? "com.ovrin.OvrinElementsAlgorithms.LongFFTWindowSizeCount"
                                       : "com.ovrin.OvrinElementsAlgorithms.ShortFFTWindowSizeCount",
                      1);
    store.addToScalar("com.ovrin.OvrinElementsAlgorithms.TotalWindowsCount", 1);

    // The slot is filled and tagged with its transform type before writeIndex moves past it. The
    // accelerometer follows the same steps with the same type, so both spectra span the same
    // number of seconds.
    Buffer *spectrum = m_pPpgSpectrogram->getNextBuffer();
    m_apPpgFft[m_ucFftType]->compute(source, spectrum, static_cast<int>(m_uiNumSpectChannels));
    m_pPpgSpectrogram->setNextFftIndex(m_ucFftType);
    ++m_pPpgSpectrogram->writeIndex;
    dumpBuffer(spectrum->getBuffer(0), m_uiSpectBinNum);
    if (m_pLogger) {
        m_pLogger->logBufData("Ferrox Spectrum", blockTime, spectrum);
        m_pLogger->stageBufData(4, spectrum);
    }

    Buffer *acclSpectrum = m_pAcclSpectrogram->getNextBuffer();
    m_apAcclFft[m_ucFftType]->compute(m_pAcclCirBuffer.get(), acclSpectrum, static_cast<int>(m_uiNumAcclChannels));
    m_pAcclSpectrogram->setNextFftIndex(m_ucFftType);
    ++m_pAcclSpectrogram->writeIndex;

    // Has to precede findMaxProbPath, which takes the intensity level measured here.
    m_pAcclAnalizer->analize(m_pAcclCirBuffer.get());
    m_pSpectPostProcess->postProcess(m_pPpgSpectrogram.get(), m_pAcclSpectrogram.get(), m_dRestingHr);
    // Starting at m_iMinAcclMappedIdx and writing m_uiSpectBinNum values gives this record the
    // same length as the optical one.
    dumpBuffer(acclSpectrum->getBuffer(0) + m_iMinAcclMappedIdx, m_uiSpectBinNum);
    if (m_pLogger) {
        m_pLogger->logBufData("Accelerometer Spectrum", blockTime, acclSpectrum);
        m_pLogger->stageBufData(5, acclSpectrum);
    }

    Buffer *objective = m_pSpectPostProcess->getObjFunc();
    m_pOptimizer->findMaxProbPath(objective, m_pAcclAnalizer->intensityLevel(), continuous);
    dumpBuffer(objective->getBuffer(0), kNumHrBins);
    if (m_pLogger) {
        m_pLogger->logBufData("The Objective Function", blockTime, objective);
        m_pLogger->stageBufData(6, objective);
    }

    // Updated only now, because the choice of the window above needs the count without this block.
    m_uiSampleCount = n;
    m_pCurrCost->copyFromArray(0, m_pOptimizer->getCurrCost(), kNumHrBins);
    int count = 0;
    const std::vector<uint8_t> *bestPath = m_pOptimizer->getBestPath(count);
    if (m_pLogger) m_pLogger->stageValData(10, static_cast<float>(m_eActivity));

    float conf = m_pSignalQuality->computeAverageQuality(m_pPpgSpectrogram.get(), objective, m_pCurrCost.get(),
                                                         bestPath, m_bGlobalOptimization, m_eActivity);
    float hrEstimate = 0;
    if (m_bClsMitigation && m_eActivity != 11) conf = mitigateCadenceLock(conf, hrEstimate);

    // A rate of 0 means that the read methods take it from the path. The time is moved back by the
    // 8 s of the short window, so a block at 20 s is recorded at 12 s.
    ComputedHr record{0.0f, blockTime - 8.0f, conf};
    const bool loFiReported = m_bLoFiSuppress && m_pLoFi->m_uiInvalid == 0;
    if (loFiReported) {
        // A nonzero rate here keeps the read methods from using the path for this record. The
        // confidence is set just above the start-up threshold, whatever the spectral estimate
        // reached.
        record = {static_cast<float>(m_pLoFi->m_uiHr), blockTime - 8.0f, m_dConfThreshStartup + 0.1f};
        if (m_pLogger) {
            m_pLogger->logMessage("ZeZe::FrxLoFi",
                                  "LoFi HR reported: %4.2f, Conf: %4.2f, ZeZe output: HR: %4.1f, Conf: %4.2f (ZeZe "
                                  "SUPPRESSED)",
                                  record.heartRate, record.confidence, hrEstimate, conf);
        }
    }
    if (m_pLogger) m_pLogger->stageValData(0x17, loFiReported ? 1.0f : 0.0f);
    m_pComputedHr->push_back(record);

    m_dLastBlockTime = blockTime;
    dumpGait();
    const auto &harmonics = compensation->gaitHarmonics();
    float *gaitInfo = m_pGaitInfo->getBuffer(0);
    for (uint32_t i = 0; i < kNumGaitInfo; ++i) {
        // Converts the harmonic bins to frequencies in Hz; -1 stands for a missing one.
        gaitInfo[i] = i < harmonics.size()
                          ? m_pPpgSpectrogram->minFreq + m_pPpgSpectrogram->binSize * static_cast<float>(harmonics[i].first)
                          : -1.0f;
    }
    if (m_pLogger) {
        m_pLogger->logBufData("The Gait Info", blockTime, m_pGaitInfo.get());
        m_pLogger->stageBufData(7, m_pGaitInfo.get());
        m_pLogger->stageValData(0, blockTime - 8.0f);
        m_pLogger->stageValData(1, hrEstimate);
        m_pLogger->stageValData(2, conf);
        m_pLogger->stageValData(3, m_dRestingHr);
        m_pLogger->stageValData(0x80, blockTime);
        m_pLogger->writeLogData();
    }
}

// Fills in the open rates and returns the object's own list, which stays valid until init replaces
// it. Path entry i belongs to record i. A rate already filled in is not computed again, even if
// the optimizer has changed its path since.
std::vector<ComputedHr> *ZeZe::readAllComputedHr() {
    const std::vector<uint8_t> &path = m_pOptimizer->getMaxProbPath();
    const float minFreq = m_pPpgSpectrogram->minFreq, binSize = m_pPpgSpectrogram->binSize;
    const size_t n = std::min(path.size(), m_pComputedHr->size());
    for (size_t i = 0; i < n; ++i) {
        ComputedHr &r = (*m_pComputedHr)[i];
        if (r.heartRate == 0) r.heartRate = (minFreq + binSize * path[i]) * 60.0f;
    }
    return m_pComputedHr.get();
}

// Returns the newest record and uses up the rest: the path and the list are cleared together so
// that their entries keep matching. Another call before the next block returns all zeros.
ComputedHr ZeZe::readLastComputedHr() {
    std::vector<uint8_t> &path = m_pOptimizer->getMaxProbPath();
    if (path.empty() || m_pComputedHr->empty()) return {0, 0, 0};
    ComputedHr last = m_pComputedHr->back();
    if (last.heartRate == 0) {
        last.heartRate = (m_pPpgSpectrogram->minFreq + m_pPpgSpectrogram->binSize * path.back()) * 60.0f;
    }
    path.clear();
    m_pComputedHr->clear();
    return last;
}

}  // namespace heartrate
