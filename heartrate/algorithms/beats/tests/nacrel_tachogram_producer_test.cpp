/*
 * Feeds synthetic sensor summaries, 256 to the second, into a NacrelTachogramProducer and checks
 * the log blobs, beats and statistics it hands back through its callbacks. Each test sets up its
 * own collector, pulse signal and seeded noise generator, then spoils selected summaries or
 * settings to see how the producer reacts. Summaries have to be made in increasing sample order,
 * because the pulse signal only moves forward through its beats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "heartrate/algorithms/beats/nacrel_tachogram_producer.h"
#include "heartrate/algorithms/beats/tests/synthetic_ppg.h"

namespace heartrate::Tachogram {
namespace {

using testing::makeBounds;
using testing::makeSummary;
using testing::PpgSignal;

struct Collected {
    std::vector<std::vector<uint8_t>> logs;
    std::vector<Pulse> pulses;
    std::vector<Stats> stats;

    // The callbacks capture this, so the collector must stay in place and outlive the producer.
    // The tests declare it first, which destroys it last.
    std::unique_ptr<NacrelTachogramProducer> make(float statsRateHz = 1.0f, float maxHeartRate = 150.0f) {
        return std::make_unique<NacrelTachogramProducer>(
            [this](const uint8_t *b, uint16_t n) { logs.emplace_back(b, b + n); },
            [this](const Pulse &p) { pulses.push_back(p); }, [this](const Stats &s) { stats.push_back(s); },
            makeBounds(), statsRateHz, maxHeartRate);
    }
};

TEST(NacrelTachogramProducer, AnnouncesTheLibraryDuringConstruction) {
    Collected c;
    auto producer = c.make();
    ASSERT_EQ(c.logs.size(), 1u);
    EXPECT_EQ(std::string(c.logs[0].begin(), c.logs[0].end()),
              "INITIALIZED Tachogram ALGORITHM \t Serial Ver : v1.0 \t Algorithm Version : v1.01 \n");
}

TEST(NacrelTachogramProducer, TurnsAPulseTrainIntoBeatsAndStatistics) {
    Collected c;
    auto producer = c.make();
    const double bpm = 66, seconds = 60;
    PpgSignal ppg(testing::steadyBeats(bpm, seconds));
    std::mt19937 rng(1);
    for (uint64_t n = 0; n < uint64_t(seconds * 256); ++n) producer->ProcessSample(makeSummary(ppg, n, rng));

    // Beats from 0.5 s at 66 per minute put 66 of them in 60 s; the bound leaves room for beats
    // missed at either end.
    ASSERT_GT(c.pulses.size(), 55u);
    for (size_t k = 0; k < c.pulses.size(); ++k) {
        const Pulse &p = c.pulses[k];
        if (k > 0) {
            // The expected spacing is about 0.909 s, with a tolerance of three samples, or about
            // 12 ms.
            EXPECT_NEAR(p.timestamp - c.pulses[k - 1].timestamp, 60.0 / bpm, 3.0 / 256);
        }
        EXPECT_EQ(p.trusted, p.confidence > 0);
        // Live beats leave these four fields at 0; of the signal measures checked here, only
        // riseContrast is filled.
        EXPECT_EQ(p.amplitude, 0.0f);
        EXPECT_EQ(p.snr, 0.0f);
        EXPECT_EQ(p.baseline, 0.0f);
        EXPECT_EQ(p.dcChange, 0.0f);
        EXPECT_GT(p.riseContrast, 0.0f);
    }
    ASSERT_EQ(c.stats.size(), size_t(seconds));
    for (size_t k = 0; k < c.stats.size(); ++k) {
        const Stats &s = c.stats[k];
        EXPECT_FLOAT_EQ(s.timestamp, float(k + 1));
        EXPECT_EQ(s.statsRateHz, 1u);
        EXPECT_EQ(s.accelMedianFiltered, 1u);
        EXPECT_EQ(s.droppedSamples, 0u);
        // One accelerometer update per 8 samples once the medians are primed.
        if (k > 0) {
            // 256 samples at one update per 8 make 32 updates a second, and with z near 1 g their
            // sum is near 32. The first second is left out because the medians are still filling.
            EXPECT_EQ(s.accelSampleCount, 32u);
            EXPECT_NEAR(s.accelSum[2], 32.0f, 0.1f);
        }
    }
    // Log blobs: one beat record per beat, besides the channels' peak lists.
    size_t beatRecords = 0;
    // The size test comes first, so byte 5 is read only from blobs long enough to have it. Each
    // match adds 1.
    for (const auto &l : c.logs) beatRecords += l.size() == 19 && l[5] == 6;
    EXPECT_EQ(beatRecords, c.pulses.size());
}

TEST(NacrelTachogramProducer, WaitsForLedSettingsBeforeProcessing) {
    Collected c;
    auto producer = c.make();
    PpgSignal ppg(testing::steadyBeats(60, 20));
    std::mt19937 rng(1);
    uint64_t n = 0;
    for (; n < 600; ++n) {
        auto s = makeSummary(ppg, n, rng);
        s.signalConverged = false;
        producer->ProcessSample(s);
    }
    EXPECT_TRUE(c.stats.empty());
    // Processing starts with the first summary that carries LED settings;
    // later ones without them keep the settings in force.
    for (; n < 600 + 5 * 256; ++n) {
        auto s = makeSummary(ppg, n, rng);
        // Only summary 600 carries the settings.
        s.signalConverged = n == 600;
        producer->ProcessSample(s);
    }
    ASSERT_EQ(c.stats.size(), 5u);
    // Time starts at the first processed summary, so the 600 ignored ones, about 2.3 s, don't show
    // in the timestamps.
    EXPECT_FLOAT_EQ(c.stats[0].timestamp, 1.0f);
}

TEST(NacrelTachogramProducer, UnwrapsTheCounterAndCountsDroppedFrames) {
    Collected c;
    auto producer = c.make();
    PpgSignal ppg(testing::steadyBeats(60, 20));
    std::mt19937 rng(1);
    // Counters 65000 … 65535, then 2 (two lost), then on; summary 65300 has
    // optical status 2 and summary 2 + 100 an invalid sample.
    for (uint32_t k = 0; k < 6 * 256; ++k) {
        uint32_t counter = 65000 + k;
        // At k = 536 the counter would wrap to 0; adding 2 makes it 2, so 0 and 1 are the lost
        // samples.
        if (counter > 65535) counter += 2;
        auto s = makeSummary(ppg, k, rng);
        s.frameNumber = uint16_t(counter);
        if (counter == 65300) s.scheduleId = 2;
        if (counter == 65536 + 2 + 100) s.slotUpdated[4][1] = false;
        producer->ProcessSample(s);
    }
    uint32_t dropped = 0;
    for (const Stats &s : c.stats) dropped += s.droppedSamples;
    // Two samples lost at the wrap, one with the wrong status and one invalid.
    EXPECT_EQ(dropped, 4u);
    // The lost samples advance the time line: statistics stay on whole seconds.
    ASSERT_GE(c.stats.size(), 5u);
    for (size_t k = 0; k < c.stats.size(); ++k) EXPECT_FLOAT_EQ(c.stats[k].timestamp, float(k + 1));
    // Such a short gap must not restart the time line.
    for (const Stats &s : c.stats) EXPECT_EQ(s.resetOffset, 0.0f);
}

TEST(NacrelTachogramProducer, DroppedOpticsStillCountTheAccelerometer) {
    Collected c;
    auto producer = c.make();
    PpgSignal ppg(testing::steadyBeats(60, 10));
    std::mt19937 rng(1);
    for (uint64_t n = 0; n < 5 * 256; ++n) {
        auto s = makeSummary(ppg, n, rng);
        // Spoils the whole third second, which is the record at index 2.
        if (n >= 256 * 2 && n < 256 * 3) s.scheduleId = 2;
        producer->ProcessSample(s);
    }
    ASSERT_GE(c.stats.size(), 3u);
    // All 256 optical samples are dropped, yet the accelerometer still delivers its 32 updates.
    EXPECT_EQ(c.stats[2].droppedSamples, 256u);
    EXPECT_EQ(c.stats[2].accelSampleCount, 32u);
}

TEST(NacrelTachogramProducer, StatisticsRateSetsThePeriod) {
    Collected c;
    auto producer = c.make(2.5f);
    PpgSignal ppg(testing::steadyBeats(60, 10));
    std::mt19937 rng(1);
    for (uint64_t n = 0; n < 4 * 256; ++n) producer->ProcessSample(makeSummary(ppg, n, rng));
    // A record at the first frame at or past 0.4 s after the previous one:
    // every 103 samples.
    ASSERT_EQ(c.stats.size(), size_t(4 * 256 / 103));
    for (size_t k = 0; k < c.stats.size(); ++k) {
        // The rate of 2.5 is reported as the whole number 2.
        EXPECT_EQ(c.stats[k].statsRateHz, 2u);
        EXPECT_FLOAT_EQ(c.stats[k].timestamp, float(103 * (k + 1)) / 256.0f);
    }
}

TEST(NacrelTachogramProducer, BadSettingsAndOddSummariesAreHarmless) {
    PpgSignal ppg(testing::steadyBeats(60, 10));
    std::mt19937 rng(1);
    // With an unusable maximum heart rate the producer must accept samples but emit neither
    // statistics nor beats.
    for (float maxHr : {0.0f, -10.0f, NAN, INFINITY}) {
        Collected c;
        auto producer = c.make(1.0f, maxHr);
        for (uint64_t n = 0; n < 3 * 256; ++n) producer->ProcessSample(makeSummary(ppg, n, rng));
        EXPECT_TRUE(c.stats.empty()) << maxHr;
        EXPECT_TRUE(c.pulses.empty()) << maxHr;
    }
    Collected zeroRate;
    auto producer = zeroRate.make(0.0f);
    producer->ProcessSample(makeSummary(ppg, 0, rng));
    EXPECT_TRUE(zeroRate.stats.empty());

    // Empty callbacks, gain exponents beyond a byte, a zero digipot bound.
    AENacrelDigipotBounds bounds{};
    // Calling an empty std::function throws, so this part passes simply by running to the end; it
    // has no other expectation.
    NacrelTachogramProducer quiet({}, {}, {}, bounds, 1.0f, 150.0f);
    for (uint64_t n = 0; n < 3 * 256; ++n) {
        auto s = makeSummary(ppg, n, rng);
        s.adcProfile[0].pgaGain = 200;
        s.adcProfile[1].pgaGain = 31;
        quiet.ProcessSample(s);
    }
}

}  // namespace
}  // namespace heartrate::Tachogram
