#include "assistant/services/soundprint/xeph_sigx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace assistant::soundprint {
namespace {

uint32_t word(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

std::vector<int16_t> chord(uint32_t rate, size_t count) {
    std::vector<int16_t> x(count);
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 1.3 * t);
        x[n] = static_cast<int16_t>(env * (5000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 660 * t) +
                                           3000 * std::sin(2 * M_PI * 1320 * t)));
    }
    return x;
}

TEST(XephSigxTest, InitStatuses) {
    {
        XEPH_SIGX x;
        testing::internal::CaptureStderr();
        EXPECT_EQ(x.init(2, 8000, 0), -6);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: unsupported sample rate 8000!\n");
        EXPECT_EQ(x.get_sig_info(), nullptr);
        for (uint32_t bad : {0u, 5u}) EXPECT_EQ(x.init(bad, 16000, 0), -7);
        EXPECT_EQ(x.init(2, 16000, 0), 0);
        EXPECT_EQ(x.init(2, 16000, 0), -26);
    }
    XEPH_SIGX empty;
    std::vector<uint8_t> out;
    const int16_t s = 0;
    EXPECT_EQ(empty.flow(&s, 1), -13);
    EXPECT_EQ(empty.get_signature(out), -13);
    EXPECT_EQ(empty.reset(), -9999);
    XEPH_SIGX x;
    ASSERT_EQ(x.init(2, 16000, 0), 0);
    EXPECT_EQ(x.flow(&s, -1), -13);
    EXPECT_EQ(x.flow(nullptr, 0), 0);
}

TEST(XephSigxTest, ShortInputGivesThreeEmptyBands) {
    XEPH_SIGX x;
    ASSERT_EQ(x.init(2, 16000, kOptionNoTimestamp), 0);
    const std::vector<int16_t> a = chord(16000, 2047);
    ASSERT_EQ(x.flow(a.data(), static_cast<int32_t>(a.size())), 0);
    std::vector<uint8_t> out;
    ASSERT_EQ(x.get_signature(out), 0);
    ASSERT_EQ(out.size(), 32u + 24 + 48 + 3 * 24);
    for (uint32_t b = 0; b < 3; ++b) {
        EXPECT_EQ(word(out, 104 + 24 * b + 4), kBandTagBase + b);
        EXPECT_EQ(word(out, 104 + 24 * b + 8), 0u);
    }
    EXPECT_EQ(x.get_sig_info()->get_timestamp_usec(), 0u);
    EXPECT_EQ(x.get_sig_info()->get_sample_length_samples(), 2047u);
}

TEST(XephSigxTest, RepeatedSignaturesAndReset) {
    XEPH_SIGX x;
    ASSERT_EQ(x.init(2, 44100, kOptionNoTimestamp), 0);
    const std::vector<int16_t> a = chord(44100, 44100 * 4);
    for (size_t at = 0; at < a.size(); at += 4410) ASSERT_EQ(x.flow(a.data() + at, 4410), 0);
    std::vector<uint8_t> first, second;
    ASSERT_EQ(x.get_signature(first), 0);
    ASSERT_EQ(x.get_signature(second), 0);
    EXPECT_EQ(first, second);
    EXPECT_GT(first.size(), 32u + 24 + 48 + 3 * 24 + 100);
    uint32_t sum = 0;
    std::vector<uint8_t> zeroed = first;
    std::fill(zeroed.begin() + 28, zeroed.begin() + 32, 0);
    ASSERT_TRUE(checksum(zeroed.data(), zeroed.size(), &sum));
    EXPECT_EQ(sum, word(first, 28));

    ASSERT_EQ(x.reset(), 0);
    for (size_t at = 0; at < a.size(); at += 4410) ASSERT_EQ(x.flow(a.data() + at, 4410), 0);
    std::vector<uint8_t> again;
    ASSERT_EQ(x.get_signature(again), 0);
    EXPECT_EQ(again, first);
}

TEST(XephSigxTest, TypesAndFormats) {
    const std::vector<int16_t> a = chord(16000, 16000 * 3);
    {
        XEPH_SIGX x;  // raw peaks, one chunk of 12-byte records
        ASSERT_EQ(x.init(4, 16000, kOptionNoTimestamp | kOptionNewFormat | kOptionDebugInternalAudio), 0);
        ASSERT_EQ(x.flow(a.data(), static_cast<int32_t>(a.size())), 0);
        std::vector<uint8_t> out;
        ASSERT_EQ(x.get_signature(out), 0);
        ASSERT_GE(out.size(), 48u + 16);
        EXPECT_EQ(word(out, 48 + 8), 16000u);
        EXPECT_EQ(word(out, 48 + 12) % 12, 0u);
        EXPECT_EQ(out.size(), 48u + 16 + word(out, 48 + 12));
        EXPECT_EQ(x.get_sig_info()->get_signature_kind(), 2u);
    }
    {
        XEPH_SIGX x;  // each signature covers what came after the last one
        ASSERT_EQ(x.init(3, 16000, kOptionNoTimestamp), 0);
        ASSERT_EQ(x.flow(a.data(), static_cast<int32_t>(a.size())), 0);
        std::vector<uint8_t> first, second;
        ASSERT_EQ(x.get_signature(first), 0);
        ASSERT_EQ(x.get_signature(second), 0);
        EXPECT_GT(first.size(), second.size());
        EXPECT_EQ(second.size(), 32u + 24 + 48 + 3 * 24);
        EXPECT_EQ(word(first, 12), 0x30000002u);
    }
    {
        XEPH_SIGX x;  // raw input audio attached under its rate
        ASSERT_EQ(x.init(2, 16000, kOptionNoTimestamp | kOptionNewFormat | kOptionDebugRawAudio), 0);
        ASSERT_EQ(x.flow(a.data(), 1000), 0);
        std::vector<uint8_t> out;
        ASSERT_EQ(x.get_signature(out), 0);
        EXPECT_EQ(word(out, 48 + 8), 16000u);
        EXPECT_EQ(word(out, 48 + 12), 2000u);
    }
}

TEST(XephSigxTest, TimestampStampedByFlow) {
    XEPH_SIGX x;
    ASSERT_EQ(x.init(2, 32000, 0), 0);
    const int16_t s[2] = {1, 2};
    ASSERT_EQ(x.flow(s, 2), 0);
    EXPECT_GT(x.get_sig_info()->get_timestamp_usec(), 1'600'000'000'000'000ull);
    EXPECT_EQ(x.get_sig_info()->get_timestamp_kind(), 1u);
    EXPECT_STRNE(XEPH_SIGX::getVersion(), "");
}

}  // namespace
}  // namespace assistant::soundprint
