#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "heartrate/algorithms/beats/tests/synthetic_ppg.h"
#include "heartrate/algorithms/beats/tests/tacho_harness.h"

namespace heartrate {
namespace {

using testing::Beat;
using testing::PpgOptions;
using testing::PpgSignal;
using testing::TachoHarness;

constexpr double kFs = 256.0;
// A detected beat sits on the sample grid: each end of an interval is off by
// up to one sample, and noise moves a peak by about one more.
constexpr double kIntervalTolerance = 3.0 / kFs;

std::vector<double> beatTimes(const std::vector<TachoBeat> &beats) {
    std::vector<double> t;
    for (const TachoBeat &b : beats) t.push_back(b.timestamp);
    return t;
}

// The detector's delay behind the true beats: the median offset of each
// detected beat from the true beat just before it.
double delayBehind(const std::vector<double> &detected, const std::vector<Beat> &truth) {
    std::vector<double> offsets;
    for (double d : detected) {
        auto it = std::upper_bound(truth.begin(), truth.end(), d, [](double x, const Beat &b) { return x < b.time; });
        if (it != truth.begin()) offsets.push_back(d - std::prev(it)->time);
    }
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    return offsets[offsets.size() / 2];
}

double nearestDistance(double t, const std::vector<Beat> &truth) {
    double best = 1e9;
    for (const Beat &b : truth) best = std::min(best, std::fabs(b.time - t));
    return best;
}

void runSignal(TachoHarness &h, PpgSignal &ppg, double seconds) {
    for (uint64_t n = 0; n < uint64_t(seconds * kFs); ++n) h.process(testing::makeFrame(ppg, n));
}

TEST(TachogramAlg, AnnouncesItselfOnceThroughTheLogCallback) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_EQ(std::string(h.logs[0].begin(), h.logs[0].end()),
              "INITIALIZED Tachogram ALGORITHM \t Serial Ver : v1.0 \t Algorithm Version : v1.01 \n");

    TachoHarness quiet;
    quiet.logging = 0;
    ASSERT_NE(quiet.create(), nullptr);
    EXPECT_TRUE(quiet.logs.empty());
}

TEST(TachogramAlg, RefusesConfigurationsItCannotRun) {
    struct Case {
        const char *name;
        void (*spoil)(TachoHarness &);
    };
    const Case cases[] = {
        {"no channels", [](TachoHarness &h) { h.sensor.channelCount = 0; }},
        {"more channels than a frame holds", [](TachoHarness &h) { h.sensor.channelCount = 5; }},
        {"too few front ends", [](TachoHarness &h) { h.sensor.frontEndCount = 1; }},
        {"too many front ends", [](TachoHarness &h) { h.sensor.frontEndCount = 3; }},
        {"no sample rate", [](TachoHarness &h) { h.sensor.sampleRate = 0; }},
        {"sample rate not a number", [](TachoHarness &h) { h.sensor.sampleRate = NAN; }},
        {"no timestamp rate", [](TachoHarness &h) { h.sensor.ticksPerSecond = 0; }},
        {"no conversion", [](TachoHarness &h) { h.sensor.toMicroamps = nullptr; }},
        {"no beat period", [](TachoHarness &h) { h.config.minBeatPeriod = 0; }},
        {"beat period not a number", [](TachoHarness &h) { h.config.minBeatPeriod = NAN; }},
        {"empty rings", [](TachoHarness &h) { h.config.peakCapacityUnit = 0; }},
        {"rings beyond 255", [](TachoHarness &h) { h.config.peakCapacityUnit = 52; }},
    };
    for (const Case &c : cases) {
        TachoHarness h;
        c.spoil(h);
        EXPECT_EQ(h.create(), nullptr) << c.name;
    }
    EXPECT_EQ(TachogramAlg_New(nullptr, nullptr), nullptr);

    // One channel on one front end is a configuration it can run.
    TachoHarness one;
    one.sensor.channelCount = 1;
    one.sensor.frontEndCount = 1;
    ASSERT_NE(one.create(), nullptr);
    PpgSignal ppg(testing::steadyBeats(60, 20));
    runSignal(one, ppg, 20);
    EXPECT_GE(one.beats.size(), 15u);
}

TEST(TachogramAlg, TimeBaseAndStatisticsPeriods) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    for (uint64_t n = 0; n < 50; ++n) {
        TachogramAlgFrame f = testing::flatFrame(n);
        f.dropped = 1;
        h.process(f);
    }
    EXPECT_TRUE(h.stats.empty());
    EXPECT_EQ(h.alg->state->needsTimeBase, 1);
    EXPECT_EQ(h.alg->state->stats.droppedSamples, 0u);

