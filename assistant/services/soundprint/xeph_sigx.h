#pragma once
// Front of the signature extractor: 16-bit mono audio in, an acoustic
// signature out. Every operation answers a status code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "assistant/services/soundprint/dcst_stream.h"
#include "assistant/services/soundprint/fft_stream.h"
#include "assistant/services/soundprint/rcst_stream.h"
#include "assistant/services/soundprint/resample_stream.h"
#include "assistant/services/soundprint/sig_chain.h"
#include "assistant/services/soundprint/sig_records.h"

namespace assistant::soundprint {

using signature_type = uint32_t;
using XEPH_SIGINFO = sig_sample_info;

inline constexpr uint32_t kOptionNoTimestamp = 1u << 11;
inline constexpr uint32_t kOptionNewFormat = 1u << 12;

inline constexpr int32_t kStatusOK = 0;
inline constexpr int32_t kStatusUnsupportedRate = -6;
inline constexpr int32_t kStatusBadType = -7;
inline constexpr int32_t kStatusProcessingFailed = -13;
inline constexpr int32_t kStatusAlreadyInitialized = -26;
inline constexpr int32_t kStatusSetupFailed = -30;
inline constexpr int32_t kStatusResetFailed = -9999;

class sig_extractor_pipe {
  public:
    bool init(signature_type type, uint32_t rate, uint32_t options);
    void flow(const int16_t *samples, size_t count);
    void freeze_signature();
    int write_signature_from_sx_to_vector(std::vector<uint8_t> &out);
    void reset();
    bool is_OK() const { return resampler_.is_OK(); }
    const sig_sample_info &info() const { return info_; }
    fft_stream &spectra() { return spectra_; }

  private:
    dcst_stream band_;
    rcst_stream peaks_;
    fft_stream spectra_;
    resample_stream resampler_;
    sig_chain pending_;
    bool has_pending_ = false;
    sig_sample_info info_;
    signature_type type_ = 0;
    uint32_t options_ = 0;
    uint64_t total_samples_ = 0;
};

class XEPH_SIGX {
  public:
    int32_t init(signature_type type, uint32_t rate, uint32_t options);
    // count signed 16-bit samples in the machine's byte order; a negative
    // count is refused.
    int32_t flow(const int16_t *samples, int32_t count);
    int32_t get_signature(std::vector<uint8_t> &out);
    int32_t reset();
    const XEPH_SIGINFO *get_sig_info() const { return pipe_ ? &pipe_->info() : nullptr; }
    static const char *getVersion();

    bool setup_spectral_output(int32_t frequency_shift, int32_t frame_shift, uint32_t rows, int32_t *buffer);
    uint64_t get_current_spectral_frame_index() const;
    int32_t *get_spectral_frame(uint64_t row) const;
    size_t get_spectral_frame_index(uint64_t row) const;
    void disable_spectral_output();

  private:
    std::unique_ptr<sig_extractor_pipe> pipe_;
};

}  // namespace assistant::soundprint
