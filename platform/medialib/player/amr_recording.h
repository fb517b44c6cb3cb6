#pragma once
// Voicemail recordings in the AMR narrow-band storage format ("#!AMR\n",
// then frames of 20 ms), decoded with libopencore-amrnb for their length.
// A recording that does not decode whole (a bad header, a reserved frame
// type, a truncated last frame) or holds no frame has none.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::medialib {

// Larger files are not read at all.
inline constexpr size_t kAMRRecordingMaxBytes = 16 * 1024 * 1024;

std::optional<double> AMRRecordingDuration(const Bytes &bytes);
std::optional<double> AMRRecordingDurationOfFile(const std::string &path);
// Whether the bytes start as a recording does (the format's magic).
bool AMRRecordingLooksLikeOne(const Bytes &bytes);

}  // namespace platform::medialib
