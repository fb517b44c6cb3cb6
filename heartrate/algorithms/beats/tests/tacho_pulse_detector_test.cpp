#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "heartrate/algorithms/beats/tacho_pulse_detector.h"
#include "heartrate/algorithms/beats/tests/tacho_harness.h"

namespace heartrate {
namespace {

using testing::TachoHarness;

TEST(TachoPeakFinder, ReportsTheFirstFallingSampleAfterARise) {
    Tacho_PeakFinder f;
    Tacho_PeakFinder_Init(-1e30f, &f);
    // A plateau neither reports nor changes the slope.
    const float xs[] = {0, 1, 2, 2, 2, 1, 0, 0, 1};
    std::vector<std::pair<uint32_t, float>> found;
    for (float x : xs) {
        if (Peak *p = Tacho_PeakFinder_FindPeaks(&f, x, 1.0f)) found.emplace_back(p->index, p->value);
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, 5u);
    EXPECT_EQ(found[0].second, 1.0f);
    EXPECT_EQ(f.count, 9u);

    Tacho_PeakFinder high;
    Tacho_PeakFinder_Init(5.0f, &high);  // the falling sample must reach the threshold
    for (float x : {0.0f, 6.0f, 4.0f, 0.0f, 9.0f, 7.0f}) {
        if (Peak *p = Tacho_PeakFinder_FindPeaks(&high, x, 1.0f)) {
            EXPECT_EQ(p->value, 7.0f);
        }
    }
}

TEST(TachoPeaksWithinMinDist, KeepsTheLargestPeakPerMinimumDistance) {
    // Ring storage of 8 with the window starting at physical position 5.
    Peak storage[8];
    const std::pair<uint32_t, float> entries[] = {{100, 5}, {200, 1}, {260, 2}, {500, 1}, {700, 3}};
    for (uint32_t i = 0; i < 5; ++i) {
        storage[(5 + i) % 8].index = entries[i].first;
        storage[(5 + i) % 8].value = entries[i].second;
    }
    Peak_Iter window{storage, 5, 5, 8};
    PeakPtr listStorage[8];
    Tacho_PeakList list{listStorage, 0, 8, 1};
    const uint32_t minDist = uint32_t(std::lround(256 * 0.4));
    ASSERT_EQ(minDist, 102u);
    // 200 lies within 102 of the larger 100; 100 is below the low index 128;
    // 700 is kept but not listed (not below 600).
    const uint32_t kept = Tacho_Peaks_WithinMinDist(&window, 5, &list, minDist, 128, 600);
    ASSERT_EQ(kept, 3u);
    EXPECT_EQ(Peak_Iter_PtrAdd_CB(&window, 0)->index, 260u);
    EXPECT_EQ(Peak_Iter_PtrAdd_CB(&window, 1)->index, 500u);
    EXPECT_EQ(Peak_Iter_PtrAdd_CB(&window, 2)->index, 700u);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.entries[0]->index, 260u);
    EXPECT_EQ(list.entries[1]->index, 500u);

    // Two candidates 60 samples apart: only the larger survives.
    Peak pair[2];
    pair[0].index = 300;
    pair[0].value = 1;
    pair[1].index = 360;
    pair[1].value = 2;
    Peak_Iter pv{pair, 0, 2, 2};
    EXPECT_EQ(Tacho_Peaks_WithinMinDist(&pv, 2, &list, minDist, 128, 1000), 1u);
    EXPECT_EQ(pair[0].index, 360u);
}

// Drives the detector directly with band-passed channel values.
struct DetectorRun {
    TachoHarness h;
    std::vector<uint32_t> emittedAt;  // sample count when each beat came out

    DetectorRun() {
        h.config.beatFn = [](void *c, const TachoBeat &b) {
            auto *self = static_cast<DetectorRun *>(c);
            self->h.beats.push_back(b);
            self->emittedAt.push_back(self->h.alg->detector->averageFinder.count);
        };
        h.config.statsFn = nullptr;
        h.config.context = this;
        h.config.logFn = [](void *c, const uint8_t *b, uint32_t n) {
            static_cast<DetectorRun *>(c)->h.logs.emplace_back(b, b + n);
        };
        h.create();
    }

