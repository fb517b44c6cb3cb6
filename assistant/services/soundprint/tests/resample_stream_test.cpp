/*
 * Runs constant levels, tones and a square wave through the resampler at its input rates. Front
 * joins it to an fft_stream whose sample_count() tells how many 16 kHz samples came out, while the
 * internal debug copy holds their values. Filter and phase state live on between flow() calls, so
 * the tests vary the piece sizes and build a new Front where a fresh start matters.
 */
#include "assistant/services/soundprint/resample_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "assistant/services/soundprint/fft_stream.h"

namespace assistant::soundprint {
namespace {

struct Front {
    std::unique_ptr<fft_stream> fft = std::make_unique<fft_stream>();
    // rs is given a bare pointer to fft. Declared second, it is destroyed first.
    resample_stream rs;

    explicit Front(uint32_t rate, uint32_t debug = kOptionDebugInternalAudio) {
        EXPECT_TRUE(fft->init());
        EXPECT_TRUE(rs.init(rate, fft.get()));
        rs.set_debug_audio_dump_options(debug);
    }
};

std::vector<int16_t> tone(uint32_t rate, double hz, double amplitude, size_t count) {
    std::vector<int16_t> x(count);
    for (size_t n = 0; n < count; ++n)
        x[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate)));
    return x;
}

// Leaves out the first skip outputs, where the filter is still filling. y must be longer than
// skip, or the unsigned difference is zero or wraps.
double rms_tail(const std::vector<int16_t> &y, size_t skip) {
    double sum = 0;
    for (size_t i = skip; i < y.size(); ++i) sum += static_cast<double>(y[i]) * y[i];
    return std::sqrt(sum / static_cast<double>(y.size() - skip));
}

TEST(ResampleStreamTest, OnlyTheFourRatesAreSupported) {
    for (uint32_t rate : {16000u, 32000u, 44100u, 48000u}) {
        EXPECT_TRUE(resample_stream::sample_rate_check(rate)) << rate;
        Front f(rate);
        EXPECT_TRUE(f.rs.is_OK());
    }
    for (uint32_t rate : {0u, 8000u, 11025u, 22050u, 44099u, 96000u}) {
        EXPECT_FALSE(resample_stream::sample_rate_check(rate)) << rate;
        resample_stream rs;
        EXPECT_FALSE(rs.init(rate, nullptr));
        EXPECT_FALSE(rs.is_OK());
        const int16_t x[4] = {1, 2, 3, 4};
        rs.flow(x, 4);  // no path: nothing happens
    }
}

TEST(ResampleStreamTest, SampleRateKeys) {
    const uint32_t rates[] = {0, 8000, 11025, 16000, 32000, 44100, 48000};
    for (uint32_t key = 0; key < 7; ++key) {
        EXPECT_EQ(lookup_sample_rate_from_key(key), rates[key]);
        // Key 0 doubles as the answer for a rate without a key, and rate 0 as the answer for a key
        // out of range. 8000 and 11025 have keys although the resampler refuses them.
        EXPECT_EQ(lookup_key_from_sample_rate(rates[key]), key);
    }
    EXPECT_EQ(lookup_key_from_sample_rate(22050), 0u);
    EXPECT_EQ(lookup_key_from_sample_rate(1), 0u);
    EXPECT_EQ(lookup_sample_rate_from_key(7), 0u);
    EXPECT_EQ(lookup_sample_rate_from_key(0xFFFFFFFFu), 0u);
}

TEST(ResampleStreamTest, OutputsFollowEachRatesRule) {
    struct Case {
        uint32_t rate;
        std::vector<uint64_t> outputs_after_each_input;
    };
    const Case cases[] = {
        {16000, {1, 2, 3, 4, 5, 6}},
        {32000, {0, 1, 1, 2, 2, 3}},
        {48000, {0, 0, 1, 1, 1, 2, 2, 2, 3}},
        // 2:1 on even inputs, then 441:320: the first input already yields one.
        {44100, {1, 1}},
    };
    for (const Case &c : cases) {
        Front f(c.rate);
        for (size_t i = 0; i < c.outputs_after_each_input.size(); ++i) {
            const int16_t x = 100;
            // One sample goes in per call, so the counts also show that the phase is kept from
            // call to call.
            f.rs.flow(&x, 1);
            EXPECT_EQ(f.fft->sample_count(), c.outputs_after_each_input[i]) << c.rate << " input " << i;
        }
    }
}

TEST(ResampleStreamTest, Ratio441To320) {
    // 882 inputs are 441 at 22050 Hz, which make 320 at 16 kHz.
    Front f(44100);
    const std::vector<int16_t> x(882, 7);
    f.rs.flow(x.data(), x.size());
    EXPECT_EQ(f.fft->sample_count(), 320u);
    // One second in uneven pieces makes one second.
    Front g(44100);
    const std::vector<int16_t> s = tone(44100, 440, 1000, 44100);
    for (size_t done = 0; done < s.size();) {
        // Pieces start at 1, 2, 4 and 8, stay between 1 and 997, and are cut to fit at the end.
        // The total must still be 44100 * 160 / 441 = 16000.
        const size_t n = std::min<size_t>(s.size() - done, 1 + done % 997);
        g.rs.flow(s.data() + done, n);
        done += n;
    }
    EXPECT_EQ(g.fft->sample_count(), 16000u);
}

