/*
 * Converts peaks, search information and sample information to and from little-endian bytes, one
 * byte at a time, so the result does not depend on the host's byte order or struct layout. Peaks
 * are delta-coded by frame, and the decoder repeats the encoder's running frame number. The sample
 * information packs several fields into 64-bit words, so its setters mask their value and keep the
 * neighbouring bits they do not own. Its init has to come before the setters, because it clears
 * what they store.
 */
#include "assistant/services/soundprint/sig_records.h"

#include <chrono>
#include <cstring>

#include "assistant/services/soundprint/resample_stream.h"

namespace assistant::soundprint {

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned first, which keeps the shift by 24 out of signed arithmetic.
uint32_t get32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t get64(const uint8_t *p) { return uint64_t{get32(p)} | (uint64_t{get32(p + 4)} << 32); }

}  // namespace

// Frames 300 and 301 become three records: a marker with 300, a peak with delta 0 and a peak with
// delta 1. Counting starts at frame 0 in each call, so the records of one call must be decoded on
// their own.
void spectral_peak_compact_t::convert_array(const spectral_peak_t *peaks, size_t count, std::vector<uint8_t> &out) {
    uint32_t last = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t frame = static_cast<uint32_t>(peaks[i].frame);
        uint8_t record[kSize];
        // A delta of 255 would look like the marker, so 254 is the largest stored directly. A
        // frame below the last one wraps to a large unsigned difference and normally takes the
        // marker as well.
        if (frame - last >= 255) {
            record[0] = kFrameMarker;
            put32(record + 1, frame);
            out.insert(out.end(), record, record + kSize);
            // Makes the peak that follows the marker carry delta 0.
            last = frame;
        }
        record[0] = static_cast<uint8_t>(frame - last);
        put16(record + 1, peaks[i].magnitude);
        put16(record + 3, peaks[i].frequency);
        out.insert(out.end(), record, record + kSize);
        last = frame;
    }
}

// Appends to out without clearing it.
void spectral_peak_compact_t::convert_array(const uint8_t *records, size_t size, std::vector<spectral_peak_t> &out) {
    uint32_t frame = 0;
    for (size_t at = 0; at + kSize <= size; at += kSize) {
        const uint8_t *r = records + at;
        // A marker only moves the frame number and yields no peak.
        if (r[0] == kFrameMarker) {
            frame = get32(r + 1);
            continue;
        }
        frame += r[0];
        // The record holds magnitude before frequency, the struct frequency before magnitude,
        // hence the crossed offsets.
        out.push_back({static_cast<int32_t>(frame), get16(r + 3), get16(r + 1)});
    }
}

// On a false return sum is left untouched; zero bytes give a sum of 0.
bool checksum(const uint8_t *data, size_t size, uint32_t *sum) {
    if (size % 4 != 0) return false;
    uint32_t s = 0;
    for (size_t i = 0; i < size; i += 4) s += get32(data + i);
    *sum = s;
    return true;
}

// The shorter of the audio length and the analysis limit: 16000 samples give 2 s, and 800000
// samples (100 s) give 60 s with the default limit.
float fp_search_info::get_analysis_length_secs() const {
    const float from_samples = static_cast<float>(samples_8k) / 8000.0f;
    return from_samples < analysis_secs ? from_samples : analysis_secs;
}

std::array<uint8_t, fp_search_info::kSize> fp_search_info::bytes() const {
    std::array<uint8_t, kSize> b{};
    put32(&b[0], kMarker);
    put32(&b[4], samples_8k);
    put32(&b[8], reserved);
    put32(&b[12], word3);
    put32(&b[16], word4);
    uint32_t secs;
    // Stores the float's bit pattern, not a converted integer.
    std::memcpy(&secs, &analysis_secs, sizeof secs);
    put32(&b[20], secs);
    return b;
}

bool fp_search_info::parse(const uint8_t *data, size_t size, fp_search_info *out) {
    // The size is tested first, so an empty payload is never read. On failure out keeps its old
    // values.
    if (size != kSize || get32(data) != kMarker) return false;
    out->samples_8k = get32(data + 4);
    out->reserved = get32(data + 8);
    out->word3 = get32(data + 12);
    out->word4 = get32(data + 16);
    const uint32_t secs = get32(data + 20);
    std::memcpy(&out->analysis_secs, &secs, sizeof secs);
    return true;
}

