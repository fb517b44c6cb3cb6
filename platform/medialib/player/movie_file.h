#pragma once
// The "mov" resources of this platform: a small container of ours with a
// duration and PNG frames (no codec). Little-endian:
//
//   "CVMV" | u16 version (1) | u16 0 | u32 timescale | u64 duration | u32 frame count
//   then per frame: u64 time | u32 PNG length | PNG bytes
//
// Frame times rise and lie before the duration; the first is 0. A file that
// breaks any rule is refused whole.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::medialib {

inline constexpr uint32_t kMovieMaxFrames = 100000;
inline constexpr uint32_t kMovieMaxTimescale = 1000000000;

struct MovieFrame {
    uint64_t time = 0;  // in timescale units
    Bytes png;
};

struct MovieFile {
    uint32_t timescale = 600;
    uint64_t duration = 0;
    std::vector<MovieFrame> frames;

    double durationSeconds() const { return timescale ? double(duration) / timescale : 0; }
    // The frame showing at the time (seconds), or null.
    const MovieFrame *frameAt(double seconds) const;
};

std::optional<MovieFile> MovieFileDecode(const uint8_t *data, size_t size, std::string *reason = nullptr);
std::optional<MovieFile> MovieFileRead(const std::string &path, std::string *reason = nullptr);
Bytes MovieFileEncode(const MovieFile &movie);

}  // namespace platform::medialib
