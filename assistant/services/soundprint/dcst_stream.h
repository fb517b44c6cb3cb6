#pragma once
// Band stage of the signature extractor: per batch of frames, the strongest
// peaks of each of three frequency bands are kept.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "assistant/services/soundprint/sig_chain.h"
#include "assistant/services/soundprint/sig_records.h"

namespace assistant::soundprint {

// A peak as found.
struct fat_spectral_peak_t {
    int32_t frame = 0;
    uint16_t frequency = 0;  // 1/64 bin
    uint16_t magnitude = 0;
    uint16_t time_curvature = 0;
    uint16_t frequency_curvature = 0;
};
static_assert(sizeof(fat_spectral_peak_t) == 12);

inline constexpr size_t kBands = 3;
// Frequency units (1/64 bin), despite the name; band b is [b, b+1).
inline constexpr uint32_t FREQ_BAND_BOUNDS_FLOAT[kBands + 1] = {2048, 4259, 11878, 28672};

class dcst_stream {
  public:
    // Batch length and peaks per band from option bits 8-9; false when
    // already set up.
    bool init(uint32_t options);
    void set_params_from_options(uint32_t options);

    void stream_flow(const std::vector<fat_spectral_peak_t> &peaks, bool commit);
    void clear_buffers();
    void reset();
    sig_chain get_dcst_sig() const;

    uint32_t batch_frames() const { return batch_; }
    uint32_t peaks_per_band() const { return max_peaks_; }
    int64_t stream_position() const { return stream_pos_; }
    int64_t committed_frames() const { return committed_frames_; }
    int64_t frames_seen() const { return frames_seen_; }
    const std::vector<spectral_peak_t> &band(size_t b) const { return bands_[b]; }

  private:
    bool set_up_ = false;
    uint32_t max_peaks_ = 24;
    uint32_t batch_ = 256;
    int64_t stream_pos_ = 0;
    int64_t frames_seen_ = 0;
    int64_t committed_frames_ = 0;
    size_t committed_[kBands] = {};
    std::vector<spectral_peak_t> bands_[kBands];
    std::vector<fat_spectral_peak_t> sorted_;
};

}  // namespace assistant::soundprint