TEST(ResampleStreamTest, DcGainAndPassBandAndRejection) {
    struct Case {
        uint32_t rate;
        double dc_gain;
        double reject_hz;
    };
    // The rejected tones lie above 8 kHz, half the output rate: left in, 11000 Hz would fold to
    // 5000 Hz, 12000 to 4000 and 13000 to 3000. At 44100 the expected gain is a product of two
    // factors, about 0.955. A reject_hz of 0 skips that part.
    const Case cases[] = {
        {16000, 1.0, 0},
        {32000, 0.983, 11000},
        {48000, 0.979, 12000},
        {44100, 0.985 * 0.97, 13000},
    };
    for (const Case &c : cases) {
        {
            Front f(c.rate);
            const std::vector<int16_t> x(c.rate / 2, 20000);
            f.rs.flow(x.data(), x.size());
            const auto &y = f.rs.internal_debug_audio();
            ASSERT_EQ(y.size(), f.fft->sample_count());
            ASSERT_GT(y.size(), 1000u);
            EXPECT_NEAR(y.back(), 20000 * c.dc_gain, 2.0) << c.rate;
        }
        {
            Front f(c.rate);
            const std::vector<int16_t> x = tone(c.rate, 1000, 20000, c.rate / 2);
            f.rs.flow(x.data(), x.size());
            // The RMS of a sine is its amplitude over the square root of 2, so the quotient is the
            // gain.
            EXPECT_NEAR(rms_tail(f.rs.internal_debug_audio(), 200) / (20000 / std::sqrt(2.0)), c.dc_gain, 0.02)
                << c.rate;
        }
        if (c.reject_hz > 0) {
            Front f(c.rate);
            const std::vector<int16_t> x = tone(c.rate, c.reject_hz, 20000, c.rate / 2);
            f.rs.flow(x.data(), x.size());
            EXPECT_LT(rms_tail(f.rs.internal_debug_audio(), 200) / (20000 / std::sqrt(2.0)), 0.01) << c.rate;
        }
    }
}

TEST(ResampleStreamTest, PolyphaseCountersMayWrap) {
    const std::vector<int16_t> x = tone(44100, 3000, 12000, 44100);
    Front plain(44100);
    plain.rs.flow(x.data(), x.size());
    // Start both counters just below the wrap: the stream must not change.
    for (uint32_t start : {0xFFFFFFFFu - 5000u, 0x7FFFFFFFu - 300u}) {
        Front wrapped(44100);
        // One start carries the counters from 0xFFFFFFFF to 0, the other from 0x7FFFFFFF to
        // 0x80000000, where a signed reading would turn negative. They are set before any input.
        wrapped.rs.set_441_320_counters(start, start);
        wrapped.rs.flow(x.data(), x.size());
        EXPECT_EQ(wrapped.rs.internal_debug_audio(), plain.rs.internal_debug_audio()) << start;
    }
}

TEST(ResampleStreamTest, ResetStartsOver) {
    const std::vector<int16_t> x = tone(48000, 2500, 15000, 9000);
    Front f(48000);
    f.rs.flow(x.data(), x.size());
    // This is a copy, since reset() empties the debug audio.
    const std::vector<int16_t> first = f.rs.internal_debug_audio();
    // 9000 is a multiple of 3, so without these 17 inputs the phase would already be back at its
    // start.
    f.rs.flow(x.data(), 17);  // leave the phase counter mid-way
    f.rs.reset();
    f.fft->reset();
    EXPECT_TRUE(f.rs.internal_debug_audio().empty());
    f.rs.flow(x.data(), x.size());
    EXPECT_EQ(f.rs.internal_debug_audio(), first);
}

TEST(ResampleStreamTest, DebugAudioCopies) {
    // A full-scale square wave overshoots in the filter: the copy is clamped.
    std::vector<int16_t> x(4800);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 60) % 2 ? int16_t{-32768} : int16_t{32767};
    Front f(48000, kOptionDebugRawAudio | kOptionDebugInternalAudio);
    f.rs.flow(x.data(), x.size());
    EXPECT_EQ(f.rs.raw_debug_audio(), x);
    EXPECT_EQ(f.rs.internal_debug_audio().size(), 1600u);

    Front none(48000, 0);
    none.rs.flow(x.data(), x.size());
    EXPECT_TRUE(none.rs.raw_debug_audio().empty());
    EXPECT_TRUE(none.rs.internal_debug_audio().empty());
    // Without debug options the samples still reach the spectrum stage: 4800 / 3 = 1600.
    EXPECT_EQ(none.fft->sample_count(), 1600u);
}

}  // namespace
}  // namespace assistant::soundprint
