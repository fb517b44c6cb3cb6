// Any bytes, as a voicemail recording, must be measured or refused cleanly;
// a measured one is a whole number of 20 ms frames.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/medialib/player/amr_recording.h"

using namespace platform::medialib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As given, and behind the format's magic so the frames are reached.
    platform::Bytes plain(data, data + size), recording{'#', '!', 'A', 'M', 'R', '\n'};
    recording.insert(recording.end(), data, data + size);
    for (const auto *bytes : {&plain, &recording}) {
        auto seconds = AMRRecordingDuration(*bytes);
        if (!seconds) continue;
        const double frames = *seconds / 0.020;
        if (*seconds <= 0 || std::fabs(frames - std::round(frames)) > 1e-6 || frames > double(bytes->size())) abort();
    }
    return 0;
}
