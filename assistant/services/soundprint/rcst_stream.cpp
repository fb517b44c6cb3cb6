/*
 * Picks spectral peaks by testing each bin, 45 frames late, against running maxima of its
 * surroundings. stream_flow has to be called once per spectrum frame, since its own count selects
 * the spectrum to read. With a band stage, peaks wait in pending_ until their batch is due and are
 * then committed; without one they pile up for get_rcst_sig.
 */
#include "assistant/services/soundprint/rcst_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace assistant::soundprint {

float log_magnitude(float x) { return (std::log(std::max(x, 0.015625f)) + 4.158883f) * 1477.3197f; }

fat_spectral_peak_t set_peak(int32_t t, size_t k, const float *prev, const float *cur, const float *next) {
    const float M = log_magnitude(cur[k]);
    const float L = log_magnitude(cur[k - 1]);
    const float U = log_magnitude(cur[k + 1]);
    const float P = log_magnitude(prev[k]);
    const float N = log_magnitude(next[k]);
    const float fc = 2 * M - (L + U);
    const float tc = std::max(0.0f, 2 * M - (P + N));
    fat_spectral_peak_t p;
    p.frame = t;
    // Top of a parabola through the three bins, in 1/64 bin. With L 800, M 1000, U 900 and k 100,
    // fc is 300, the offset 32 * 100 / 300 is cut to 10 and the frequency is 6410.
    const int32_t offset = fc > 0 ? static_cast<int32_t>(32 * (U - L) / fc) : 0;
    p.frequency = static_cast<uint16_t>(static_cast<int32_t>(64 * k) + offset);
    p.magnitude = static_cast<uint16_t>(M);
    p.time_curvature = static_cast<uint16_t>(std::min(2 * tc, 32767.0f));
    p.frequency_curvature = static_cast<uint16_t>(fc > 0 ? std::min(fc, 32767.0f) : 0.0f);
    return p;
}

void rcst_stream::init(dcst_stream *band) {
    band_ = band;
    pending_.reserve(band != nullptr ? 699050 : 144);
    reset();
}

void rcst_stream::reset() {
    frames_ = 0;
    due_ = band_ != nullptr ? band_->batch_frames() : 0;
    std::memset(ring_, 0, sizeof ring_);
    pending_.clear();
}

void rcst_stream::stream_flow(const fft_stream &spectra) {
    const int64_t F = frames_;
    float *D = slot(F);
    std::memcpy(D, spectra.spectrum(static_cast<uint64_t>(F)), sizeof ring_[0]);
    for (size_t k = 0; k + 2 < kSpectrumBins; ++k) D[k] = std::max(D[k], std::max(D[k + 1], D[k + 2]));
    // A slot is widened three times as later frames arrive, to 2, 4 and then 7 frames. A finished
    // slot f holds the maximum over frames f to f + 6 and bins k to k + 2.
    float *r1 = slot(F - 1), *r3 = slot(F - 3), *r6 = slot(F - 6);
    for (size_t k = 0; k < kSpectrumBins; ++k) {
        r1[k] = std::max(r1[k], D[k]);
        r3[k] = std::max(r3[k], r1[k]);
        r6[k] = std::max(r6[k], r3[k]);
    }

    if (F >= kPeakDelayFrames) {
        const int64_t t = F - kPeakDelayFrames;
        const float *S = spectra.spectrum(static_cast<uint64_t>(t));
        const float *near = slot(t - 3);
        // These rows together cover t - 45 to t + 45 except t itself. The newest, slot(t + 39),
        // was finished just above, which is why the decision has to wait 45 frames.
        const float *far[14] = {slot(t - 7), slot(t + 1)};
        for (int i = 0; i < 6; ++i) {
            far[2 + i] = slot(t + 4 + 7 * i);
            far[8 + i] = slot(t - 10 - 7 * i);
        }
        for (size_t k = 10; k <= 1013; ++k) {
            const float X = S[k];
            if (X < 0.015625f || X < near[k - 1]) continue;
            const float side = std::max({near[k + 1], near[k - 3], near[k + 2], near[k - 4], near[k + 5], near[k - 7],
                                         near[k + 8], near[k - 10]});
            if (!(X > side)) continue;
            bool stands_out = true;
            for (const float *row : far) stands_out = stands_out && X > row[k - 1];
            if (!stands_out) continue;
            pending_.push_back(set_peak(static_cast<int32_t>(t), k, spectra.spectrum(static_cast<uint64_t>(t - 1)), S,
                                        spectra.spectrum(static_cast<uint64_t>(t + 1))));
        }
    }

    // Frames up to F - 45 are decided, which makes F - 44 of them; a first batch of 256 is handed
    // on at F = 300.
    if (band_ != nullptr && F - (kPeakDelayFrames - 1) >= due_) {
        band_->stream_flow(pending_, true);
        pending_.clear();
        due_ += band_->batch_frames();
    }
    ++frames_;
}

void rcst_stream::stream_flush() {
    // pending_ is kept, because the band stage drops uncommitted peaks at its next flow and needs
    // them again in the full batch.
    if (band_ != nullptr) band_->stream_flow(pending_, false);
}

sig_chain rcst_stream::get_rcst_sig() const {
    sig_chain chain(1);
    chain[0].tag = 16000;
    chain[0].payload.resize(pending_.size() * sizeof(fat_spectral_peak_t));
    if (!pending_.empty()) std::memcpy(chain[0].payload.data(), pending_.data(), chain[0].payload.size());
    return chain;
}

}  // namespace assistant::soundprint
