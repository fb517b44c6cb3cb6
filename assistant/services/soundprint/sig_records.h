#pragma once
// Records of an acoustic signature: the 5-byte compact peak record, the
// search information and the sample information. All fields little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace assistant::soundprint {

// A kept peak.
struct spectral_peak_t {
    int32_t frame = 0;
    uint16_t frequency = 0;
    uint16_t magnitude = 0;
    bool operator==(const spectral_peak_t &) const = default;
};

// Byte 0 is the frame delta (0..254) and bytes 1-4 magnitude and frequency,
// or byte 0 is 0xFF and bytes 1-4 are the absolute frame number.
struct spectral_peak_compact_t {
    static constexpr size_t kSize = 5;
    static constexpr uint8_t kFrameMarker = 0xFF;

    // Appends the records of one band's peaks, sorted by frame.
    static void convert_array(const spectral_peak_t *peaks, size_t count, std::vector<uint8_t> &out);
    static void convert_array(const std::vector<spectral_peak_t> &peaks, std::vector<uint8_t> &out) {
        convert_array(peaks.data(), peaks.size(), out);
    }
    // Decodes whole records; a trailing partial record is ignored.
    static void convert_array(const uint8_t *records, size_t size, std::vector<spectral_peak_t> &out);
};

// Sum of the little-endian 32-bit words modulo 2^32; false when the length
// is not a multiple of 4.
bool checksum(const uint8_t *data, size_t size, uint32_t *sum);

// The legacy packet's size: n + 32 unpadded, or n rounded up to 8 plus 40.
struct ClusterCmdPkt {
    static size_t pktsize(size_t n, bool padded) { return padded ? ((n + 7) & ~size_t{7}) + 40 : n + 32; }
    static size_t padding(size_t n, bool padded) { return padded ? (8 - n % 8) % 8 : 0; }
};

struct fp_search_info {
    static constexpr uint32_t kTag = 0x50000001;
    static constexpr uint32_t kMarker = 0xDEADBEEF;
    static constexpr size_t kSize = 24;
    static constexpr float kMaxAnalysisSecs = 60.0f;

    uint32_t samples_8k = 0;
    uint32_t reserved = 0;
    uint32_t word3 = 0;
    uint32_t word4 = 0;
    float analysis_secs = kMaxAnalysisSecs;

    // The marker, 60.0 and zeros elsewhere.
    static fp_search_info make_header() { return {}; }
    void set_analysis_length_secs(float secs) { analysis_secs = secs < kMaxAnalysisSecs ? secs : kMaxAnalysisSecs; }
    float get_analysis_length_secs() const;

    std::array<uint8_t, kSize> bytes() const;
    // False unless size is 24 and the marker is there.
    static bool parse(const uint8_t *data, size_t size, fp_search_info *out);
};

// The 48-byte sample information, the header of the new format.
class sig_sample_info {
  public:
    static constexpr size_t kSize = 48;
    static constexpr uint32_t kMagic = 0xCAFE2580;
    static constexpr uint32_t kInMemoryCheck = 0xFACADE99;

    // False unless the internal rate is 8000 or 16000.
    bool init(uint32_t input_rate, uint32_t internal_rate);
    void clear();

    void set_timestamp(bool no_clock);
    void set_timestamp_usec(uint64_t usec);  // kind 1
    void set_stream_pos_and_length(uint64_t position, uint32_t length);
    void set_audio_sample_length(uint64_t samples);
    void set_signature_kind(uint32_t kind);
    void set_track_ID(uint64_t id) { track_id_ = id; }
    void set_data_size(uint32_t size) { data_size_ = size; }
    void set_check(uint32_t check) { check_ = check; }

    uint32_t get_raw_sample_rate() const;
    uint32_t get_internal_sample_rate() const { return 8000 + ((time_word_ >> 63) ? 8000 : 0); }
    uint64_t get_sample_length_samples() const { return sample_word_ & kMask48; }
    double get_sample_length_time() const;
    uint64_t get_track_ID() const { return track_id_; }
    void get_stream_pos_and_length(uint64_t *position, uint32_t *length) const;
    uint64_t get_timestamp_usec() const { return time_word_ & kMask56; }
    uint32_t get_timestamp_kind() const { return (time_word_ >> 56) & 7; }
    uint32_t get_signature_kind() const { return (sample_word_ >> 48) & 7; }
    uint32_t get_data_size() const { return data_size_; }

    std::array<uint8_t, kSize> bytes() const;
    // False unless the size is 48 and the magic is there.
    static bool parse(const uint8_t *data, size_t size, sig_sample_info *out);

  private:
    static constexpr uint64_t kMask56 = (uint64_t{1} << 56) - 1;
    static constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
    static constexpr uint64_t kMask40 = (uint64_t{1} << 40) - 1;

    uint32_t check_ = kInMemoryCheck;
    uint32_t data_size_ = 0;
    uint64_t track_id_ = 0;
    uint64_t time_word_ = 0;    // timestamp, its kind, rate key, internal-rate bit
    uint64_t stream_word_ = 0;  // 40-bit position, 24-bit length
    uint64_t sample_word_ = 0;  // 48-bit sample count, 3-bit kind
};

}  // namespace assistant::soundprint
