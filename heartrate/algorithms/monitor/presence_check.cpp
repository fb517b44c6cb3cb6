/*
 * Carries one frame at a time through band splitting, per-second variances and a decimated
 * spectrum, and turns the result into a verdict on request. PPC_filterDataStreams advances the
 * clock, filters and ring; PPC_computeEPI then reads the spectrum and signal levels that call
 * left; PPC_evalDecision reads the variances and the perfusion index, and hands three logarithmic
 * features to PPC_classify. Call them in that order, because the index is a stored value that a
 * new frame does not refresh. The two optical streams pass one after the other through the same
 * work areas, so the results of one must be used up before the next is split.
 */
#include "heartrate/algorithms/monitor/presence_check.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/zeze.h"
#include "platform/vdsp/vdsp.h"

namespace heartrate {

const float adLp4Coeff256[10] = {0.000107473854f, 0.000107473854f, 0.0f, -0.906347156f, 0.0f, 1.0f, 2.0f, 1.0f,
                                 -1.89738154f,    0.90656209f};
const float adLp4Coeff64[10] = {0.00530040963f, 0.00530040963f, 0.0f, -0.668178618f, 0.0f,
                                1.0f,           2.0f,           1.0f, -1.55098999f,  0.678779483f};
// The denominators equal those of the low-pass for the same rate. In both sections the b values
// add up to zero, so a constant input is removed.
const float adHp4Coeff256[10] = {0.906454623f, -0.906454623f, 0.0f, -0.906347156f, 0.0f,
                                 1.0f,         -2.0f,         1.0f, -1.89738154f,  0.90656209f};
const float adHp4Coeff64[10] = {0.673479021f, -0.673479021f, 0.0f, -0.668178618f, 0.0f,
                                1.0f,         -2.0f,         1.0f, -1.55098999f,  0.678779483f};

namespace {

constexpr int kWorkAreas = 5;
// Indices of the kWorkLength-long parts of PPC_State::work. A new area also needs kWorkAreas
// raised, since that sizes the allocation.
enum WorkArea { kRaw = 0, kBand = 1, kLow = 2, kHigh = 3, kScratch = 4 };
// Index into filters[stream]; the list of sets in setCoefficients must keep the same order.
enum Filter { kHighPass = 0, kLowPass = 1, kLowBand = 2, kHighBand = 3 };

constexpr float kSpectrumFreqOffset = 0.5f;
// Sizes the spectrum buffer in PPC_create and serves as bin width until the first transform
// reports its own.
constexpr float kInitialBinSize = 0.0625f;
constexpr float kSpectrumScale = 0.0055242717f;
constexpr float kSpectrumAfter = 3.0f;     // seconds before the ring is fed
constexpr float kHalfWindowUntil = 11.0f;  // seconds during which only the newer half is windowed
constexpr float kDecideAfter = 5.0f;
constexpr float kExcludeUntil = 8.0f;
constexpr float kMotionVariance = 0.0005f;
// Samples are divided by this before they are accumulated, and PPC_pooledVariance multiplies by
// its square, so the two uses must stay paired.
constexpr float kVarianceScale = 256.0f;
constexpr float kHarmonicHalfWidth = 0.033333335f;  // Hz
constexpr float kPeakHalfWidth = 0.13f;             // Hz
constexpr float kBandLow = 0.5f, kBandHigh = 4.0f;  // Hz

// The estimator's band-pass sets of the rate: low-pass, then high-pass.
const float *bandPassOf(int rate) {
    const int row = AvgHrAlg::matchSupportedFs(static_cast<float>(rate), static_cast<float>(rate));
    return &AvgHrAlg::m_aapdBandPassCoeffs[row][0][0];
}

void setCoefficients(PPC_State *s) {
    const bool full = s->sampleRate == k_pt_phys_check_Fs256;
    const float *band = bandPassOf(s->sampleRate);
    // The band-pass table holds the low-pass first, while the Filter order starts with the
    // high-pass; hence band + 10 comes before band.
    const float *sets[4] = {band + 10, band, full ? adLp4Coeff256 : adLp4Coeff64, full ? adHp4Coeff256 : adHp4Coeff64};
    for (auto &stream : s->filters) {
        for (int f = 0; f < 4; ++f) {
            iirSOS_setCoefs(stream[f], sets[f]);
            iirSOS_init(stream[f]);
        }
    }
}

float *area(PPC_State *s, WorkArea a) { return s->work + size_t{a} * PPC_State::kWorkLength; }

void resetVariance(PPC_Variance &v) {
    std::fill(std::begin(v.mean), std::end(v.mean), 0.0f);
    std::fill(std::begin(v.m2), std::end(v.m2), 0.0f);
    std::fill(std::begin(v.count), std::end(v.count), 0);
    // kSlots matches no slot number, so the first sample afterwards starts its slot afresh.
    v.current = PPC_Variance::kSlots;
}

// Settles a filter on the first samples of a stream: a pass over a fresh
// copy of them, forward or backward.
void settle(PPC_State *s, iirSOS_t *f, const float *x, int n, bool backward) {
    float *scratch = area(s, kScratch);
    if (backward) {
        std::reverse_copy(x, x + n, scratch);
    } else {
        std::copy_n(x, n, scratch);
    }
    // The output is thrown away; what counts is the state left in the filter. Working in the
    // scratch area keeps x intact for the passes that follow.
    iirSOS_process(f, scratch, scratch, n);
}

void prime(PPC_State *s, int stream, const float *x, int n) {
    iirSOS_t *const *f = s->filters[stream];
    const int p = std::min(n, s->primingLength);
    // The passes end with a backward one, so the last sample each filter has seen is x[0], where
    // the real forward pass begins. That avoids a large step at the start of the stream. A frame
    // shorter than primingLength is used whole.
    for (bool backward : {false, true, false, true}) settle(s, f[kHighPass], x, p, backward);
    for (int k : {kLowPass, kLowBand, kHighBand}) {
        settle(s, f[k], x, p, false);
        settle(s, f[k], x, p, true);
    }
}

// Filters the raw stream into the low and high bands.
void splitBands(PPC_State *s, int stream, int n) {
    const float *raw = area(s, kRaw);
    if (!s->primed[stream]) {
        prime(s, stream, raw, n);
        s->primed[stream] = true;
    }
    iirSOS_t *const *f = s->filters[stream];
    float *band = area(s, kBand);
    iirSOS_process(f[kHighPass], raw, band, n);
    iirSOS_process(f[kLowPass], band, band, n);
    iirSOS_process(f[kLowBand], band, area(s, kLow), n);
    iirSOS_process(f[kHighBand], band, area(s, kHigh), n);
}

// Runs before anything in the state changes, which is how a rejected frame leaves no trace. The
// upper limit on count protects the work areas, which hold kWorkLength samples each.
bool acceptable(const FerroxInput_t &in, const AccelInput_t &accel) {
    if (in.count == 0 || in.count > PPC_State::kWorkLength) return false;
    if (accel.x == nullptr || accel.y == nullptr || accel.z == nullptr) return false;
    for (int e = 3; e <= 4; ++e) {
        for (int k = 0; k < 4; ++k) {
            if (in.channels[e * 4 + k] == nullptr) return false;
        }
    }
    for (uint32_t i = 0; i < in.count; ++i) {
        // Checking two sums covers all eight samples at this index: a NaN or infinity in a term
        // leaves its sum non-finite. An infinite lit code already shows in light, and a bad dark
        // code shows in signal.
        float light = 0, signal = 0;
        for (int e = 3; e <= 4; ++e) {
            for (int pd = 0; pd < 2; ++pd) {
                const float lit = in.channels[FerroxInput_t::bufferIndex(e, 1, pd)][i];
                light += lit;
                signal += in.channels[FerroxInput_t::bufferIndex(e, 0, pd)][i] - lit;
            }
        }
        if (!std::isfinite(light) || !std::isfinite(signal)) return false;
    }
    for (uint32_t i = 0; i < accel.count; ++i) {
        if (!std::isfinite(accel.x[i]) || !std::isfinite(accel.y[i]) || !std::isfinite(accel.z[i])) return false;
    }
    return true;
}

// The spectrum of the signal stream's 16 Hz ring. While the ring fills, only
// the newer half of what it holds is windowed.
void computeSpectrum(PPC_State *s) {
    const uint32_t held = s->ring->numSamples;
    const bool whole = s->elapsed >= kHalfWindowUntil && held >= PPC_State::kRingLength;
    // While filling, m is half of held, rounded up, and the copy starts at held - m: with 48
    // samples held, the newest 24 are taken from position 24. With one-second frames the ring gets
    // 16 samples in each of the frames 4 to 11, so it reaches 128 just as elapsed reaches 11.
    const uint32_t m = whole ? PPC_State::kRingLength : held - held / 2;
    Buffer_t window = *s->window->coeffs;  // a view of the first m points
    window.numElements = m;
    CircBuffer_pMulCopy(s->ring, &window, s->windowed, held - m, 0, nullptr);
    s->windowed->numElements = m;
    FFTransform_compute(s->transform, s->windowed);
    FFTransform_getNormResults(s->transform, s->spectrum, PPC_State::kRingLength, s->binSize);
    // PPC_computeEPI divides frequencies by this width to find its bins, so it must belong to the
    // spectrum just written.
    s->binSize = FFTransform_getBinSize(s->transform);
    Buffer_scalarMul(s->spectrum, kSpectrumScale);
}

// Samples from the fourth second on feed the ring; with one-second frames,
// the frames after which more than three seconds have passed.
void feedSpectrum(PPC_State *s, const float *x, int n, float secondsBefore) {
    const int f = s->spectrumDecimation;
    const int phase = s->decimationPhase;
    int taken = 0;
    // Rounds up, since the sample at phase itself is taken. For n = 100, f = 16 and phase 0, the 7
    // samples 0, 16 and so on to 96 are taken, and the next phase is 112 - 100 = 12, which keeps
    // the spacing of 16 across frames.
    if (phase < n) taken = (n - phase + f - 1) / f;
    if (taken > 0 && secondsBefore >= kSpectrumAfter) {
        const float *first = x + phase;
        CircBuffer_enqueueData(s->ring, &first, static_cast<uint32_t>(taken), static_cast<uint32_t>(f), nullptr);
    }
    // Updated even when nothing is enqueued, so the sampling grid runs on through the first
    // seconds and through frames shorter than the phase.
    s->decimationPhase = phase + taken * f - n;
}

int32_t finish(PPC_State *s, int32_t decision, int32_t reason) {
    s->decision = decision;
    s->reason = reason;
    // Compares with the verdict PPC_evalDecision saved on entry, so a repeated verdict is not
    // logged again, while the features are logged at each call.
    if (decision != s->previousDecision) {
        AEStageTriplePPC(s->logger, kPPCStageDecision, float(decision), float(reason), 0.0f);
    }
    AEStageTriplePPC(s->logger, kPPCStageFeatures, s->f1, s->f2, s->e);
    return decision;
}

}  // namespace

PPC_State *PPC_create(AELogger *logger) {
    // The braces zero the members, so pointers not yet allocated are null if PPC_delete has to
    // take down a half-built state.
    auto *s = new (std::nothrow) PPC_State{};
    if (s == nullptr) return nullptr;
    s->logger = logger;
    s->sampleRate = k_pt_phys_check_Fs256;
    bool ok = true;
    const float *band = bandPassOf(k_pt_phys_check_Fs256);
    for (auto &stream : s->filters) {
        for (auto &f : stream) {
            // These coefficients are placeholders for construction; PPC_init below loads the right
            // set into each filter.
            f = iirSOS_new(4, band);
            ok = ok && f != nullptr;
        }
    }
    s->work = new (std::nothrow) float[size_t{kWorkAreas} * PPC_State::kWorkLength]();
    s->ring = CircBuffer_new(1, PPC_State::kRingLength, nullptr);
    s->transform = FFTransform_new(PPC_State::kRingLength, 1, PPC_State::kSpectrumRate, kSpectrumFreqOffset);
    s->window = Window_new(PPC_State::kRingLength, 0);
    s->windowed = Buffer_new(1, PPC_State::kRingLength, nullptr);
    s->binSize = kInitialBinSize;
    // The spectrum's length comes from the transform, so it can be allocated only if that exists;
    // otherwise it stays null and the check below fails.
    if (s->transform != nullptr) {
        s->spectrum = Buffer_new(
            1, FFTransform_getMaxFreqIdx(s->transform, kInitialBinSize, PPC_State::kRingLength) + 1, nullptr);
    }
    if (!ok || s->work == nullptr || s->ring == nullptr || s->transform == nullptr || s->window == nullptr ||
        s->windowed == nullptr || s->spectrum == nullptr) {
        PPC_delete(s);
        return nullptr;
    }
    PPC_init(s, k_pt_phys_check_Fs256);
    return s;
}

void PPC_delete(PPC_State *s) {
    if (s == nullptr) return;
    for (auto &stream : s->filters) {
        for (auto &f : stream) iirSOS_delete(f);
    }
    // The logger is left alone: the state merely borrows the pointer it was given.
    delete[] s->work;
    CircBuffer_delete(s->ring, nullptr);
    FFTransform_delete(s->transform);
    Window_delete(s->window);
    Buffer_delete(s->windowed, nullptr);
    Buffer_delete(s->spectrum, nullptr);
    delete s;
}

void PPC_init(PPC_State *s, int sampleRate) {
    if (s == nullptr) return;
    s->decision = s->previousDecision = kPPCUndecided;
    // A rate other than 64 is treated as 256, so the later choices between two rates cover all
    // cases.
    s->sampleRate = sampleRate == k_pt_phys_check_Fs64 ? k_pt_phys_check_Fs64 : k_pt_phys_check_Fs256;
    s->elapsed = 0;
    s->samples = 0;
    s->signalLevel = s->previousSignalLevel = 0;
    s->perfusionIndex = 0;
    s->primed[0] = s->primed[1] = false;
    s->primingLength = s->sampleRate;
    for (PPC_Variance *v : {&s->lightLow, &s->lightHigh, &s->signalLow, &s->signalHigh}) resetVariance(*v);
    for (PPC_Variance &v : s->accel) resetVariance(v);
    const bool full = s->sampleRate == k_pt_phys_check_Fs256;
    // Both steps bring the two rates to a common one: 256 / 4 and 64 / 1 give 64 variance samples
    // a second, 256 / 16 and 64 / 4 give 16 spectrum samples.
    s->varianceDecimation = full ? 4 : 1;
    s->spectrumDecimation = full ? 16 : 4;
    setCoefficients(s);
    std::fill_n(s->ring->data, size_t{s->ring->mask} + 1, 0.0f);
    s->ring->numSamples = 0;
    s->ring->oldest = 0;
    s->decimationPhase = 0;
    s->f1 = s->f2 = s->e = 0;
    s->reason = 0;
}

void PPC_computeVariance(const PPC_State *s, const float *x, int n, int stride, PPC_Variance *acc) {
    if (s == nullptr || x == nullptr || acc == nullptr || stride < 1) return;
    const uint64_t rate = static_cast<uint64_t>(s->sampleRate);
    for (int i = 0; i < n; i += stride) {
        // The slot is the sample's second modulo five. At 256 Hz, sample 1280 opens second 5 and
        // so replaces slot 0, which held second 0. s->samples must therefore still be the count
        // before this frame.
        const int slot = static_cast<int>(((s->samples + static_cast<uint64_t>(i)) / rate) % PPC_Variance::kSlots);
        const float value = x[i] / kVarianceScale;
        if (slot == acc->current) {
            const int32_t count = ++acc->count[slot];
            // Welford's update: the deviation from the old mean times that from the new one keeps
            // m2 a sum of squared deviations without storing samples.
            const float delta = value - acc->mean[slot];
            acc->mean[slot] += delta / static_cast<float>(count);
            acc->m2[slot] += delta * (value - acc->mean[slot]);
        } else {
            acc->mean[slot] = value;
            acc->m2[slot] = 0;
            acc->count[slot] = 1;
            acc->current = slot;
        }
    }
}

float PPC_pooledVariance(const PPC_Variance *acc, int skipFrom, int skipTo) {
    // With the default range 1 to 0 no index can lie inside, so no slot is skipped.
    auto used = [&](int k) { return acc->count[k] > 0 && !(k >= skipFrom && k <= skipTo); };
    double n = 0, sum = 0;
    for (int k = 0; k < PPC_Variance::kSlots; ++k) {
        if (!used(k)) continue;
        n += acc->count[k];
        sum += double(acc->count[k]) * acc->mean[k];
    }
    if (n <= 0) return 0;
    const double mean = sum / n;
    double m2 = 0;
    for (int k = 0; k < PPC_Variance::kSlots; ++k) {
        if (!used(k)) continue;
        const double d = acc->mean[k] - mean;
        // Adds the spread between slot means to the spread within slots. Two slots of 64 samples
        // with means 1 and 3 and no inner spread give a mean of 2, m2 = 128 and a variance of 1
        // before scaling.
        m2 += acc->m2[k] + acc->count[k] * d * d;
    }
    return static_cast<float>(m2 / n * kVarianceScale * kVarianceScale);
}

void PPC_filterDataStreams(PPC_State *s, const FerroxInput_t &in, const AccelInput_t &accel) {
    if (s == nullptr || in.schedID != kFerroxScheduleGreen || !acceptable(in, accel)) return;
    const int n = static_cast<int>(in.count);
    const float *dark[4], *lit[4];
    for (int c = 0; c < 4; ++c) {
        // c counts photodiodes 0 and 1 of emitter 3, then those of emitter 4.
        dark[c] = in.channels[FerroxInput_t::bufferIndex(3 + c / 2, 0, c % 2)];
        lit[c] = in.channels[FerroxInput_t::bufferIndex(3 + c / 2, 1, c % 2)];
    }
    const int stride = s->varianceDecimation;
    float *raw = area(s, kRaw);

    for (int i = 0; i < n; ++i) raw[i] = (lit[0][i] + lit[1][i] + lit[2][i] + lit[3][i]) * 0.25f;
    splitBands(s, 0, n);
    PPC_computeVariance(s, area(s, kLow), n, stride, &s->lightLow);
    PPC_computeVariance(s, area(s, kHigh), n, stride, &s->lightHigh);

    for (int i = 0; i < n; ++i) {
        raw[i] = ((dark[0][i] - lit[0][i]) + (dark[1][i] - lit[1][i]) + (dark[2][i] - lit[2][i]) +
                  (dark[3][i] - lit[3][i])) *
                 0.25f;
    }
    // The last two levels are kept because PPC_computeEPI divides by their average.
    s->previousSignalLevel = s->signalLevel;
    s->signalLevel = platform::vdsp::mean(raw, static_cast<size_t>(n));
    splitBands(s, 1, n);
    PPC_computeVariance(s, area(s, kLow), n, stride, &s->signalLow);
    PPC_computeVariance(s, area(s, kHigh), n, stride, &s->signalHigh);

    const float *axes[3] = {accel.x, accel.y, accel.z};
    for (int k = 0; k < 3; ++k) PPC_computeVariance(s, axes[k], static_cast<int>(accel.count), 1, &s->accel[k]);

    // Taken before the clock moves, as feedSpectrum judges a frame by its start. The samples count
    // moves only after all variances are in, because they place samples by it.
    const float secondsBefore = s->elapsed;
    s->samples += static_cast<uint64_t>(n);
    // Integer division drops the started second: 300 samples at 256 Hz count as 1.
    s->elapsed = static_cast<float>(s->samples / static_cast<uint64_t>(s->sampleRate));

    float *sum = area(s, kScratch);
    // kLow and kHigh still hold the signal stream here, which was split last.
    platform::vdsp::add(area(s, kLow), area(s, kHigh), sum, static_cast<size_t>(n));
    feedSpectrum(s, sum, n, secondsBefore);
    computeSpectrum(s);
}

void PPC_computeEPI(PPC_State *s, float hr) {
    if (s == nullptr) return;
    s->perfusionIndex = 0;
    const float bin = s->binSize;
    const uint32_t available = s->spectrum->numElements;
    // Written as negated comparisons so that a NaN rate or bin width is refused too. Rates below
    // 30 bpm leave the index at 0.
    if (!(hr / 60.0f >= kBandLow) || !(bin > 0) || available == 0) return;
    const long lo = static_cast<long>(kBandLow / bin);
    const long hi = std::min(static_cast<long>(kBandHigh / bin), static_cast<long>(available) - 1);
    if (lo >= hi) return;
    const float *bins = s->spectrum->data;
    const float floor = *std::min_element(bins + lo, bins + hi);
    const long w = static_cast<long>(kPeakHalfWidth / bin);
    float total = 0;
    for (int k = 1; k <= 3; ++k) {
        const float f = static_cast<float>(k) * hr / 60.0f;
        const long from = std::max(std::lround((f - kHarmonicHalfWidth) / bin), lo);
        // With bins of 0.0625 Hz, lo is 8 and hi is 64. At 60 bpm the first harmonic is searched
        // in bins 15 to 17, and the mean is taken two bins either side of the peak. At 90 bpm the
        // third lies at 4.5 Hz, so from exceeds to and it is skipped.
        const long to = std::min(std::lround((f + kHarmonicHalfWidth) / bin), hi);
        if (from > to) continue;
        const long p = std::max_element(bins + from, bins + to + 1) - bins;
        const long a = std::max(p - w, lo), b = std::min(p + w, hi);
        float sum = 0;
        for (long j = a; j <= b; ++j) sum += bins[j];
        total += sum / static_cast<float>(b - a + 1) - floor;
    }
    const float level = s->signalLevel + s->previousSignalLevel;
    // Twice the total over the sum of two levels is the total over their mean. A level that is not
    // positive gives 0, which PPC_evalDecision reports as undecided.
    const float index = level > 0 ? 2.0f * total / level : 0.0f;
    s->perfusionIndex = std::isfinite(index) ? index : 0.0f;
}

// Rate and time pick one of four rule sets, named by the reason, and one rule that holds is enough
// for the verdict. The slanted rules catch combinations the plain limits miss: at 256 Hz after 15
// s, f2 = 0.26 with e = -5 passes both limits, but 0.26 + 3.75 - 4 is above 0. Exactly 15 s still
// uses the early set.
int32_t PPC_classify(int rate, float t, float f1, float f2, float e, int32_t *reason) {
    bool notPhysiological = false;
    int32_t why;
    if (rate == k_pt_phys_check_Fs64) {
        if (t > 15.0f) {
            why = 6;
            notPhysiological = e <= -5.6f || f1 >= 0.9f || f2 - 0.8f * e - 4.4f > 0 ||
                               (e <= -4.0f && f1 - 0.26666668f * e - 2.2f > 0) || (f2 >= 0.2f && e <= -4.0f) ||
                               f2 - 0.2f * e - 1.1f > 0;
        } else {
            why = 5;
            notPhysiological = f2 >= 0.5f || e <= -5.5f || f2 - 0.2777778f * e - 1.5111111f > 0 ||
                               (f1 >= 0.86f && e <= -4.0f) || (e <= -4.0f && f1 - 0.09375f * e - 1.275f > 0) ||
                               (f2 >= 0.25f && e <= -3.8f);
        }
    } else if (t > 15.0f) {
        why = 4;
        notPhysiological = e <= -5.5f || f2 >= 0.3f || f2 - 0.75f * e - 4.0f > 0 || (f1 >= 0.2f && e <= -4.0f) ||
                           (e <= -4.0f && f1 - 0.3f * e - 1.6f > 0);
    } else {
        why = 3;
        notPhysiological = e <= -5.5f || f2 >= 0.3f || f2 - 0.25f * e - 1.5f > 0 || (f1 > 0.2f && e <= -3.5f) ||
                           (e < -4.0f && f1 - 0.25f * e - 1.4f > 0);
    }
    if (reason) *reason = why;
    return notPhysiological ? kPPCNotPhysiological : kPPCPhysiological;
}

int32_t PPC_evalDecision(PPC_State *s) {
    if (s == nullptr) return kPPCUndecided;
    s->previousDecision = s->decision;
    s->decision = kPPCUndecided;
    s->f1 = s->f2 = s->e = 0;
    if (s->elapsed < kDecideAfter) {
        AEStageTriplePPC(s->logger, kPPCStageFeatures, 0.0f, 0.0f, 0.0f);
        return kPPCUndecided;
    }
    float motion = 0;
    // The axis that moves most decides, so motion along a single axis is enough to withhold a
    // verdict.
    for (const PPC_Variance &v : s->accel) motion = std::max(motion, PPC_pooledVariance(&v));
    if (motion > kMotionVariance) return finish(s, kPPCUndecided, 0);

    // The first seconds after a restart carry the filters' settling.
    int skipFrom = 1, skipTo = 0;
    if (s->elapsed < kExcludeUntil) {
        // Leaves out seconds 0 to 2 while their slots still hold them. At 5 s slots 0 to 2 are
        // skipped; at 6 s slot 0 already holds second 5, so 1 and 2 are; at 7 s only slot 2 is.
        skipFrom = static_cast<int>(s->elapsed - kDecideAfter);
        skipTo = 2;
    }
    const float vl = PPC_pooledVariance(&s->lightLow, skipFrom, skipTo);
    const float vh = PPC_pooledVariance(&s->lightHigh, skipFrom, skipTo);
    // Zero means no samples or no variation, and its logarithm would be infinite.
    if (vl == 0 || vh == 0) return finish(s, kPPCUndecided, 1);
    // Half the log of a variance ratio is the log of the amplitude ratio: a high band with a
    // hundredth of the low band's variance gives -1.
    s->f1 = 0.5f * (std::log10(vh) - std::log10(vl));
    const float sl = PPC_pooledVariance(&s->signalLow, skipFrom, skipTo);
    const float sh = PPC_pooledVariance(&s->signalHigh, skipFrom, skipTo);
    if (sl == 0 || sh == 0) return finish(s, kPPCUndecided, 1);
    s->f2 = 0.5f * (std::log10(sh) - std::log10(sl));
    if (!(s->perfusionIndex > 0)) return finish(s, kPPCUndecided, 2);
    s->e = std::log10(s->perfusionIndex);
    int32_t reason = 0;
    const int32_t decision = PPC_classify(s->sampleRate, s->elapsed, s->f1, s->f2, s->e, &reason);
    return finish(s, decision, reason);
}

}  // namespace heartrate
