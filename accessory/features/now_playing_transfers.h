#pragma once
// What the now-playing file transfers are made of, as plain functions: the
// artwork's fingerprint (an unchanged artwork is not sent again) and the
// window of playback-queue entries described for the accessory. The
// transfers themselves ride the connection's file-transfer session.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "accessory/session/group_param.h"
#include "platform/value/value.h"

namespace accessory {

using Acp2ArtworkHash = std::array<uint8_t, 20>;

// The SHA-1 of a 20-byte sample of the artwork: all of it up to 20 bytes
// (zero-padded), the first and last 10 up to 54, else bytes 0-4, 50-54, the
// last 5 and the 5 around the middle. No artwork: all zero, and false.
bool Acp2NowPlayingCalcArtworkHash(const platform::Bytes *artwork, Acp2ArtworkHash &output);

// The described window of a queue of count entries playing index: size 0
// is the whole queue; start 0xFFFFFFFF centres the window on the index.
struct Acp2NowPlayingQueueWindow {
    uint32_t start = 0;  // s, the queue index of the first described entry
    uint32_t count = 0;  // n, the number of entries described
    bool operator==(const Acp2NowPlayingQueueWindow &) const = default;
};
Acp2NowPlayingQueueWindow Acp2NowPlayingQueueWindowBounds(uint32_t queueCount, uint32_t queueIndex, uint32_t size,
                                                          uint32_t start);

// The described window: parameter 0 the number of entries described,
// parameter 1 the queue index of the first, then each entry's group with
// its encoded length in its first two bytes. An entry too long for that
// length ends the window before it (its length would wrap).
platform::Bytes Acp2NowPlayingWindowData(uint32_t start, const std::vector<std::shared_ptr<Acp2GroupParam>> &entries);

}  // namespace accessory