    void run(uint32_t samples, const std::function<float(uint32_t channel, uint32_t n)> &channel,
             float level = 1000.0f, float dc = 3.0f, float noisePower = 4.0f) {
        TachogramAlgState *s = h.alg->state;
        for (uint32_t n = 0; n < samples; ++n) {
            for (uint32_t c = 0; c < 4; ++c) {
                s->filtered[c] = channel(c, n);
                s->signal[c] = level;
            }
            s->dc = dc;
            s->noisePower = noisePower;
            s->gap = 0;
            Tacho_PulseDetector_TachoProcess(h.alg->detector);
        }
    }
};

float sine(double hz, uint32_t n, double peakSample = 64) {
    return float(std::sin(2 * M_PI * hz * (double(n) - peakSample) / 256.0 + M_PI / 2));
}

TEST(TachoPulseDetector, MeasuresEachBeatAgainstTheTroughBeforeIt) {
    DetectorRun d;
    ASSERT_NE(d.h.alg, nullptr);
    const float amplitude = 20.0f, level = 1000.0f, dc = 3.0f, noisePower = 4.0f;
    d.run(256 * 8, [&](uint32_t, uint32_t n) { return amplitude * sine(1.0, n); }, level, dc, noisePower);

    // Maxima at 64 + 256k are reported one sample later; the one at 65 lies
    // within the first half second and is never kept.
    ASSERT_GE(d.h.beats.size(), 5u);
    const float peakValue = amplitude * sine(1.0, 65);
    const float troughLevel = amplitude * sine(1.0, 193);
    for (size_t k = 0; k < d.h.beats.size(); ++k) {
        const TachoBeat &b = d.h.beats[k];
        EXPECT_FLOAT_EQ(b.timestamp, float(65 + 256 * (k + 1)) / 256.0f);
        EXPECT_FLOAT_EQ(b.riseContrast, (peakValue - troughLevel) * 100.0f / level);
        EXPECT_FLOAT_EQ(b.dc, dc * 100.0f);
        EXPECT_EQ(b.confidence, 1.0f);
        EXPECT_EQ(b.confirmed, 1);
        if (k == 0) {
            EXPECT_EQ(b.noise, 0.0f);
            EXPECT_EQ(b.prevFallContrast, 0.0f);
        } else {
            EXPECT_FLOAT_EQ(b.noise, float(std::sqrt(4.0) * 2.828427 / level * 100.0));
            EXPECT_FLOAT_EQ(b.prevFallContrast, (peakValue - troughLevel) * 100.0f / level);
        }
    }
    EXPECT_FLOAT_EQ(d.h.alg->state->medianPeak, peakValue);
    EXPECT_FLOAT_EQ(d.h.alg->state->medianTrough, troughLevel);
}

TEST(TachoPulseDetector, HandsABeatOutOnlyOnceItsNeighboursAreKnown) {
    DetectorRun d;
    // Maxima at 178 + 256k, reported one sample later. The run at 512 hands
    // out the beat at 179; the one at 435, 0.3 s before that run, waits for
    // the run at 768.
    d.run(256 * 6, [](uint32_t, uint32_t n) { return sine(1.0, n, 434); });
    ASSERT_GE(d.h.beats.size(), 3u);
    EXPECT_FLOAT_EQ(d.h.beats[0].timestamp, 179.0f / 256.0f);
    EXPECT_EQ(d.emittedAt[0], 512u);
    EXPECT_FLOAT_EQ(d.h.beats[1].timestamp, 435.0f / 256.0f);
    EXPECT_EQ(d.emittedAt[1], 768u);
}

TEST(TachoPulseDetector, ConfirmsBeatsAgainstTheChannels) {
    struct Case {
        const char *name;
        std::function<float(uint32_t, uint32_t)> channel;
        float expectConfidence;
    };
    const Case cases[] = {
        {"all channels agree", [](uint32_t, uint32_t n) { return sine(1.0, n); }, 1.0f},
        // A weak 75 bpm component in one channel leaves the average at 60 bpm.
        {"one channel at 75 bpm",
         [](uint32_t c, uint32_t n) { return c == 3 ? 0.02f * sine(1.25, n, 90) : sine(1.0, n); }, 0.0f},
        // Two rising and two falling channels: no channel has a peak at all.
        {"every channel silent",
         [](uint32_t c, uint32_t n) {
             const float ramp = 10.0f * float(n) / 256.0f;
             return (c < 2 ? ramp : -ramp) + sine(1.0, n);
         },
         0.0f},
    };
    for (const Case &c : cases) {
        DetectorRun d;
        d.run(256 * 10, c.channel);
        ASSERT_GE(d.h.beats.size(), 6u) << c.name;
        // The first beat has no predecessor to be checked against.
        for (size_t k = 1; k < d.h.beats.size(); ++k) {
            EXPECT_EQ(d.h.beats[k].confidence, c.expectConfidence) << c.name << " beat " << k;
            EXPECT_EQ(d.h.beats[k].confirmed, c.expectConfidence > 0 ? 1 : 0) << c.name;
        }
    }
}

TEST(TachoPulseDetector, LogsPeakListsAndBeats) {
    DetectorRun d;
    d.run(256 * 6, [](uint32_t c, uint32_t n) { return sine(1.0, n, 64 + c); });
    const auto beatRecords = d.h.records(kTachoLogTypeBeat);
    ASSERT_EQ(beatRecords.size(), d.h.beats.size());
    for (size_t k = 0; k < beatRecords.size(); ++k) {
        const auto &r = beatRecords[k];
        ASSERT_EQ(r.size(), 19u);
        EXPECT_EQ(r[6], kTachoLogIdBeat);
        EXPECT_EQ(testing::readU32(&r[1]), 1u);
        EXPECT_FLOAT_EQ(float(testing::readU32(&r[7])) / 256.0f, d.h.beats[k].timestamp);
    }
    const auto lists = d.h.records(kTachoLogTypePeakList);
    ASSERT_FALSE(lists.empty());
    for (const auto &r : lists) {
        ASSERT_GE(r[6], kTachoLogIdChannelPeaks);
        const uint32_t channel = r[6] - kTachoLogIdChannelPeaks;
        ASSERT_LT(channel, 4u);
        const uint32_t count = testing::readU32(&r[1]);
        ASSERT_EQ(r.size(), 7u + 12 * count);
        // Each channel's maxima sit c samples later than channel 0's.
        for (uint32_t e = 0; e < count; ++e) EXPECT_EQ((testing::readU32(&r[7 + 12 * e]) - channel) % 256, 65u);
    }
}

}  // namespace
}  // namespace heartrate
