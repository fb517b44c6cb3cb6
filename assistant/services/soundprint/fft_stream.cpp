/*
 * Cuts the sample stream into overlapping frames and turns each into a power spectrum. push fills
 * a ring of samples, and make_frame unrolls it in time order, windows it and transforms it into
 * the next slot of the spectra ring. The tap and the peak stage are fed from that slot before
 * frames_ moves on. The peak stage keeps a frame count of its own, so the two stages have to be
 * reset together.
 */
#include "assistant/services/soundprint/fft_stream.h"

#include <algorithm>
#include <cmath>

#include "assistant/services/soundprint/rcst_stream.h"

namespace assistant::soundprint {

namespace {

// The packed transform doubles its output; |2X|^2 * 2^-19 = |X|^2 / 131072.
constexpr float kPowerScale = 1.0f / 524288.0f;

}  // namespace

bool XPH_FFT::init() {
    setup_ = platform::vdsp::FftSetup::create(11);
    return setup_ != nullptr;
}

void XPH_FFT::power_spectrum(const float *in, float *out) {
    // Even samples become real parts and odd ones imaginary parts, the packing a half-length
    // complex transform needs. Afterwards re_[0] holds the zero frequency and im_[0] the Nyquist
    // one, so out[0] mixes their powers.
    for (size_t k = 0; k < kSpectrumBins; ++k) {
        re_[k] = in[2 * k];
        im_[k] = in[2 * k + 1];
    }
    platform::vdsp::SplitComplex packed{re_, im_};
    setup_->forwardReal(packed);
    for (size_t k = 0; k < kSpectrumBins; ++k) {
        const float p = (re_[k] * re_[k] + im_[k] * im_[k]) * kPowerScale;
        out[k] = static_cast<double>(p) <= 1e-10 ? kPowerFloor : p;
    }
}

bool fft_stream::init() {
    reset();
    disable_spectral_output();
    return fft_.init();
}

void fft_stream::reset() {
    std::fill(std::begin(ring_), std::end(ring_), 0.0f);
    std::fill(&spectra_[0][0], &spectra_[0][0] + kSpectraRing * kSpectrumBins, 0.0f);
    frames_ = 0;
    samples_ = 0;
}

void fft_stream::push(float sample) {
    ring_[samples_ % kFrameLength] = sample;
    ++samples_;
    // The first frame comes at sample 2048 and the second at 2176.
    if (samples_ >= kFrameLength && samples_ % kFrameHop == 0) make_frame();
}

void fft_stream::make_frame() {
    // The ring's oldest sample sits where the next one goes.
    const size_t start = samples_ % kFrameLength;
    std::copy(ring_ + start, ring_ + kFrameLength, work_);
    std::copy(ring_, ring_ + start, work_ + (kFrameLength - start));
    for (size_t n = 0; n < kFrameLength; ++n) work_[n] *= hanning_window[n];
    float *bins = spectra_[frames_ % kSpectraRing];
    fft_.power_spectrum(work_, bins);
    if (tap_buffer_ != nullptr) feed_tap(bins);
    if (peaks_ != nullptr) peaks_->stream_flow(*this);
    ++frames_;
}

bool fft_stream::setup_spectral_output(int32_t frequency_shift, int32_t frame_shift, uint32_t rows, int32_t *buffer) {
    disable_spectral_output();
    // A frequency shift above 10 would leave rows without columns. The last test admits powers of
    // two: 8 & 7 is 0, but 6 & 5 is 4.
    if (buffer == nullptr || frequency_shift < 0 || frequency_shift > 10 || frame_shift < 0 || frame_shift > 63 ||
        rows == 0 || (rows & (rows - 1)) != 0)
        return false;
    // The buffer stays the caller's and needs room for rows * (1024 >> s) values, 512 for 8 rows
    // and a shift of 4.
    tap_buffer_ = buffer;
    tap_shift_ = static_cast<uint32_t>(frequency_shift);
    tap_frame_shift_ = static_cast<uint32_t>(frame_shift);
    tap_rows_ = rows;
    return true;
}

void fft_stream::disable_spectral_output() {
    tap_buffer_ = nullptr;
    tap_shift_ = 0;
    tap_frame_shift_ = 0;
    tap_rows_ = 0;
    tap_counter_ = 0;
}

size_t fft_stream::get_spectral_frame_index(uint64_t row) const {
    if (tap_rows_ == 0) return 0;
    return static_cast<size_t>(row % tap_rows_) << (10 - tap_shift_);
}

int32_t *fft_stream::get_spectral_frame(uint64_t row) const {
    if (tap_buffer_ == nullptr) return nullptr;
    return tap_buffer_ + get_spectral_frame_index(row);
}

void fft_stream::feed_tap(const float *bins) {
    if ((frames_ & ((uint64_t{1} << tap_frame_shift_) - 1)) != 0) return;
    int32_t *row = get_spectral_frame(tap_counter_);
    const size_t width = size_t{1} << tap_shift_;
    for (size_t j = 0; j < (kSpectrumBins >> tap_shift_); ++j) {
        int64_t sum = 0;
        for (size_t b = j * width; b < (j + 1) * width; ++b)
            sum += static_cast<int64_t>(1024.0f * std::log2(bins[b] + 1.0f));
        // The shift divides by the number of bins summed, so a column holds their mean log power.
        row[j] = static_cast<int32_t>(sum >> tap_shift_);
    }
    ++tap_counter_;
}

}  // namespace assistant::soundprint
