/*
 * Builds small chains of tagged chunks, writes them in the legacy and the new layout, and reads
 * the bytes back at fixed offsets. Legacy chunk headers take 24 bytes and follow a 32-byte packet
 * header; new ones take 8 bytes and follow a 48-byte header. The signature writers can also remove
 * chunks from the chain they are given, which the tests check after the write.
 */
#include "assistant/services/soundprint/sig_chain.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace assistant::soundprint {
namespace {

uint32_t word(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

fp_data_header chunk(uint32_t tag, std::vector<uint8_t> payload) { return {tag, std::move(payload)}; }

// Three bands: no peaks, three peaks (15 bytes), one peak.
sig_chain bands() {
    std::vector<uint8_t> three, one;
    // A peak takes 5 bytes, so three peaks need one byte of padding and a single peak needs three
    // to reach a multiple of 4.
    spectral_peak_compact_t::convert_array({{1, 2000, 300}, {2, 2100, 310}, {9, 2200, 320}}, three);
    spectral_peak_compact_t::convert_array({{4, 12000, 999}}, one);
    return {chunk(kBandTagBase, {}), chunk(kBandTagBase + 1, three), chunk(kBandTagBase + 2, one)};
}

sig_sample_info info_44100() {
    sig_sample_info info;
    EXPECT_TRUE(info.init(44100, 16000));
    info.set_signature_kind(4);
    info.set_audio_sample_length(441000);
    return info;
}

TEST(SigChainTest, MergeIsStableByTag) {
    sig_chain chain = {chunk(1, {1}), chunk(5, {1})};
    // The payload byte tells the sources apart: at equal tag 5 the chain's own chunk stays ahead
    // of the added ones, which keep their order.
    merge(chain, {chunk(0, {2}), chunk(5, {2}), chunk(5, {3}), chunk(9, {2})});
    std::vector<std::pair<uint32_t, uint8_t>> got;
    for (const auto &h : chain) got.emplace_back(h.tag, h.payload[0]);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint8_t>>{{0, 2}, {1, 1}, {5, 1}, {5, 2}, {5, 3}, {9, 2}}));
}

TEST(SigChainTest, DataSectionsPadAndSkipUntaggedChunks) {
    sig_chain chain = bands();
    merge(chain, {chunk(0x70000000, {1, 2, 3})});  // low 16 bits zero: not written
    for (bool legacy : {false, true}) {
        const size_t header = legacy ? 24 : 8;
        // With a null output the writers just return the size; a second call fills the buffer.
        const size_t size = legacy ? write_sig_data_legacy(chain, nullptr) : write_sig_data_new(chain, nullptr);
        // One container header and three band headers, then payloads of 0, 15 and 5 bytes rounded
        // up to multiples of 4: 120 bytes legacy, 56 new.
        ASSERT_EQ(size, header * 4 + 0 + 16 + 8);
        // The 0xCC fill makes sure that the zero padding found below was really written.
        std::vector<uint8_t> out(size, 0xCC);
        legacy ? write_sig_data_legacy(chain, out.data()) : write_sig_data_new(chain, out.data());
        const size_t t = legacy ? 4 : 0;  // tag's offset in a header
        EXPECT_EQ(word(out, t), kContainerTag);
        EXPECT_EQ(word(out, t + 4), size);
        // The empty band: a header with size 0.
        EXPECT_EQ(word(out, header + t), kBandTagBase);
        EXPECT_EQ(word(out, header + t + 4), 0u);
        // Three peaks: 15 bytes written as 16, the last one zero.
        const size_t second = 2 * header;
        EXPECT_EQ(word(out, second + t), kBandTagBase + 1);
        EXPECT_EQ(word(out, second + t + 4), 16u);
        EXPECT_EQ(out[second + header + 15], 0);
        if (legacy) {
            for (size_t w : {0u, 12u, 16u, 20u}) EXPECT_EQ(word(out, second + w), 0u);
        }
    }
}

