#pragma once
// The physiological presence check decides, from the green optical signal,
// whether the sensor looks at living, perfused tissue. Two streams derived
// from the green channels (the mean lit code, and the mean of dark minus
// lit) are band-split at 4 Hz; per-second variances of both bands and of the
// accelerometer axes are kept over the last five seconds; the perfusion index
// is measured at the heart-rate estimate and its harmonics in a 16 Hz
// spectrum of the signal stream; a fixed decision tree classifies.
//
// Every monitor owns its own check state: several monitors in one process
// (one per sensor controller) never share filters or variances.
//
// Time is kept in optical samples since PPC_init and read in whole seconds,
// so frames of any length up to one full-rate second count the same as
// one-second frames.

#include <cstdint>

#include "heartrate/algorithms/monitor/ferrox_types.h"
#include "heartrate/algorithms/spectral/plain_dsp.h"

namespace heartrate {

class AELogger;

constexpr uint8_t PPC_IS_DARK = 0;
constexpr uint8_t PPC_IS_LIGHT = 1;
constexpr int32_t k_pt_phys_check_Fs64 = 64;
constexpr int32_t k_pt_phys_check_Fs256 = 256;

// The 4 Hz split of the bands: two sections of b0, b1, b2, a1, a2 each.
extern const float adLp4Coeff256[10];
extern const float adLp4Coeff64[10];
extern const float adHp4Coeff256[10];
extern const float adHp4Coeff64[10];

enum PPC_Decision : int32_t {
    kPPCUndecided = 0,
    kPPCPhysiological = 1,
    kPPCNotPhysiological = 2,
};

// Staged items: the decision when it changes, and the features.
constexpr unsigned kPPCStageFeatures = 0x21;
constexpr unsigned kPPCStageDecision = 0x22;

// One accumulator: five one-second slots of running mean and second moment.
struct PPC_Variance {
    static constexpr int32_t kSlots = 5;
    float mean[kSlots];
    float m2[kSlots];
    int32_t count[kSlots];
    int32_t current;  // kSlots: none yet
};

struct PPC_State {
    static constexpr uint32_t kWorkLength = 256;  // samples of one frame at most
    static constexpr uint32_t kRingLength = 128;  // 8 s at 16 Hz
    static constexpr float kSpectrumRate = 16.0f;

    AELogger *logger;
    int32_t decision;
    int32_t previousDecision;
    int32_t sampleRate;  // 64 or 256
    float elapsed;       // whole seconds since PPC_init
    uint64_t samples;    // optical samples since PPC_init
    float signalLevel;
    float previousSignalLevel;
    float perfusionIndex;
    int32_t primingLength;
    bool primed[2];  // light stream, signal stream

    PPC_Variance lightLow, lightHigh, signalLow, signalHigh;
    PPC_Variance accel[3];

    int32_t varianceDecimation;
    int32_t spectrumDecimation;
    int32_t decimationPhase;  // samples to skip before the next spectrum sample

    // Per stream: high-pass, low-pass, second low-pass (low band), second
    // high-pass (high band).
    iirSOS_t *filters[2][4];
    float *work;  // five areas of kWorkLength
    CircBuffer *ring;
    FFTransform_t *transform;
    Window_t *window;
    Buffer_t *windowed;  // the windowed ring copy handed to the transform
    Buffer_t *spectrum;
    float binSize;

    // Features of the last evaluation (0 where not computed) and its reason.
    float f1, f2, e;
    int32_t reason;
};

// Null when memory runs out.
PPC_State *PPC_create(AELogger *logger);
void PPC_delete(PPC_State *s);
void PPC_init(PPC_State *s, int sampleRate);
// Green frames only. A frame the check cannot take (missing green buffers or
// accelerometer axes, more than kWorkLength samples, values that are no
// numbers) leaves the state untouched.
void PPC_filterDataStreams(PPC_State *s, const FerroxInput_t &in, const AccelInput_t &accel);
// Perfusion index at the heart rate (bpm) and its second and third harmonics.
void PPC_computeEPI(PPC_State *s, float heartRate);
int32_t PPC_evalDecision(PPC_State *s);
// Every stride-th of the n samples of x (the first is optical sample
// s->samples of the session) into the slot of its second.
void PPC_computeVariance(const PPC_State *s, const float *x, int n, int stride, PPC_Variance *acc);
// Pooled variance of the slots outside [skipFrom, skipTo], in the samples' units.
float PPC_pooledVariance(const PPC_Variance *acc, int skipFrom = 1, int skipTo = 0);
// The decision tree: 1 or 2, with the tree's reason (3 to 6).
int32_t PPC_classify(int sampleRate, float t, float f1, float f2, float e, int32_t *reason);

}  // namespace heartrate