    // The first good frame at tick 1000 puts the time base one sample before it.
    for (uint64_t n = 1000; n < 1000 + 10 * 256; ++n) h.process(testing::flatFrame(n));
    EXPECT_EQ(h.alg->state->t0, 999u);
    ASSERT_EQ(h.stats.size(), 10u);
    for (size_t k = 0; k < h.stats.size(); ++k) {
        EXPECT_FLOAT_EQ(h.stats[k].timestamp, float(k + 1));
        EXPECT_EQ(h.stats[k].droppedSamples, 0u);
        EXPECT_EQ(h.stats[k].resetOffset, 0.0f);
    }
}

TEST(TachogramAlg, FindsEveryBeatOfANoisyPulseTrain) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    const double bpm = 72, seconds = 300;  // the 16-bit counter wraps at 256 s
    PpgOptions o;
    o.noise = 4000;  // 0.2 % of the level, a tenth of the pulse depth
    PpgSignal ppg(testing::steadyBeats(bpm, seconds), o);
    runSignal(h, ppg, seconds);

    const std::vector<double> t = beatTimes(h.beats);
    const double delay = delayBehind(t, ppg.beats());
    EXPECT_GT(delay, 0.0);
    EXPECT_LT(delay, 0.3);
    // Every true beat from half a second in up to the last complete run.
    size_t expected = 0;
    for (const Beat &b : ppg.beats()) expected += (b.time + delay >= 0.5 && b.time + delay < seconds - 1.5);
    EXPECT_NEAR(double(t.size()), double(expected), 1.0);

    double sum = 0;
    size_t confirmed = 0;
    for (size_t k = 1; k < t.size(); ++k) {
        EXPECT_NEAR(t[k] - t[k - 1], 60.0 / bpm, kIntervalTolerance) << k;
        EXPECT_LT(nearestDistance(t[k] - delay, ppg.beats()), kIntervalTolerance) << k;
        sum += t[k] - t[k - 1];
        confirmed += h.beats[k].confirmed;
    }
    // Noise now and then leaves a second peak in one channel's trough.
    EXPECT_GE(double(confirmed), 0.99 * double(t.size() - 1));
    EXPECT_NEAR(sum / double(t.size() - 1), 60.0 / bpm, 1.0 / kFs / 10);
    for (const TachoStats &s : h.stats) {
        EXPECT_EQ(s.droppedSamples, 0u);
        EXPECT_EQ(s.resetOffset, 0.0f);
    }

    // Contrast and DC follow the signal: the pulse depth against the level.
    const TachoBeat &b = h.beats[10];
    EXPECT_GT(b.riseContrast, 0.5 * o.depth * 100);
    EXPECT_LT(b.riseContrast, 2.0 * o.depth * 100);
    EXPECT_NEAR(b.prevFallContrast, b.riseContrast, 0.1 * b.riseContrast);
    double dc = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t j = c % 2, k = c / 2;
        dc += testing::harnessMicroamps(uint32_t(o.dc * o.channelGain[c]), h.sensor.gainCode[k],
                                        uint32_t(h.sensor.frontEnd[j].feedbackOhms[k])) /
              h.sensor.ledCurrent[k];
    }
    dc = dc / 4 * 100;
    EXPECT_NEAR(b.dc, dc, o.depth * dc);
    EXPECT_GT(b.noise, 0.0f);
    EXPECT_LT(b.noise, b.riseContrast / 8);  // above the sanitizer's 3 bits
}

TEST(TachogramAlg, TracksADriftingRate) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    const double seconds = 120;
    PpgSignal ppg(testing::driftingBeats(55, 110, seconds));
    runSignal(h, ppg, seconds);
    const std::vector<double> t = beatTimes(h.beats);
    const double delay = delayBehind(t, ppg.beats());
    ASSERT_GT(t.size(), 150u);
    // Each detected beat lies on a true beat; the filter's delay changes
    // slowly with the rate, so a few samples more are allowed.
    for (size_t k = 1; k < t.size(); ++k) EXPECT_LT(nearestDistance(t[k] - delay, ppg.beats()), 0.04) << k;
    const double lateInterval = t.back() - t[t.size() - 2];
    EXPECT_NEAR(lateInterval, 60.0 / 110.0 * 1.0, 0.04);
    EXPECT_NEAR(t[2] - t[1], 60.0 / 55.0, 0.04);
}