TEST(SigChainTest, LegacySignature) {
    sig_chain chain = bands();
    merge(chain, {chunk(kUnusedInfoTag, {1, 2, 3, 4})});
    // These old contents must be replaced, not added to.
    std::vector<uint8_t> out = {9, 9, 9};
    write_signature_legacy(chain, info_44100(), out);
    const uint32_t size = word(out, 0);
    ASSERT_EQ(out.size(), size + 32u);
    EXPECT_EQ(word(out, 4), 0x789ABC05u);
    EXPECT_EQ(word(out, 8), 0xFFFFFFFFu);
    EXPECT_EQ(word(out, 12), 0x30000002u);
    EXPECT_EQ(word(out, 16), 0x00090009u);
    EXPECT_EQ(word(out, 20), size);
    EXPECT_EQ(word(out, 24), size ^ kLegacyCheckXor);
    std::vector<uint8_t> zeroed = out;
    for (size_t i = 28; i < 32; ++i) zeroed[i] = 0;
    uint32_t sum = 0;
    ASSERT_TRUE(checksum(zeroed.data(), zeroed.size(), &sum));
    EXPECT_EQ(sum, word(out, 28));
    // Outer header, then search information first, then the three bands.
    EXPECT_EQ(word(out, 32 + 4), kContainerTag);
    // 32 packet bytes and 24 container bytes put the search header at 56 and its payload at 80; 24
    // bytes later the first band header starts at 104.
    EXPECT_EQ(word(out, 56 + 4), fp_search_info::kTag);
    EXPECT_EQ(word(out, 56 + 8), 24u);
    fp_search_info search;
    ASSERT_TRUE(fp_search_info::parse(&out[80], 24, &search));
    // 441000 samples at 44100 Hz last 10 seconds, which is 80000 samples at 8 kHz.
    EXPECT_EQ(search.samples_8k, 80000u);
    EXPECT_EQ(search.word3, 0xFECEu);
    EXPECT_EQ(search.word4, 32u);
    EXPECT_EQ(search.analysis_secs, 60.0f);
    EXPECT_EQ(word(out, 104 + 4), kBandTagBase);
    EXPECT_EQ(find_header(chain, kUnusedInfoTag), nullptr);
    EXPECT_EQ(size, 24u + 48u + 24u * 3 + 16 + 8);
}

// The 8 kHz sample count is a 32-bit word: a stream longer than it holds
// (some 149 hours) is written as the most it can say.
TEST(SigChainTest, LegacySampleCountBeyondItsWordIsHeldToIt) {
    // At 16 kHz the count is halved. 2^47 becomes 2^46, whose low 32 bits are zero, so plain
    // truncation would show 0; the second case lands exactly on the limit and the third just below
    // it.
    for (auto [samples, expected] : {std::pair{uint64_t{1} << 47, uint64_t{0xFFFFFFFF}},
                                     {uint64_t{0xFFFFFFFF} * 2, uint64_t{0xFFFFFFFF}},
                                     {uint64_t{8589934000}, uint64_t{4294967000}}}) {
        sig_sample_info info;
        ASSERT_TRUE(info.init(16000, 16000));
        info.set_audio_sample_length(samples);
        sig_chain chain;
        std::vector<uint8_t> out;
        write_signature_legacy(chain, info, out);
        fp_search_info search;
        // The chain was empty, so the writer itself added the search information.
        ASSERT_TRUE(fp_search_info::parse(&out[56 + 24], 24, &search));
        EXPECT_EQ(search.samples_8k, expected) << samples;
    }
}

TEST(SigChainTest, LegacyKindBits) {
    // Kinds 4 and 5 share the same bits.
    for (auto [kind, bits] : {std::pair{4u, 2u}, {5u, 2u}, {2u, 1u}}) {
        sig_sample_info info = info_44100();
        info.set_signature_kind(kind);
        sig_chain chain;
        std::vector<uint8_t> out;
        write_signature_legacy(chain, info, out);
        EXPECT_EQ(word(out, 12), 0x30000000u + bits) << kind;
    }
}

TEST(SigChainTest, NewSignatureAndItsCrc) {
    sig_chain chain = bands();
    fp_search_info search = fp_search_info::make_header();
    const auto sb = search.bytes();
    merge(chain, {chunk(fp_search_info::kTag, {sb.begin(), sb.end()})});
    for (bool keep : {false, true}) {
        // The writer removes the search chunk when keep is false, so the second pass must start
        // from its own copy.
        sig_chain c = chain;
        std::vector<uint8_t> out;
        write_signature_new(c, info_44100(), keep, out);
        ASSERT_EQ(out.size(), 48u + word(out, 8));
        EXPECT_EQ(word(out, 0), sig_sample_info::kMagic);
        // 8 + 24 + 24 = 56 bytes, or 88 with the search chunk.
        EXPECT_EQ(word(out, 8), 8u + 8 * 3 + 16 + 8 + (keep ? 8u + 24 : 0u));
        // The CRC starts at byte 8, past its own field, which could not cover itself.
        EXPECT_EQ(word(out, 4), crc32(0L, out.data() + 8, static_cast<uInt>(out.size() - 8)));
        EXPECT_EQ(find_header(c, fp_search_info::kTag) != nullptr, keep);
        fp_search_info back;
        EXPECT_EQ(extract_info(c, &back), keep);
        // The magic lies outside the CRC.
        std::vector<uint8_t> other = out;
        other[0] ^= 0x55;
        EXPECT_EQ(crc32(0L, other.data() + 8, static_cast<uInt>(other.size() - 8)), word(out, 4));
    }
    // An empty chain has no data section; the CRC of the 40 header bytes.
    sig_chain empty;
    std::vector<uint8_t> out;
    write_signature_new(empty, info_44100(), false, out);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(word(out, 8), 0u);
    EXPECT_EQ(word(out, 4), crc32(0L, out.data() + 8, 40));
}

}  // namespace
}  // namespace assistant::soundprint