// The rate key goes to bits 59-62 and the internal-rate flag to bit 63. Input and internal rate of
// 16000 give key 3 and a top byte of 0x98. An unsupported internal rate returns before anything is
// changed.
bool sig_sample_info::init(uint32_t input_rate, uint32_t internal_rate) {
    if (internal_rate != 8000 && internal_rate != 16000) return false;
    time_word_ = 0;
    time_word_ |= uint64_t{lookup_key_from_sample_rate(input_rate) & 0xF} << 59;
    if (internal_rate == 16000) time_word_ |= uint64_t{1} << 63;
    clear();
    return true;
}

void sig_sample_info::clear() {
    // Clears the timestamp and its kind but keeps the rate bits above them, so the record can be
    // used for a new stream without another init.
    time_word_ &= ~kMask56 & ~(uint64_t{7} << 56);
    check_ = kInMemoryCheck;
    data_size_ = 0;
    track_id_ = 0;
    stream_word_ = 0;
    sample_word_ = 0;
}

// Without a clock only the 56 time bits are zeroed; the kind bits stay as they are.
void sig_sample_info::set_timestamp(bool no_clock) {
    if (no_clock) {
        time_word_ &= ~kMask56;
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    set_timestamp_usec(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

void sig_sample_info::set_timestamp_usec(uint64_t usec) {
    time_word_ = (time_word_ & ~kMask56 & ~(uint64_t{7} << 56)) | (usec & kMask56) | (uint64_t{1} << 56);
}

// Values that do not fit are cut to their low bits, not clamped: a length of 1 << 24 is stored as
// 0.
void sig_sample_info::set_stream_pos_and_length(uint64_t position, uint32_t length) {
    stream_word_ = (position & kMask40) | (uint64_t{length & 0xFFFFFF} << 40);
}

void sig_sample_info::set_audio_sample_length(uint64_t samples) {
    sample_word_ = (sample_word_ & ~kMask48) | (samples & kMask48);
}

// The kind sits in bits 48-50, and the sample count below it is kept.
void sig_sample_info::set_signature_kind(uint32_t kind) {
    sample_word_ = (sample_word_ & kMask48) | (uint64_t{kind & 7} << 48);
}

uint32_t sig_sample_info::get_raw_sample_rate() const {
    return lookup_sample_rate_from_key(static_cast<uint32_t>((time_word_ >> 59) & 0xF));
}

double sig_sample_info::get_sample_length_time() const {
    const uint32_t rate = get_raw_sample_rate();
    // A rate of 0 would otherwise divide by zero. 88200 samples at 44100 Hz give 2.0.
    return rate == 0 ? 0.0 : static_cast<double>(get_sample_length_samples()) / rate;
}

void sig_sample_info::get_stream_pos_and_length(uint64_t *position, uint32_t *length) const {
    *position = stream_word_ & kMask40;
    *length = static_cast<uint32_t>(stream_word_ >> 40);
}

std::array<uint8_t, sig_sample_info::kSize> sig_sample_info::bytes() const {
    std::array<uint8_t, kSize> b{};
    put32(&b[0], kMagic);
    put32(&b[4], check_);
    put32(&b[8], data_size_);
    put32(&b[12], 0);
    put64(&b[16], track_id_);
    put64(&b[24], time_word_);
    put64(&b[32], stream_word_);
    put64(&b[40], sample_word_);
    return b;
}

// The check word is loaded without being compared, and the word at byte 12 is not read.
bool sig_sample_info::parse(const uint8_t *data, size_t size, sig_sample_info *out) {
    if (size != kSize || get32(data) != kMagic) return false;
    out->check_ = get32(data + 4);
    out->data_size_ = get32(data + 8);
    out->track_id_ = get64(data + 16);
    out->time_word_ = get64(data + 24);
    out->stream_word_ = get64(data + 32);
    out->sample_word_ = get64(data + 40);
    return true;
}

}  // namespace assistant::soundprint
