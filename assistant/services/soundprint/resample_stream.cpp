/*
 * Brings 16-bit audio at one of four rates to 16 kHz and pushes it, sample by sample, into the
 * spectrum stage. init picks the push_ function for the rate, and flow converts the input to float
 * in runs of at most 64 and hands them over. Rings and counters carry over between calls, so the
 * way a stream is split does not change the output. At 44100 Hz two filters follow each other, to
 * 22050 and then by 320/441 to 16000.
 */
#include "assistant/services/soundprint/resample_stream.h"

#include <algorithm>
#include <cmath>

#include "assistant/services/soundprint/fft_stream.h"
#include "assistant/services/soundprint/filter_tables.h"

namespace assistant::soundprint {

namespace {

// The index is the key, and 0 stands for an unknown rate. The table also lists 8000 and 11025,
// which resample_stream::init refuses.
constexpr uint32_t kRateByKey[] = {0, 8000, 11025, 16000, 32000, 44100, 48000};
constexpr size_t kChunk = 64;

// y = sum of the newest L samples times the taps, oldest first. Every table
// is a multiple of 8 long (checked); eight partial sums in a fixed order let the loop
// use vector lanes and give the same bits on every compiler.
template <size_t Length>
float fir(const float *newest_run, const float *taps) {
    static_assert(Length % 8 == 0);
    float acc[8] = {};
    for (size_t j = 0; j < Length; j += 8)
        for (size_t l = 0; l < 8; ++l) acc[l] += newest_run[j + l] * taps[j + l];
    return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

}  // namespace

uint32_t lookup_key_from_sample_rate(uint32_t rate) {
    for (uint32_t key = 1; key < std::size(kRateByKey); ++key)
        if (kRateByKey[key] == rate) return key;
    return 0;
}

uint32_t lookup_sample_rate_from_key(uint32_t key) {
    return key < std::size(kRateByKey) ? kRateByKey[key] : 0;
}

// Has to name the same rates as the switch in init.
bool resample_stream::sample_rate_check(uint32_t rate) {
    return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

bool resample_stream::init(uint32_t rate, fft_stream *out) {
    out_ = out;
    rate_ = rate;
    switch (rate) {
    case 16000: push_ = &resample_stream::push_to_fft; break;
    case 32000: push_ = &resample_stream::push_2_1_tight; break;
    case 48000: push_ = &resample_stream::push_3_1_tight; break;
    case 44100: push_ = &resample_stream::push_44100_to_16000; break;
    default: push_ = nullptr; break;
    }
    reset();
    return push_ != nullptr;
}

void resample_stream::reset() {
    in_count_ = 0;
    mid_count_ = 0;
    phase3_ = 0;
    pos_441_ = 0;
    acc_441_ = 0;
    std::fill(std::begin(ring256_), std::end(ring256_), 0.0f);
    std::fill(std::begin(ring64_), std::end(ring64_), 0.0f);
    debug_dump_audio_clear();
}

void resample_stream::set_441_320_counters(uint32_t position, uint32_t accumulator) {
    pos_441_ = position;
    acc_441_ = accumulator;
}

void resample_stream::set_debug_audio_dump_options(uint32_t options) {
    debug_options_ = options & (kOptionDebugRawAudio | kOptionDebugInternalAudio);
    // Cleared first, so that shrink_to_fit can give back the memory of a dump that is turned off.
    // The raw reserve below is twelve seconds at rate_, so init comes before this call.
    debug_dump_audio_clear();
    raw_audio_.shrink_to_fit();
    internal_audio_.shrink_to_fit();
    if (debug_options_ & kOptionDebugRawAudio) raw_audio_.reserve(size_t{rate_} * 12);
    if (debug_options_ & kOptionDebugInternalAudio) internal_audio_.reserve(size_t{rate_} * 12);
}

void resample_stream::debug_dump_audio_clear() {
    raw_audio_.clear();
    internal_audio_.clear();
}

void resample_stream::flow(const int16_t *samples, size_t count) {
    if (push_ == nullptr || samples == nullptr) return;
    if (debug_options_ & kOptionDebugRawAudio) raw_audio_.insert(raw_audio_.end(), samples, samples + count);
    alignas(16) float chunk[kChunk];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kChunk, count - done);
        for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(samples[done + i]);
        (this->*push_)(chunk, n);
        done += n;
    }
}

void resample_stream::emit(float y) {
    if (debug_options_ & kOptionDebugInternalAudio) {
        // A filter can overshoot the 16-bit range, and converting such a float to int16_t is
        // undefined. The spectrum stage gets the unclamped value.
        const float clamped = std::clamp(y, -32768.0f, 32767.0f);
        internal_audio_.push_back(static_cast<int16_t>(clamped));
    }
    if (out_ != nullptr) out_->push(y);
}

void resample_stream::push_to_fft(const float *x, size_t n) {
    for (size_t i = 0; i < n; ++i) emit(x[i]);
    in_count_ += n;
}

void resample_stream::push_2_1_tight(const float *x, size_t n) {
    constexpr size_t L = std::size(decimation_2_1_tight_table);
    for (size_t i = 0; i < n; ++i) {
        const size_t slot = in_count_ % 256;
        // Stored twice, 256 apart, so the newest L samples lie in one run without wrapping. For
        // slot 10 and L 64 that run is 203 to 266.
        ring256_[slot] = ring256_[slot + 256] = x[i];
        if (in_count_ % 2 == 1) emit(fir<L>(&ring256_[slot + 256 - L + 1], decimation_2_1_tight_table));
        ++in_count_;
    }
}

void resample_stream::push_3_1_tight(const float *x, size_t n) {
    constexpr size_t L = std::size(decimation_3_1_tight_table);
    for (size_t i = 0; i < n; ++i) {
        const size_t slot = in_count_ % 256;
        ring256_[slot] = ring256_[slot + 256] = x[i];
        ++in_count_;
        // The phase is kept across calls, because a run of 64 samples is not a multiple of three.
        if (++phase3_ == 3) {
            phase3_ = 0;
            emit(fir<L>(&ring256_[slot + 256 - L + 1], decimation_3_1_tight_table));
        }
    }
}

void resample_stream::push_44100_to_16000(const float *x, size_t n) {
    constexpr size_t L = std::size(decimation_2_1_loose_table);
    for (size_t i = 0; i < n; ++i) {
        const size_t slot = in_count_ % 64;
        ring64_[slot] = ring64_[slot + 64] = x[i];
        // Even counts give the output here, so the first sample already yields one; push_2_1_tight
        // waits for the second.
        if (in_count_ % 2 == 0) push_441_to_320_tight(fir<L>(&ring64_[slot + 64 - L + 1], decimation_2_1_loose_table));
        ++in_count_;
    }
}

void resample_stream::push_441_to_320_tight(float x) {
    constexpr size_t L = 56;
    // At this rate ring256_ holds the 22050 Hz samples, counted by mid_count_; the other functions
    // that write it serve other rates.
    const size_t slot = mid_count_ % 256;
    ring256_[slot] = ring256_[slot + 256] = x;
    ++mid_count_;
    const float *run = &ring256_[slot + 256 - L + 1];
    // Unsigned difference: both counters wrap together, never overflow.
    for (uint32_t d; (d = acc_441_ - pos_441_) < 320; acc_441_ += 441)
        emit(fir<L>(run, &polyphase_coeffs_441_320[(319 - d) * L]));
    pos_441_ += 320;
}

}  // namespace assistant::soundprint
