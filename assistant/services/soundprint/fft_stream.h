#pragma once
// Spectrum stage of the signature extractor: the 16 kHz stream is cut into
// 2048-sample frames every 128 samples and each becomes a 1024-bin power
// spectrum.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/vdsp/vdsp.h"

namespace assistant::soundprint {

inline constexpr size_t kFrameLength = 2048;
inline constexpr size_t kFrameHop = 128;
inline constexpr size_t kSpectrumBins = 1024;
inline constexpr size_t kSpectraRing = 64;
inline constexpr float kPowerFloor = 1e-10f;

// In filter_tables.cpp. w[n] = 0.5 - 0.5 cos(2 pi (n + 1) / 2049): a 2049-point Hann window
// without its zero end.
extern const float hanning_window[kFrameLength];

class XPH_FFT {
  public:
    bool init();
    // In place: in holds 2048 samples, out gets the 1024 power bins.
    void power_spectrum(const float *in, float *out);

  private:
    std::unique_ptr<platform::vdsp::FftSetup> setup_;
    alignas(16) float re_[kSpectrumBins] = {};
    alignas(16) float im_[kSpectrumBins] = {};
};

class rcst_stream;

class fft_stream {
  public:
    // Each frame is handed to the peak stage, when set.
    void set_peak_stage(rcst_stream *peaks) { peaks_ = peaks; }
    bool init();
    void reset();
    void push(float sample);

    uint64_t frame_count() const { return frames_; }
    uint64_t sample_count() const { return samples_; }
    // Spectrum of frame f, valid while f is one of the last 64 frames.
    const float *spectrum(uint64_t frame) const { return spectra_[frame % kSpectraRing]; }
    // Writable for stages fed spectra made elsewhere (the peak stage's tests).
    float *spectrum(uint64_t frame) { return spectra_[frame % kSpectraRing]; }

    // The spectral tap: rows of 1024 >> s log-power sums for every frame
    // whose low e bits are zero, into a caller's ring of R rows.
    // False, with the tap left off, unless 0 <= s <= 10, 0 <= e < 64, R is a
    // power of two and the buffer is set.
    bool setup_spectral_output(int32_t frequency_shift, int32_t frame_shift, uint32_t rows, int32_t *buffer);
    void disable_spectral_output();
    uint64_t get_current_spectral_frame_index() const { return tap_counter_; }
    int32_t *get_spectral_frame(uint64_t row) const;
    size_t get_spectral_frame_index(uint64_t row) const;

  private:
    void make_frame();
    void feed_tap(const float *bins);

    alignas(16) float ring_[kFrameLength] = {};
    alignas(16) float spectra_[kSpectraRing][kSpectrumBins] = {};
    alignas(16) float work_[kFrameLength] = {};
    uint64_t frames_ = 0;
    uint64_t samples_ = 0;
    XPH_FFT fft_;
    int32_t *tap_buffer_ = nullptr;
    uint32_t tap_shift_ = 0;
    uint32_t tap_frame_shift_ = 0;
    uint64_t tap_counter_ = 0;
    uint32_t tap_rows_ = 0;
    rcst_stream *peaks_ = nullptr;
};

}  // namespace assistant::soundprint
