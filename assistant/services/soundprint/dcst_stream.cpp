/*
 * Sorts each batch of peaks into three frequency bands and keeps the strongest of each band in
 * frame order. Peaks passed without commit stay at the tail of the bands, where get_dcst_sig
 * includes them, until the next stream_flow cuts the bands back to their committed sizes.
 */
#include "assistant/services/soundprint/dcst_stream.h"

#include <algorithm>

namespace assistant::soundprint {

namespace {

struct Preset {
    uint32_t batch, peaks;
};
constexpr Preset kPresets[4] = {{256, 24}, {128, 14}, {256, 16}, {128, 8}};

}  // namespace

bool dcst_stream::init(uint32_t options) {
    if (set_up_) return false;
    set_up_ = true;
    set_params_from_options(options);
    for (auto &b : bands_) b.reserve(4096);
    reset();
    return true;
}

void dcst_stream::set_params_from_options(uint32_t options) {
    const Preset &p = kPresets[(options >> 8) & 3];
    batch_ = p.batch;
    max_peaks_ = p.peaks;
}

void dcst_stream::stream_flow(const std::vector<fat_spectral_peak_t> &peaks, bool commit) {
    // Drop what an earlier flush added tentatively.
    for (size_t b = 0; b < kBands; ++b) bands_[b].resize(committed_[b]);
    sorted_.assign(peaks.begin(), peaks.end());
    // Stable, so peaks of equal magnitude keep their order of arrival and the choice at the limit
    // is repeatable.
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const fat_spectral_peak_t &a, const fat_spectral_peak_t &b) { return a.magnitude > b.magnitude; });
    for (size_t b = 0; b < kBands; ++b) {
        std::vector<spectral_peak_t> &list = bands_[b];
        const size_t first = list.size();
        for (const fat_spectral_peak_t &p : sorted_) {
            // The limit counts this batch's peaks alone: with 100 already in the band and a limit
            // of 24, the loop stops at 124.
            if (list.size() - first >= max_peaks_) break;
            if (p.frequency >= FREQ_BAND_BOUNDS_FLOAT[b] && p.frequency < FREQ_BAND_BOUNDS_FLOAT[b + 1])
                list.push_back({p.frame, p.frequency, p.magnitude});
        }
        std::stable_sort(list.begin() + static_cast<std::ptrdiff_t>(first), list.end(),
                         [](const spectral_peak_t &x, const spectral_peak_t &y) { return x.frame < y.frame; });
    }
    if (commit) {
        for (size_t b = 0; b < kBands; ++b) committed_[b] = bands_[b].size();
        committed_frames_ += batch_;
    }
    frames_seen_ += batch_;
}

void dcst_stream::clear_buffers() {
    for (size_t b = 0; b < kBands; ++b) {
        bands_[b].clear();
        committed_[b] = 0;
    }
    stream_pos_ += committed_frames_;
    committed_frames_ = 0;
}

void dcst_stream::reset() {
    stream_pos_ = 0;
    frames_seen_ = 0;
    // Zeroed before clear_buffers, which adds it to stream_pos_; the other way round the position
    // would not come back to 0.
    committed_frames_ = 0;
    clear_buffers();
}

sig_chain dcst_stream::get_dcst_sig() const {
    sig_chain chain(kBands);
    for (size_t b = 0; b < kBands; ++b) {
        chain[b].tag = kBandTagBase + static_cast<uint32_t>(b);
        spectral_peak_compact_t::convert_array(bands_[b], chain[b].payload);
    }
    return chain;
}

}  // namespace assistant::soundprint