TEST(TachogramAlg, MissedBeatsShowAsWeakBeats) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    const double bpm = 75, seconds = 60, period = 60.0 / bpm;
    std::vector<Beat> beats = testing::steadyBeats(bpm, seconds);
    const double missing[2] = {beats[20].time, beats[40].time};
    beats.erase(beats.begin() + 40);
    beats.erase(beats.begin() + 20);
    PpgSignal ppg(beats);
    runSignal(h, ppg, seconds);
    const std::vector<double> t = beatTimes(h.beats);
    const double delay = delayBehind(t, ppg.beats());

    std::vector<float> rises;
    for (const TachoBeat &b : h.beats) rises.push_back(b.riseContrast);
    std::nth_element(rises.begin(), rises.begin() + rises.size() / 2, rises.end());
    const float typical = rises[rises.size() / 2];

    auto nearMissing = [&](double at) {
        for (double m : missing) {
            if (std::fabs(at - delay - m) < 1.5 * period) return true;
        }
        return false;
    };
    for (double m : missing) {
        // Where a pulse is missing the band-passed signal still swings a
        // little: whatever is found there is a weak beat, its rise and the
        // following fall well below a pulse's.
        bool weak = false;
        for (size_t k = 1; k + 1 < h.beats.size(); ++k) {
            const float amplitude = (h.beats[k].riseContrast + h.beats[k + 1].prevFallContrast) / 2;
            if (std::fabs(t[k] - delay - m) < 0.5 * period) weak = weak || amplitude < 0.5f * typical;
        }
        EXPECT_TRUE(weak) << m;
    }
    for (size_t k = 1; k < t.size(); ++k) {
        if (nearMissing(t[k]) || nearMissing(t[k - 1])) continue;
        EXPECT_NEAR(t[k] - t[k - 1], period, kIntervalTolerance) << k;
    }
}

TEST(TachogramAlg, ALossOfASecondResetsTheComponents) {
    for (uint32_t lost : {254u, 255u}) {
        TachoHarness h;
        ASSERT_NE(h.create(), nullptr);
        PpgSignal ppg(testing::steadyBeats(60, 40));
        const uint64_t gapAt = 20 * 256 + 100;
        for (uint64_t n = 0; n < 40 * 256; ++n) {
            TachogramAlgFrame f = testing::makeFrame(ppg, n);
            if (n > gapAt && n <= gapAt + lost) continue;
            h.process(f);
        }
        float offset = 0;
        uint32_t dropped = 0;
        for (const TachoStats &s : h.stats) {
            offset = std::max(offset, s.resetOffset);
            dropped += s.droppedSamples;
        }
        EXPECT_EQ(dropped, lost);
        if (lost == 255) {
            EXPECT_GT(offset, 1.0f);  // the time since the last statistics record
            EXPECT_LT(offset, 2.0f);
        } else {
            EXPECT_EQ(offset, 0.0f);
        }
        // Beat detection resumes at the same rate.
        const std::vector<double> t = beatTimes(h.beats);
        ASSERT_GE(t.size(), 30u);
        for (size_t k = t.size() - 10; k < t.size(); ++k) EXPECT_NEAR(t[k] - t[k - 1], 1.0, kIntervalTolerance);
    }
}

TEST(TachogramAlg, SignalLevelQueriesAndHardwareReset) {
    TachoHarness h;
    ASSERT_NE(h.create(), nullptr);
    PpgOptions o;
    PpgSignal ppg(testing::steadyBeats(60, 30), o);
    runSignal(h, ppg, 30);
    const double meanGain = (o.channelGain[0] + o.channelGain[1] + o.channelGain[2] + o.channelGain[3]) / 4;
    EXPECT_NEAR(TachogramAlg_GetiDC(h.alg), o.dc * meanGain, o.depth * o.dc);
    const float sig = TachogramAlg_GetiSig(h.alg);
    EXPECT_GT(sig, 0.3 * o.depth * o.dc);
    EXPECT_LT(sig, 2.0 * o.depth * o.dc);

    TachogramAlgFrame next = testing::makeFrame(ppg, 30 * 256);
    next.counter = 500;  // the sensor restarted its counter
    TachogramAlg_HWReset(h.alg, &next, 0.5f);
    EXPECT_EQ(h.alg->state->stats.resetOffset, 0.5f);
    const size_t statsBefore = h.stats.size();
    h.process(next);
    EXPECT_EQ(h.alg->state->stats.droppedSamples, 0u);
    EXPECT_EQ(h.stats.size(), statsBefore);
}

}  // namespace
}  // namespace heartrate
