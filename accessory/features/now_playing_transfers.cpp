#include "accessory/features/now_playing_transfers.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/digest.h"

namespace accessory {

bool Acp2NowPlayingCalcArtworkHash(const platform::Bytes *artwork, Acp2ArtworkHash &output) {
    output.fill(0);
    if (!artwork || artwork->empty()) return false;
    const platform::Bytes &a = *artwork;
    const size_t n = a.size();
    uint8_t sample[20] = {};
    if (n <= 20) {
        std::memcpy(sample, a.data(), n);
    } else if (n <= 54) {
        std::memcpy(sample, a.data(), 10);
        std::memcpy(sample + 10, a.data() + n - 10, 10);
    } else {
        const size_t middle = n / 2;
        std::memcpy(sample, a.data(), 5);
        std::memcpy(sample + 5, a.data() + 50, 5);
        std::memcpy(sample + 10, a.data() + n - 5, 5);
        std::memcpy(sample + 15, a.data() + middle - 2, 5);
    }
    const platform::Bytes digest = platform::crypto::sha1(platform::crypto::ByteView(sample, sizeof sample));
    if (digest.size() != output.size()) return false;
    std::copy(digest.begin(), digest.end(), output.begin());
    return true;
}

Acp2NowPlayingQueueWindow Acp2NowPlayingQueueWindowBounds(uint32_t queueCount, uint32_t queueIndex, uint32_t size,
                                                          uint32_t start) {
    if (size == 0) return {0, queueCount};
    const uint32_t w = std::min(size, queueCount);
    uint32_t s = start;
    if (start == 0xFFFFFFFF) s = queueIndex > w / 2 ? queueIndex - w / 2 : 0;
    if (static_cast<uint64_t>(s) + w > queueCount) s = queueCount - w;
    return {s, std::min(w, queueCount - s)};
}

platform::Bytes Acp2NowPlayingWindowData(uint32_t start, const std::vector<std::shared_ptr<Acp2GroupParam>> &entries) {
    platform::Bytes body;
    uint32_t described = 0;
    for (const auto &entry : entries) {
        if (!entry) continue;
        const uint16_t length = entry->getRawGroupParamLength();
        if (length == 0) break;
        const size_t at = body.size();
        body.resize(at + length);
        const uint16_t written = entry->generateRawGroupParamBuffer(body.data() + at);
        if (written != length) {
            body.resize(at);
            break;
        }
        body[at] = static_cast<uint8_t>(length >> 8);
        body[at + 1] = static_cast<uint8_t>(length);
        ++described;
    }
    auto header = Acp2GroupParam::allocGroupParamID(0);
    header->allocAndAddParamIDWithU32Data(0, described);
    header->allocAndAddParamIDWithU32Data(1, start);
    platform::Bytes out(header->getRawGroupParamLength());
    header->generateRawGroupParamBuffer(out.data());
    out.erase(out.begin(), out.begin() + 4);  // the parameters, not their group
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace accessory

