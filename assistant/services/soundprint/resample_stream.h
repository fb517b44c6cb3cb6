#pragma once
// First stage of the signature extractor: 16-bit mono audio at a supported
// rate becomes floating-point audio at the internal rate of 16000 Hz.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace assistant::soundprint {

class fft_stream;

inline constexpr uint32_t kInternalSampleRate = 16000;
inline constexpr uint32_t kOptionDebugRawAudio = 1u << 16;
inline constexpr uint32_t kOptionDebugInternalAudio = 1u << 17;

// Sample-rate keys 0..6 stand for 0, 8000, 11025, 16000, 32000, 44100, 48000.
uint32_t lookup_key_from_sample_rate(uint32_t rate);
uint32_t lookup_sample_rate_from_key(uint32_t key);

class resample_stream {
  public:
    static bool sample_rate_check(uint32_t rate);

    // Chooses the path for the rate; false (and no path) when unsupported.
    // Every 16 kHz sample is handed to out.
    bool init(uint32_t rate, fft_stream *out);
    bool is_OK() const { return push_ != nullptr; }
    uint32_t sample_rate() const { return rate_; }

    void flow(const int16_t *samples, size_t count);
    void reset();

    // Debug audio: bit 16 keeps the raw input, bit 17 the 16 kHz audio.
    void set_debug_audio_dump_options(uint32_t options);
    void debug_dump_audio_clear();
    const std::vector<int16_t> &raw_debug_audio() const { return raw_audio_; }
    const std::vector<int16_t> &internal_debug_audio() const { return internal_audio_; }

    // Starts the 441:320 counters elsewhere than 0; they are only compared
    // as a difference, so any equal start behaves the same.
    void set_441_320_counters(uint32_t position, uint32_t accumulator);

  private:
    using push_fn = void (resample_stream::*)(const float *, size_t);

    void push_to_fft(const float *x, size_t n);
    void push_2_1_tight(const float *x, size_t n);
    void push_3_1_tight(const float *x, size_t n);
    void push_44100_to_16000(const float *x, size_t n);
    void push_441_to_320_tight(float x);
    void emit(float y);

    push_fn push_ = nullptr;
    uint64_t in_count_ = 0;
    uint64_t mid_count_ = 0;
    uint32_t phase3_ = 0;
    uint32_t pos_441_ = 0;
    uint32_t acc_441_ = 0;
    // Doubled rings: sample i is stored at i and i + size, so the newest L
    // samples are always one contiguous run.
    alignas(16) float ring256_[512] = {};
    alignas(16) float ring64_[128] = {};
    uint32_t rate_ = 0;
    uint32_t debug_options_ = 0;
    fft_stream *out_ = nullptr;
    std::vector<int16_t> raw_audio_;
    std::vector<int16_t> internal_audio_;
};

}  // namespace assistant::soundprint
