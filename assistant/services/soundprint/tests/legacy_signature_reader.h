/*
 * Checks the packet from the outside in and stops at the first mismatch. Size, constants and word
 * sum come first, then a walk over the chunks copies them into a chain, from which the search
 * information and the three bands are decoded. The walk relies on the size checked at the start to
 * keep its offsets inside the bytes.
 */
#pragma once
// Reads a legacy signature back for tests and the fuzzer: the packet header
// and its checks, the chunk chain, the search information and the compact
// peak records of each band. Every check the writer promises is verified.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/services/soundprint/sig_chain.h"
#include "assistant/services/soundprint/sig_records.h"

namespace assistant::soundprint::testing {

struct LegacySignature {
    uint32_t kindBits = 0;
    sig_chain chain;
    fp_search_info search;
    std::vector<spectral_peak_t> bands[3];
};

// Little-endian: bytes 05 BC 9A 78 read as 0x789ABC05. Widening before the shift keeps the top
// byte out of a signed int. The caller makes sure that four bytes are there.
inline uint32_t legacyWord(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The signature, or empty with the first failed check in *why.
inline std::optional<LegacySignature> readLegacySignature(const std::vector<uint8_t> &bytes, std::string *why) {
    auto fail = [&](const char *what) -> std::optional<LegacySignature> {
        if (why) *why = what;
        return std::nullopt;
    };
    if (bytes.size() < 32 + 24 || bytes.size() % 4 != 0) return fail("short or unaligned packet");
    const uint8_t *b = bytes.data();
    const uint32_t size = legacyWord(b);
    // The sum is made in size_t, so where that is 64 bits wide a size near 2^32 cannot wrap round
    // to match.
    if (size + size_t{32} != bytes.size()) return fail("packet size");
    if (legacyWord(b + 4) != 0x789ABC05 || legacyWord(b + 8) != 0xFFFFFFFF || legacyWord(b + 16) != 0x00090009)
        return fail("packet constants");
    if ((legacyWord(b + 12) & ~3u) != 0x30000000) return fail("packet kind word");
    if (legacyWord(b + 20) != size || legacyWord(b + 24) != (size ^ kLegacyCheckXor)) return fail("size checks");
    // The stored sum was taken with its own word at zero, so it is recomputed on a copy with bytes
    // 28 to 31 cleared.
    std::vector<uint8_t> zeroed(bytes);
    for (size_t i = 28; i < 32; ++i) zeroed[i] = 0;
    uint32_t sum = 0;
    if (!checksum(zeroed.data(), zeroed.size(), &sum) || sum != legacyWord(b + 28)) return fail("word sum");

    LegacySignature out;
    out.kindBits = legacyWord(b + 12) & 3;
    const uint8_t *data = b + 32;
    if (legacyWord(data + 4) != kContainerTag || legacyWord(data + 8) != size) return fail("container header");
    size_t at = 24;
    uint32_t lastTag = 0;
    while (at < size) {
        if (size - at < 24) return fail("truncated chunk header");
        const uint32_t tag = legacyWord(data + at + 4);
        const uint32_t length = legacyWord(data + at + 8);
        at += 24;
        // The length is held against what remains before it is added to the offset. A multiple of
        // 4 keeps the next header aligned.
        if (length % 4 != 0 || length > size - at) return fail("chunk length");
        if (tag < lastTag) return fail("chunks out of order");
        lastTag = tag;
        out.chain.push_back({tag, std::vector<uint8_t>(data + at, data + at + length)});
        at += length;
    }
    if (!extract_info(out.chain, &out.search)) return fail("search information");
    for (uint32_t band = 0; band < 3; ++band) {
        const fp_data_header *h = find_header(out.chain, kBandTagBase + band);
        if (!h) return fail("band missing");
        // The payload still holds its padding: three 5-byte peaks arrive as 16 bytes.
        spectral_peak_compact_t::convert_array(h->payload.data(), h->payload.size(), out.bands[band]);
        for (size_t i = 1; i < out.bands[band].size(); ++i)
            if (out.bands[band][i].frame < out.bands[band][i - 1].frame) return fail("band frames out of order");
    }
    return out;
}

}  // namespace assistant::soundprint::testing
