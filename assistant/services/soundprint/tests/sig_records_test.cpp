#include "assistant/services/soundprint/sig_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace assistant::soundprint {
namespace {

std::vector<uint8_t> encode(const std::vector<spectral_peak_t> &peaks) {
    std::vector<uint8_t> out;
    spectral_peak_compact_t::convert_array(peaks, out);
    return out;
}

TEST(SigRecordsTest, CompactRecordsDeltasAndMarkers) {
    struct Case {
        std::vector<int32_t> frames;
        std::vector<int64_t> records;  // delta, or -frame for a marker
    };
    const Case cases[] = {
        {{0, 0, 254, 509}, {0, 0, 254, -509, 0}},
        {{300}, {-300, 0}},
        {{254, 255}, {254, 1}},
        {{}, {}},
        {{100, 355, 356}, {100, -355, 0, 1}},
    };
    for (const Case &c : cases) {
        std::vector<spectral_peak_t> peaks;
        for (size_t i = 0; i < c.frames.size(); ++i)
            peaks.push_back({c.frames[i], static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(0xA000 + i)});
        const std::vector<uint8_t> bytes = encode(peaks);
        ASSERT_EQ(bytes.size(), c.records.size() * 5);
        for (size_t r = 0; r < c.records.size(); ++r) {
            const uint8_t *rec = &bytes[r * 5];
            if (c.records[r] < 0) {
                EXPECT_EQ(rec[0], 0xFF);
                EXPECT_EQ(rec[1] | rec[2] << 8 | rec[3] << 16 | uint32_t{rec[4]} << 24, -c.records[r]);
            } else {
                EXPECT_EQ(rec[0], c.records[r]);
            }
        }
        std::vector<spectral_peak_t> back;
        spectral_peak_compact_t::convert_array(bytes.data(), bytes.size(), back);
        EXPECT_EQ(back, peaks);
    }
}

TEST(SigRecordsTest, PeakRecordLayout) {
    const std::vector<uint8_t> bytes = encode({{3, 0x1234, 0xBEEF}});
    EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 0xEF, 0xBE, 0x34, 0x12}));
    // A partial record at the end is not read.
    std::vector<spectral_peak_t> back;
    spectral_peak_compact_t::convert_array(bytes.data(), 4, back);
    EXPECT_TRUE(back.empty());
}

TEST(SigRecordsTest, ChecksumIsTheWordSum) {
    const uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0x80};
    uint32_t sum = 7;
    ASSERT_TRUE(checksum(data, 8, &sum));
    EXPECT_EQ(sum, 0x80000001u);
    ASSERT_TRUE(checksum(data, 0, &sum));
    EXPECT_EQ(sum, 0u);
    for (size_t bad : {1u, 2u, 3u, 5u, 7u}) EXPECT_FALSE(checksum(data, bad, &sum)) << bad;
}

TEST(SigRecordsTest, PacketSizes) {
    struct Case {
        size_t n;
        size_t unpadded, padded, padding;
    };
    const Case cases[] = {{0, 32, 40, 0}, {1, 33, 48, 7}, {8, 40, 48, 0}, {13, 45, 56, 3}};
    for (const Case &c : cases) {
        EXPECT_EQ(ClusterCmdPkt::pktsize(c.n, false), c.unpadded);
        EXPECT_EQ(ClusterCmdPkt::pktsize(c.n, true), c.padded);
        EXPECT_EQ(ClusterCmdPkt::padding(c.n, true), c.padding);
        EXPECT_EQ(ClusterCmdPkt::padding(c.n, false), 0u);
    }
}

