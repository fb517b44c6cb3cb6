/*
 * Builds three small signal tools on plain buffers: a zero-padded real FFT, a window multiplied
 * onto ring-buffer samples, and a cascade of biquad filter sections. The FFT works in place:
 * FFTransform_compute overwrites the input buffer with the spectrum, and
 * FFTransform_getNormResults later reads the magnitudes from that same buffer, so compute has to
 * come first. Filter state lives in the iirSOS_t record and carries over from one iirSOS_process
 * call to the next until iirSOS_init clears it. Records and buffers made by the _new functions are
 * released by the matching _delete.
 */
#include "heartrate/algorithms/spectral/plain_dsp.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/fft_transform.h"
#include "platform/vdsp/vdsp.h"

namespace heartrate {

FFTransform_t *FFTransform_new(uint32_t n, uint32_t channels, float sampleRate, float freqOffset) {
    // The negated comparison also turns away a NaN sample rate.
    if (n == 0 || channels == 0 || !(sampleRate > 0.0f)) return nullptr;
    uint32_t floorLog2 = 0;
    while ((n >> (floorLog2 + 1)) != 0) ++floorLog2;
    // Picks an FFT length of at least 2n: n = 8 has floorLog2 = 3 and gets log2 = 4, length 16,
    // while n = 9 gets log2 = 5, length 32.
    const uint32_t log2 = (n & (n - 1)) == 0 ? floorLog2 + 1 : floorLog2 + 2;
    auto setup = platform::vdsp::FftSetup::create(log2);
    if (!setup) return nullptr;
    const uint32_t half = uint32_t{1} << (log2 - 1);
    Buffer_t *input = Buffer_new(2 * channels, half, nullptr);
    if (input == nullptr) return nullptr;
    input->numElements = half;
    auto *t = new (std::nothrow) FFTransform_t{setup.get(), input->data, input->data + half, sampleRate, n, log2,
                                               channels,    freqOffset,  sampleRate / float(2 * half), input};
    if (t == nullptr) {
        Buffer_delete(input, nullptr);
        return nullptr;
    }
    // The record owns the setup only from here on; on the earlier returns the local owner still
    // frees it.
    setup.release();
    return t;
}

void FFTransform_delete(FFTransform_t *t) {
    if (t == nullptr) return;
    Buffer_delete(t->input, nullptr);
    delete t->setup;
    delete t;
}

Buffer_t *FFTransform_compute(FFTransform_t *t, const Buffer_t *in) {
    if (t == nullptr || in == nullptr) return nullptr;
    const uint32_t half = t->input->size;
    if (in->numElements > 2 * half || in->channels > t->channels) return nullptr;
    for (uint32_t c = 0; c < in->channels; ++c) {
        // Channel c takes two neighbouring rows of the input buffer, so c = 1 uses rows 2 and 3.
        // The pointers in the record end up on the last channel transformed.
        t->real = t->input->data + size_t{2 * c} * half;
        t->imag = t->input->data + size_t{2 * c + 1} * half;
        // Clears what the previous in-place transform left and supplies the zero padding, as the
        // samples may fill only part of the FFT length.
        std::fill_n(t->real, half, 0.0f);
        std::fill_n(t->imag, half, 0.0f);
        if (in->numElements > 0) Buffer_interleave2(in, c, t->real, t->imag, nullptr);
        // An odd count leaves one last even sample.
        if (in->numElements & 1) t->real[in->numElements / 2] = in->data[size_t{c} * in->size + in->numElements - 1];
        platform::vdsp::SplitComplex split{t->real, t->imag};
        t->setup->forwardReal(split);
    }
    return t->input;
}

uint32_t FFTransform_getMaxFreqIdx(const FFTransform_t *t, float binWidth, uint32_t count) {
    if (t == nullptr) return 0;
    // Counts FFT bins up to the top frequency wanted: count 10, binWidth 0.5, offset 0 and an
    // fftBinSize of 0.25 give top = 20 and a result of 22.
    const float top = (static_cast<float>(count) * binWidth + t->freqOffset) / t->fftBinSize;
    if (!(top >= 0.0f)) return 2;
    // The cap keeps the float within the range of uint32_t, since converting a larger value is
    // undefined.
    return static_cast<uint32_t>(std::min(std::ceil(top), 1.0e9f)) + 2;
}

void FFTransform_getNormResults(FFTransform_t *t, Buffer_t *out, uint32_t count, float binWidth) {
    if (t == nullptr || out == nullptr) return;
    // The transform has FFT length / 2 bins; asking for more must not read
    // past them.
    const uint32_t k = std::min({FFTransform_getMaxFreqIdx(t, binWidth, count), t->input->size, out->size});
    const uint32_t channels = std::min(out->channels, t->channels);
    for (uint32_t c = 0; c < channels; ++c) {
        platform::vdsp::SplitComplex split{t->input->data + size_t{2 * c} * t->input->size,
                                           t->input->data + size_t{2 * c + 1} * t->input->size};
        platform::vdsp::magnitude(split, out->data + size_t{c} * out->size, k);
    }
    out->numElements = k;
}

float FFTransform_getBinSize(const FFTransform_t *t) { return t ? t->fftBinSize : 0.0f; }

Buffer_t *FFTransform_getInputBuffer(FFTransform_t *t) { return t ? t->input : nullptr; }

Window_t *Window_new(uint32_t n, int type) {
    Buffer_t *coeffs = Buffer_new(1, n, nullptr);
    if (coeffs == nullptr) return nullptr;
    coeffs->numElements = n;
    if (type == 0) buildHannWindow(coeffs->data, n);
    auto *w = new (std::nothrow) Window_t{coeffs};
    if (w == nullptr) Buffer_delete(coeffs, nullptr);
    return w;
}

void Window_delete(Window_t *w) {
    if (w == nullptr) return;
    Buffer_delete(w->coeffs, nullptr);
    delete w;
}

void Window_applyWindowCircBufferCopy(const Window_t *w, const CircBuffer *ring, Buffer_t *out, uint32_t c) {
    if (w == nullptr || ring == nullptr || out == nullptr || out->channels < 1 || out->size < w->coeffs->numElements) {
        return;
    }
    const uint32_t held = CircBuffer_getNumSamples(ring);
    const uint32_t len = w->coeffs->numElements;
    // Skips to the newest len samples: with 100 held and a window of 64, start is 36.
    const uint32_t start = held > len ? held - len : 0;
    CircBuffer_pMulCopy(ring, w->coeffs, out, start, c, nullptr);
}

iirSOS_t *iirSOS_new(int order, const float *coefs) {
    // An odd order needs one more section, so order 3 gives 2 sections. An order of zero or less
    // gives none and leaves state null.
    const int sections = order > 0 ? (order + 1) / 2 : 0;
    float *state = nullptr;
    if (sections > 0) {
        state = new (std::nothrow) float[2 * sections]();
        if (state == nullptr) return nullptr;
    }
    // The coefficient array is not copied; the caller must keep it alive while the filter uses it.
    auto *f = new (std::nothrow) iirSOS_t{order, sections, coefs, state};
    if (f == nullptr) delete[] state;
    return f;
}

void iirSOS_delete(iirSOS_t *f) {
    if (f == nullptr) return;
    delete[] f->state;
    delete f;
}

void iirSOS_init(iirSOS_t *f) {
    if (f == nullptr || f->numSections < 1) return;
    std::fill_n(f->state, 2 * f->numSections, 0.0f);
}

void iirSOS_setCoefs(iirSOS_t *f, const float *coefs) {
    if (f != nullptr) f->coefs = coefs;
}

void iirSOS_process(iirSOS_t *f, const float *input, float *output, int n) {
    if (f == nullptr || n < 1 || f->coefs == nullptr) return;
    for (int s = 0; s < f->numSections; ++s) {
        const float *c = f->coefs + 5 * s;
        float z1 = f->state[2 * s], z2 = f->state[2 * s + 1];
        // The first section reads the input, and later ones refine the output in place.
        const float *src = s == 0 ? input : output;
        for (int i = 0; i < n; ++i) {
            // x is read before output[i] is written, which is what lets input and output be one
            // array. z1 must be updated before z2 because it needs the old z2.
            const float x = src[i];
            const float y = c[0] * x + z1;
            z1 = c[1] * x - c[3] * y + z2;
            z2 = c[2] * x - c[4] * y;
            output[i] = y;
        }
        f->state[2 * s] = z1;
        f->state[2 * s + 1] = z2;
    }
}

void AEStageTriplePPC(AELogger *logger, unsigned id, float a, float b, float c) {
    if (logger != nullptr) logger->stageTriData(id, a, b, c);
}

}  // namespace heartrate
