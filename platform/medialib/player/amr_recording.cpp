#include "platform/medialib/player/amr_recording.h"

#include <opencore-amrnb/interf_dec.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>

namespace platform::medialib {

namespace {

constexpr char kMagic[] = "#!AMR\n";
constexpr size_t kMagicLength = 6;
constexpr double kFrameSeconds = 0.020;
// Speech bytes after the header byte, by frame type; -1: reserved.
constexpr std::array<int, 16> kFrameBytes{12, 13, 15, 17, 19, 20, 26, 31, 5, -1, -1, -1, -1, -1, -1, 0};

struct Decoder {
    void *state = Decoder_Interface_init();
    ~Decoder() {
        if (state) Decoder_Interface_exit(state);
    }
};

}  // namespace

bool AMRRecordingLooksLikeOne(const Bytes &bytes) {
    return bytes.size() >= kMagicLength && std::memcmp(bytes.data(), kMagic, kMagicLength) == 0;
}

std::optional<double> AMRRecordingDuration(const Bytes &bytes) {
    if (!AMRRecordingLooksLikeOne(bytes) || bytes.size() > kAMRRecordingMaxBytes) return std::nullopt;
    Decoder decoder;
    if (!decoder.state) return std::nullopt;
    std::array<short, 160> pcm{};
    // The decoder reads a whole frame's worth past the header byte: each
    // frame is copied into a buffer of the largest frame's size.
    std::array<unsigned char, 32> frame{};
    size_t at = kMagicLength, frames = 0;
    while (at < bytes.size()) {
        const uint8_t header = bytes[at];
        const int type = (header >> 3) & 0x0f;
        const int length = kFrameBytes[size_t(type)];
        // The padding bits are zero in a frame header.
        if (length < 0 || (header & 0x83) != 0 || at + 1 + size_t(length) > bytes.size()) return std::nullopt;
        frame.fill(0);
        std::memcpy(frame.data(), &bytes[at], size_t(length) + 1);
        Decoder_Interface_Decode(decoder.state, frame.data(), pcm.data(), 0);
        at += 1 + size_t(length);
        ++frames;
    }
    if (frames == 0) return std::nullopt;
    return double(frames) * kFrameSeconds;
}

std::optional<double> AMRRecordingDurationOfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size < 0 || size_t(size) > kAMRRecordingMaxBytes) return std::nullopt;
    in.seekg(0);
    Bytes bytes(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char *>(bytes.data()), size)) return std::nullopt;
    return AMRRecordingDuration(bytes);
}

}  // namespace platform::medialib