TEST(SigRecordsTest, SearchInformation) {
    fp_search_info info = fp_search_info::make_header();
    const auto empty = info.bytes();
    EXPECT_EQ(empty, (std::array<uint8_t, 24>{0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0x00, 0x00, 0x70, 0x42}));
    info.samples_8k = 80000;
    info.word3 = 0xFECE;
    info.word4 = 32;
    EXPECT_EQ(info.get_analysis_length_secs(), 10.0f);
    info.set_analysis_length_secs(75.0f);
    EXPECT_EQ(info.analysis_secs, 60.0f);
    info.set_analysis_length_secs(4.5f);
    EXPECT_EQ(info.get_analysis_length_secs(), 4.5f);
    const auto b = info.bytes();
    fp_search_info back;
    ASSERT_TRUE(fp_search_info::parse(b.data(), b.size(), &back));
    EXPECT_EQ(back.bytes(), b);
    EXPECT_FALSE(fp_search_info::parse(b.data(), 23, &back));
    auto broken = b;
    broken[0] ^= 1;
    EXPECT_FALSE(fp_search_info::parse(broken.data(), broken.size(), &back));
}

TEST(SigRecordsTest, SampleInformationBitFields) {
    sig_sample_info info;
    EXPECT_FALSE(info.init(44100, 22050));
    ASSERT_TRUE(info.init(44100, 16000));
    info.set_timestamp_usec((uint64_t{1} << 60) | 0x00ABCDEF01234567ull);  // above 56 bits is dropped
    info.set_stream_pos_and_length((uint64_t{1} << 41) | 0x12345678ABull, 0x1ABCDEF);
    info.set_audio_sample_length((uint64_t{3} << 48) | 0x123456789ABCull);
    info.set_signature_kind(4);
    const auto b = info.bytes();
    auto word = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
        return v;
    };
    EXPECT_EQ(word(0), 0xFACADE99CAFE2580ull);
    EXPECT_EQ(word(24), (uint64_t{1} << 63) | (uint64_t{5} << 59) | (uint64_t{1} << 56) | 0x00ABCDEF01234567ull);
    EXPECT_EQ(word(32), (uint64_t{0xABCDEF} << 40) | 0x12345678ABull);
    EXPECT_EQ(word(40), (uint64_t{4} << 48) | 0x123456789ABCull);
    EXPECT_EQ(info.get_raw_sample_rate(), 44100u);
    EXPECT_EQ(info.get_internal_sample_rate(), 16000u);
    EXPECT_DOUBLE_EQ(info.get_sample_length_time(), 0x123456789ABCull / 44100.0);
    uint64_t pos;
    uint32_t len;
    info.get_stream_pos_and_length(&pos, &len);
    EXPECT_EQ(pos, 0x12345678ABull);
    EXPECT_EQ(len, 0xABCDEFu);

    sig_sample_info back;
    ASSERT_TRUE(sig_sample_info::parse(b.data(), b.size(), &back));
    EXPECT_EQ(back.bytes(), b);

    // No clock: timestamp 0, kind bits kept. Clear keeps only rate key and rate bit.
    info.set_timestamp(true);
    EXPECT_EQ(info.get_timestamp_usec(), 0u);
    EXPECT_EQ(info.get_timestamp_kind(), 1u);
    info.clear();
    EXPECT_EQ(info.bytes()[31], 0x80 | (5 << 3));
    EXPECT_EQ(info.get_timestamp_kind(), 0u);
    EXPECT_EQ(info.get_sample_length_samples(), 0u);
    info.set_timestamp(false);
    EXPECT_EQ(info.get_timestamp_kind(), 1u);
    EXPECT_GT(info.get_timestamp_usec(), 1'600'000'000'000'000ull);

    ASSERT_TRUE(info.init(8000, 8000));
    EXPECT_EQ(info.get_raw_sample_rate(), 8000u);
    EXPECT_EQ(info.get_internal_sample_rate(), 8000u);
    ASSERT_TRUE(info.init(22050, 16000));
    EXPECT_EQ(info.get_raw_sample_rate(), 0u);
    EXPECT_EQ(info.get_sample_length_time(), 0.0);
}

}  // namespace
}  // namespace assistant::soundprint
