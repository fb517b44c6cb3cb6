#pragma once
// The plain-function FFT, window, biquad-filter and staging functions of the
// procedural side of the heart-rate code (the presence check of the sensor
// front end). They work on the plain buffers of plain_buffers.h.

#include <cstdint>

#include "heartrate/algorithms/spectral/plain_buffers.h"

namespace platform::vdsp {
class FftSetup;
}

namespace heartrate {

class AELogger;

struct FFTransform_t {
    platform::vdsp::FftSetup *setup;
    float *real;  // split-complex view of the channel being transformed
    float *imag;
    float sampleRate;
    uint32_t windowLength;
    uint32_t log2FftLength;  // at least twice the window
    uint32_t channels;
    float freqOffset;  // only sizes result ranges
    float fftBinSize;  // rate / FFT length
    // 2 x channels channels of FFT length / 2: channels 2c and 2c + 1 hold
    // the real and imaginary halves of channel c.
    Buffer_t *input;
};

struct Window_t {
    Buffer_t *coeffs;  // one channel, filled to the window length
};

struct iirSOS_t {
    int32_t order;
    int32_t numSections;
    const float *coefs;  // borrowed: b0, b1, b2, a1, a2 per section
    float *state;        // z1, z2 per section
};

FFTransform_t *FFTransform_new(uint32_t n, uint32_t channels, float sampleRate, float freqOffset);
void FFTransform_delete(FFTransform_t *t);
// Transforms every channel of in; returns the input buffer, or null (nothing
// done) when in holds more than the FFT length of samples or more channels
// than the record.
Buffer_t *FFTransform_compute(FFTransform_t *t, const Buffer_t *in);
// Magnitudes of the first k = getMaxFreqIdx bins of every channel into out,
// cut to the bins the FFT has and to out's size; out's fill level becomes
// the number written.
void FFTransform_getNormResults(FFTransform_t *t, Buffer_t *out, uint32_t count, float binWidth);
uint32_t FFTransform_getMaxFreqIdx(const FFTransform_t *t, float binWidth, uint32_t count);
float FFTransform_getBinSize(const FFTransform_t *t);
Buffer_t *FFTransform_getInputBuffer(FFTransform_t *t);

// type 0: Hann window; any other type: all zeros.
Window_t *Window_new(uint32_t n, int type);
void Window_delete(Window_t *w);
void Window_applyWindowCircBufferCopy(const Window_t *w, const CircBuffer *ring, Buffer_t *out, uint32_t c);

iirSOS_t *iirSOS_new(int order, const float *coefs);
void iirSOS_delete(iirSOS_t *f);
void iirSOS_init(iirSOS_t *f);
void iirSOS_setCoefs(iirSOS_t *f, const float *coefs);
// input and output may be the same array; nothing happens for n < 1.
void iirSOS_process(iirSOS_t *f, const float *input, float *output, int n);

void AEStageTriplePPC(AELogger *logger, unsigned id, float a, float b, float c);

}  // namespace heartrate
