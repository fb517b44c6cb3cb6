#include "assistant/services/soundprint/xeph_sigx.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace assistant::soundprint {

namespace {

uint32_t kind_of(signature_type type) { return type == 3 ? 5 : type == 4 ? 2 : 4; }

}  // namespace

bool sig_extractor_pipe::init(signature_type type, uint32_t rate, uint32_t options) {
    pending_.clear();
    has_pending_ = false;
    type_ = type;
    options_ = options;
    total_samples_ = 0;
    if (!band_.init(options)) return false;
    peaks_.init(type == 4 ? nullptr : &band_);
    if (!spectra_.init()) return false;
    spectra_.set_peak_stage(&peaks_);
    if (!resampler_.init(rate, &spectra_)) return false;
    resampler_.set_debug_audio_dump_options(options);
    if (!info_.init(rate, kInternalSampleRate)) return false;
    info_.set_signature_kind(kind_of(type));
    return true;
}

void sig_extractor_pipe::flow(const int16_t *samples, size_t count) {
    info_.set_timestamp((options_ & kOptionNoTimestamp) != 0);
    total_samples_ += count;
    resampler_.flow(samples, count);
}

void sig_extractor_pipe::freeze_signature() {
    if (type_ == 1 || type_ == 2) peaks_.stream_flush();
    pending_ = type_ == 4 ? peaks_.get_rcst_sig() : band_.get_dcst_sig();
    // Type 4's raw peaks already hold tag 16000: the 16 kHz copy is left out.
    const bool internal = (options_ & kOptionDebugInternalAudio) != 0 && type_ != 4;
    const bool raw = (options_ & kOptionDebugRawAudio) != 0 && !(options_ & kOptionDebugInternalAudio);
    if (internal || raw) {
        const std::vector<int16_t> &audio = internal ? resampler_.internal_debug_audio() : resampler_.raw_debug_audio();
        sig_chain one(1);
        one[0].tag = internal ? kInternalSampleRate : resampler_.sample_rate();
        one[0].payload.resize(audio.size() * sizeof(int16_t));
        if (!audio.empty()) std::memcpy(one[0].payload.data(), audio.data(), one[0].payload.size());
        merge(pending_, std::move(one));
    }
    info_.set_stream_pos_and_length(static_cast<uint64_t>(band_.stream_position()),
                                    static_cast<uint32_t>(band_.committed_frames()));
    info_.set_audio_sample_length(total_samples_);
    has_pending_ = true;
}

int sig_extractor_pipe::write_signature_from_sx_to_vector(std::vector<uint8_t> &out) {
    if (options_ & kOptionNewFormat)
        write_signature_new(pending_, info_, false, out);
    else
        write_signature_legacy(pending_, info_, out);
    pending_.clear();
    has_pending_ = false;
    if (type_ == 3) {
        band_.clear_buffers();
        resampler_.debug_dump_audio_clear();
    }
    return 0;
}

void sig_extractor_pipe::reset() {
    total_samples_ = 0;
    resampler_.reset();
    spectra_.reset();
    peaks_.reset();
    band_.reset();
    if (has_pending_) {
        std::fputs("warning: sig ptr not free\n", stderr);
        pending_.clear();
        has_pending_ = false;
    }
    info_.clear();
    // The kind belongs to the type, which a reset keeps.
    info_.set_signature_kind(kind_of(type_));
}

int32_t XEPH_SIGX::init(signature_type type, uint32_t rate, uint32_t options) {
    if (pipe_) return kStatusAlreadyInitialized;
    if (!resample_stream::sample_rate_check(rate)) {
        std::fprintf(stderr, "Error: unsupported sample rate %d!\n", static_cast<int>(rate));
        return kStatusUnsupportedRate;
    }
    if (type < 1 || type > 4) return kStatusBadType;
    if (type == 3) options |= 1u << 8;
    std::unique_ptr<sig_extractor_pipe> pipe(new (std::nothrow) sig_extractor_pipe);
    if (!pipe) {
        std::fputs("malloc failed\n", stderr);
        return kStatusSetupFailed;
    }
    if (!pipe->init(type, rate, options) || !pipe->is_OK()) return kStatusSetupFailed;
    pipe_ = std::move(pipe);
    return kStatusOK;
}

int32_t XEPH_SIGX::flow(const int16_t *samples, int32_t count) {
    if (!pipe_ || count < 0 || (count > 0 && samples == nullptr)) return kStatusProcessingFailed;
    pipe_->flow(samples, static_cast<size_t>(count));
    return kStatusOK;
}

int32_t XEPH_SIGX::get_signature(std::vector<uint8_t> &out) {
    if (!pipe_) return kStatusProcessingFailed;
    pipe_->freeze_signature();
    pipe_->write_signature_from_sx_to_vector(out);
    return kStatusOK;
}

int32_t XEPH_SIGX::reset() {
    if (!pipe_) return kStatusResetFailed;
    pipe_->reset();
    return kStatusOK;
}

const char *XEPH_SIGX::getVersion() { return "soundprint extractor 1.0"; }

bool XEPH_SIGX::setup_spectral_output(int32_t frequency_shift, int32_t frame_shift, uint32_t rows, int32_t *buffer) {
    return pipe_ && pipe_->spectra().setup_spectral_output(frequency_shift, frame_shift, rows, buffer);
}
uint64_t XEPH_SIGX::get_current_spectral_frame_index() const {
    return pipe_ ? pipe_->spectra().get_current_spectral_frame_index() : 0;
}
int32_t *XEPH_SIGX::get_spectral_frame(uint64_t row) const {
    return pipe_ ? pipe_->spectra().get_spectral_frame(row) : nullptr;
}
size_t XEPH_SIGX::get_spectral_frame_index(uint64_t row) const {
    return pipe_ ? pipe_->spectra().get_spectral_frame_index(row) : 0;
}
void XEPH_SIGX::disable_spectral_output() {
    if (pipe_) pipe_->spectra().disable_spectral_output();
}

}  // namespace assistant::soundprint
