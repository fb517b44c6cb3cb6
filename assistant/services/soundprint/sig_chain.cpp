/*
 * Serializes a chain of tagged chunks into the new or the legacy signature. Both formats share
 * write_data, which runs twice: once with a null buffer to learn the size, then again to fill a
 * buffer of that size. The chain must not change between the two runs. The signature writers edit
 * the caller's chain first, then write header and data, and put in the check value last because it
 * covers the bytes before and after it.
 */
#include "assistant/services/soundprint/sig_chain.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace assistant::soundprint {

namespace {

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t padded4(size_t n) { return (n + 3) & ~size_t{3}; }

// A chunk whose tag has no low 16 bits is never written.
bool written(const fp_data_header &h) { return (h.tag & 0xFFFF) != 0; }

// The container's size counts its own header, while a chunk's size is only its padded payload. One
// chunk of 10 bytes takes 8 + 8 + 12 = 28 bytes in the new format and 24 + 24 + 12 = 60 in the
// legacy one.
size_t write_data(const sig_chain &chain, uint8_t *out, bool legacy) {
    const size_t header = legacy ? 24 : 8;
    size_t total = header;
    for (const fp_data_header &h : chain)
        if (written(h)) total += header + padded4(h.payload.size());
    if (out == nullptr) return total;
    // Clears the padding and the legacy header words that are not set below, so the check values
    // are computed over fixed bytes.
    std::memset(out, 0, total);
    auto put_header = [&](uint8_t *at, uint32_t tag, size_t size) {
        if (legacy) at += 4;  // words 0, 3, 4 and 5 stay 0
        put32(at, tag);
        put32(at + 4, static_cast<uint32_t>(size));
    };
    put_header(out, kContainerTag, total);
    size_t at = header;
    for (const fp_data_header &h : chain) {
        if (!written(h)) continue;
        // The padded size is stored, so 10 bytes are announced as 12. Peak decoding drops the at
        // most 3 extra bytes as a partial record.
        put_header(out + at, h.tag, padded4(h.payload.size()));
        at += header;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!h.payload.empty()) std::memcpy(out + at, h.payload.data(), h.payload.size());
        at += padded4(h.payload.size());
    }
    return total;
}

void remove_tag(sig_chain &chain, uint32_t tag) {
    std::erase_if(chain, [tag](const fp_data_header &h) { return h.tag == tag; });
}

}  // namespace

// Both chains must already be sorted by tag. Taking added by value lets its payloads be moved
// instead of copied.
void merge(sig_chain &chain, sig_chain added) {
    sig_chain out;
    out.reserve(chain.size() + added.size());
    std::merge(std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()),
               std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()), std::back_inserter(out),
               [](const fp_data_header &a, const fp_data_header &b) { return a.tag < b.tag; });
    chain = std::move(out);
}

// Returns the first match. The pointer goes into the chain and is invalid once the chain is
// changed.
const fp_data_header *find_header(const sig_chain &chain, uint32_t tag) {
    for (const fp_data_header &h : chain)
        if (h.tag == tag) return &h;
    return nullptr;
}

bool extract_info(const sig_chain &chain, fp_search_info *out) {
    const fp_data_header *h = find_header(chain, fp_search_info::kTag);
    return h != nullptr && fp_search_info::parse(h->payload.data(), h->payload.size(), out);
}

size_t write_sig_data_new(const sig_chain &chain, uint8_t *out) { return write_data(chain, out, false); }
size_t write_sig_data_legacy(const sig_chain &chain, uint8_t *out) { return write_data(chain, out, true); }

void write_signature_new(sig_chain &chain, const sig_sample_info &info, bool keep_search_info,
                         std::vector<uint8_t> &out) {
    if (!keep_search_info) remove_tag(chain, fp_search_info::kTag);
    // An empty chain writes no data at all, whereas write_data would still count 8 bytes for the
    // container header.
    const size_t data = chain.empty() ? 0 : write_sig_data_new(chain, nullptr);
    // The data size is set on a copy, so the caller's info is left as it was.
    sig_sample_info header = info;
    header.set_data_size(static_cast<uint32_t>(data));
    const auto head = header.bytes();
    out.assign(head.begin(), head.end());
    out.resize(sig_sample_info::kSize + data);
    if (data != 0) write_sig_data_new(chain, out.data() + sig_sample_info::kSize);
    // CRC-32 with initial value 0, from the data size field to the end.
    const uLong crc = crc32(0L, out.data() + 8, static_cast<uInt>(out.size() - 8));
    put32(out.data() + 4, static_cast<uint32_t>(crc));
}

void write_signature_legacy(sig_chain &chain, const sig_sample_info &info, std::vector<uint8_t> &out) {
    if (find_header(chain, fp_search_info::kTag) == nullptr) {
        fp_search_info search = fp_search_info::make_header();
        // The word holds some 149 hours; a longer stream says the most it can.
        search.samples_8k =
            static_cast<uint32_t>(std::min(info.get_sample_length_time() * 8000.0, double{UINT32_MAX}));
        search.word3 = 0xFECE;
        search.word4 = 32;
        const auto bytes = search.bytes();
        sig_chain one(1);
        one[0].tag = fp_search_info::kTag;
        one[0].payload.assign(bytes.begin(), bytes.end());
        merge(chain, std::move(one));
    }
    // Must come before sizing, or the size would include chunks that are not written.
    remove_tag(chain, kUnusedInfoTag);
    const size_t data = write_sig_data_legacy(chain, nullptr);
    const uint32_t size = static_cast<uint32_t>(data);
    out.assign(ClusterCmdPkt::pktsize(data, false), 0);
    put32(&out[0], size);
    put32(&out[4], 0x789ABC05);
    put32(&out[8], 0xFFFFFFFF);
    // Drops the lowest bit of the kind: kind 4 is stored as 2.
    put32(&out[12], 0x30000000 + ((info.get_signature_kind() >> 1) & 3));
    put32(&out[16], 0x00090009);
    put32(&out[20], size);
    put32(&out[24], size ^ kLegacyCheckXor);
    write_sig_data_legacy(chain, out.data() + 32);
    uint32_t sum = 0;
    // The sum is taken while its own word at byte 28 is still 0, so a reader has to leave that
    // word out when recomputing it.
    checksum(out.data(), out.size(), &sum);  // every section is padded to 4
    put32(&out[28], sum);
}

}  // namespace assistant::soundprint
