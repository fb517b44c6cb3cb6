#pragma once
// Peak stage of the signature extractor: local maxima that stand out over
// +-45 frames at +-1 bin and +-10 bins at +-3 frames, decided 45 frames late.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "assistant/services/soundprint/dcst_stream.h"
#include "assistant/services/soundprint/fft_stream.h"

namespace assistant::soundprint {

inline constexpr int64_t kPeakDelayFrames = 45;

// v(x) = 1024 log2(64 max(x, 1/64)), in single precision.
float log_magnitude(float x);

// Fills a peak of frame t, bin k (10..1013) from frames t-1, t and t+1.
// A curvature of 0 or less across bins keeps offset 0 and curvature 0; a
// negative one across frames counts as 0.
fat_spectral_peak_t set_peak(int32_t t, size_t k, const float *prev, const float *cur, const float *next);

class rcst_stream {
  public:
    // band is null for signature type 4 (raw peaks only).
    void init(dcst_stream *band);
    // One call per spectrum frame, right after the spectrum stage made it.
    void stream_flow(const fft_stream &spectra);
    void stream_flush();
    void reset();
    sig_chain get_rcst_sig() const;

    const std::vector<fat_spectral_peak_t> &pending() const { return pending_; }
    int64_t frame_count() const { return frames_; }

  private:
    float *slot(int64_t frame) { return ring_[((frame % 128) + 128) % 128]; }

    int64_t frames_ = 0;
    alignas(16) float ring_[128][kSpectrumBins] = {};
    std::vector<fat_spectral_peak_t> pending_;
    dcst_stream *band_ = nullptr;
    int64_t due_ = 0;
};

}  // namespace assistant::soundprint
