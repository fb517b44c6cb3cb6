#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "heartrate/algorithms/guided/larkspin.h"

namespace heartrate::Larkspin {
namespace {

using Tachogram::Pulse;
using Tachogram::Stats;

constexpr double kBpm = 66;

struct LogItem {
    uint8_t type, id;
    float f;
    uint32_t u;
};

// A guided session fed one statistics record per second and the beats of
// each second before its record.
struct Session {
    std::vector<HeartRate> reports;
    std::vector<uint32_t> errors;
    std::vector<std::vector<uint8_t>> logs;
    Larkspin engine;
    double nextBeat = 0.3;

    // confidence(t) of the beat at t; variance(t) of the accelerometer's x axis.
    std::function<float(double)> confidence = [](double) { return 1.0f; };
    std::function<float(double)> variance = [](double) { return 0.0f; };
    std::function<uint16_t(int)> dropped = [](int) { return uint16_t(0); };
    // How many times the beat at t is reported (a sensor may repeat one).
    std::function<int(double)> copies = [](double) { return 1; };

    explicit Session(float breathingRate = 6.0f)
        : engine(
              breathingRate, 300, [this](const uint8_t *d, uint16_t n) { logs.emplace_back(d, d + n); },
              [this](uint32_t e) { errors.push_back(e); }, [this](const HeartRate &h) { reports.push_back(h); }) {}

    Stats statsAt(int second) const {
        Stats s;
        s.timestamp = float(second);
        s.statsRateHz = 1;
        s.accelSampleCount = 32;
        s.accelSum[2] = 32;
        s.accelSumSq[2] = 32;
        s.accelSumSq[0] = variance(second) * 31;
        s.droppedSamples = dropped(second);
        s.rejectedFrames = 2;
        return s;
    }

    void run(int from, int to) {
        for (int second = from; second <= to; ++second) {
            for (; nextBeat <= second; nextBeat += 60.0 / kBpm) {
                Pulse p;
                p.timestamp = float(nextBeat);
                p.riseContrast = 2;
                p.confidence = confidence(nextBeat);
                for (int c = copies(nextBeat); c > 0; --c) engine.ProcessPulse(p);
            }
            engine.ProcessStats(statsAt(second));
        }
    }

    std::vector<LogItem> items() const {
        std::vector<LogItem> out;
        for (const auto &l : logs) {
            if (l.size() < 8 || l[0] != 0 || l[1] != 1) continue;
            LogItem it{l[5], l[6], 0, 0};
            if (it.type == 2) {
                it.u = l[7];
            } else {
                std::memcpy(&it.u, &l[7], 4);
                std::memcpy(&it.f, &l[7], 4);
            }
            out.push_back(it);
        }
        return out;
    }

    std::pair<HeartRate, SessionMetrics> finish() {
        HeartRate hr;
        SessionMetrics m;
        engine.ComputeFinalHeartRate(hr, m);
        return {hr, m};
    }
};

TEST(Larkspin, AnnouncesItselfAtCreation) {
    Session s;
    ASSERT_FALSE(s.logs.empty());
    EXPECT_EQ(std::string(s.logs[0].begin(), s.logs[0].end()),
              "INITIALIZED LARKSPIN ALGORITHM \t Algorithm Version : v1.1 \n");
}

TEST(Larkspin, LoggingOffMakesNoItemsAndChangesNoResult) {
    Session logged, quiet;
    for (Session *s : {&logged, &quiet}) s->engine.StartGuidedSession();
    logged.run(1, 70);
    quiet.engine.SetLoggingOn(false);
    quiet.logs.clear();
    quiet.run(1, 70);
    EXPECT_TRUE(quiet.logs.empty());
    // On again, the next second's items come as they do throughout.
    quiet.engine.SetLoggingOn(true);
    for (Session *s : {&logged, &quiet}) {
        s->logs.clear();
        s->run(71, 71);
    }
    ASSERT_FALSE(quiet.logs.empty());
    EXPECT_EQ(quiet.logs, logged.logs);
    ASSERT_EQ(quiet.reports.size(), 1u);
    ASSERT_EQ(logged.reports.size(), 1u);
    EXPECT_EQ(quiet.reports[0].heartRate, logged.reports[0].heartRate);
    EXPECT_EQ(quiet.reports[0].windowEndTime, logged.reports[0].windowEndTime);
    EXPECT_EQ(quiet.finish().first.heartRate, logged.finish().first.heartRate);
}

TEST(Larkspin, AMovedEngineKeepsItsLoggingSetting) {
    // Switched off (twice), then moved over an engine whose logging is on:
    // it stays off, and comes on again when told.
    Session s, source;
    source.engine.SetLoggingOn(false);
    source.engine.SetLoggingOn(false);
    source.logs.clear();
    s.engine = std::move(source.engine);
    s.logs.clear();
    source.engine.SetLoggingOn(true);  // the moved-from engine takes it and does nothing
    s.engine.StartGuidedSession();
    s.run(1, 70);
    EXPECT_TRUE(source.logs.empty());
    EXPECT_TRUE(s.logs.empty());
    s.engine.SetLoggingOn(true);
    s.run(71, 71);
    EXPECT_FALSE(source.logs.empty());
    EXPECT_EQ(source.reports.size(), 1u);
}

TEST(Larkspin, ReportsTheHeartRateOnceAMinuteAndAtTheEnd) {
    Session s;
    s.engine.StartGuidedSession();
    s.run(1, 120);
    ASSERT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(s.reports[0].reportTime, 60.0f);
    EXPECT_EQ(s.reports[1].reportTime, 120.0f);
    for (const HeartRate &h : s.reports) {
        EXPECT_NEAR(h.heartRate, kBpm, 0.01);
        EXPECT_EQ(h.valid, 1);
        EXPECT_GT(h.confidence, 0.9f);
    }

    auto [hr, m] = s.finish();
    EXPECT_NEAR(hr.heartRate, kBpm, 0.01);
    EXPECT_EQ(hr.valid, 1);
    EXPECT_EQ(hr.reportTime, 0.0f);
    // The freshest window wins: the last one ending before the current time.
    EXPECT_EQ(hr.windowEndTime, 119.0f);
    ASSERT_EQ(m.heartbeatMetrics.size(), 1u);
    const HeartbeatMetrics &b = m.heartbeatMetrics[0];
    EXPECT_EQ(b.confidence, hr.confidence);
    EXPECT_FLOAT_EQ(b.age, 1.0f);
    // A window of two 10 s breaths covers 19 s: 20 or 21 beats at 66 bpm.
    EXPECT_GE(b.intervals, 19u);
    EXPECT_LE(b.intervals, 20u);
    EXPECT_EQ(b.motionFraction, 0.0f);
    EXPECT_FLOAT_EQ(m.duration, 120.0f);
    EXPECT_EQ(m.rejectedFrames, 2u * 120);
    EXPECT_EQ(m.excessMotionSeconds, 0u);
    EXPECT_TRUE(s.errors.empty());
}

TEST(Larkspin, BreathingRateSetsTheWindowWithinTwoToFourteen) {
    struct Case {
        float rate;
        double window;
    };
    for (Case c : {Case{20, 9}, Case{14, 9}, Case{1, 60}, Case{NAN, 60}, Case{4, 30}}) {
        Session s(c.rate);
        s.engine.StartGuidedSession();
        s.run(1, 130);
        auto [hr, m] = s.finish();
        // Beats in the (window − 1) seconds, less one.
        const double beats = (c.window - 1) * kBpm / 60;
        const uint32_t intervals = m.heartbeatMetrics.at(0).intervals;
        EXPECT_GE(intervals, uint32_t(std::floor(beats)) - 1) << c.rate;
        EXPECT_LE(intervals, uint32_t(std::ceil(beats))) << c.rate;
        EXPECT_NEAR(hr.heartRate, kBpm, 0.01) << c.rate;
    }
}

TEST(Larkspin, IgnoresBeatsOutsideTheRunningSession) {
    Session s;
    s.confidence = [](double) { return 0.0f; };
    s.run(1, 5);  // not started yet
    s.engine.StartGuidedSession();
    s.confidence = [](double t) { return t < 50 ? 1.0f : 0.0f; };
    s.run(6, 59);
    // Too early to finish: the session keeps running and a result comes back.
    auto [early, m1] = s.finish();
    EXPECT_NEAR(early.heartRate, kBpm, 0.01);
    EXPECT_EQ(m1.heartbeatMetrics.size(), 1u);
    const float zeroSharePer = 1.0f / (59.0f * 256.0f);
    const double zeroBeats = std::floor((59 - 50) * kBpm / 60);
    EXPECT_NEAR(m1.zeroConfidenceShare, zeroBeats * zeroSharePer, 1.5 * zeroSharePer);

    s.run(60, 70);
    HeartRate hr;
    SessionMetrics m2 = m1;
    s.engine.ComputeFinalHeartRate(hr, m2);
    EXPECT_EQ(m2.heartbeatMetrics.size(), 2u);
    EXPECT_FLOAT_EQ(m2.duration, 70.0f);
    EXPECT_GT(m2.zeroConfidenceShare * 70.0f, m1.zeroConfidenceShare * 59.0f);  // still counting

    // Finished now: later beats and statistics are not taken.
    s.run(71, 80);
    SessionMetrics m3;
    s.engine.ComputeFinalHeartRate(hr, m3);
    EXPECT_FLOAT_EQ(m3.zeroConfidenceShare, m2.zeroConfidenceShare);
    EXPECT_FLOAT_EQ(m3.duration, 70.0f);
}

TEST(Larkspin, OldWindowsAndWindowsOfTwoIntervalsNeverWin) {
    // Clean beats only in the first 50 s: windows ending up to 69 s hold some.
    for (int end : {100, 112}) {
        Session old;
        old.engine.StartGuidedSession();
        old.confidence = [](double t) { return t < 50 ? 1.0f : 0.0f; };
        old.run(1, end);
        auto [hr, m] = old.finish();
        if (end == 100) {
            EXPECT_EQ(hr.valid, 1);
            EXPECT_GT(hr.windowEndTime, float(end - 42));
            EXPECT_LT(hr.confidence, 0.6f);  // half clean, and aged
        } else {
            // Every window with clean beats is 42 s old or more.
            EXPECT_EQ(hr.heartRate, 60.0f);
            EXPECT_EQ(hr.valid, 0);
            EXPECT_EQ(hr.confidence, 0.0f);
        }
    }

    for (int clean : {3, 4}) {
        Session s;
        s.engine.StartGuidedSession();
        // `clean` consecutive confident beats, the rest without confidence.
        const double first = 0.3 + 100 * 60.0 / kBpm;
        s.confidence = [&](double t) { return t >= first - 0.01 && t < first + (clean - 0.5) * 60.0 / kBpm ? 1.0f : 0.0f; };
        s.run(1, 110);
        auto [hr, m2] = s.finish();
        EXPECT_EQ(hr.valid, clean == 4 ? 1 : 0) << clean;
        if (clean == 4) {
            EXPECT_EQ(m2.heartbeatMetrics[0].intervals, 3u);
        }
    }
}

TEST(Larkspin, MissingStatisticsRestartTheWindows) {
    for (bool gap : {false, true}) {
        Session s;
        s.engine.StartGuidedSession();
        s.variance = [](double t) { return t > 110 && t <= 125 ? 0.01f : 0.0f; };
        s.run(1, 97);
        s.run(gap ? 100 : 98, 130);
        auto [hr, m] = s.finish();
        if (gap) {
            // Restarted at 99 s (the record's time less one period): the first
            // window that counts ends a window length later.
            EXPECT_GE(hr.windowEndTime, 99.0f + 20 - 1);
        } else {
            // The freshest window without motion.
            EXPECT_LE(hr.windowEndTime, 110.0f);
        }
        EXPECT_NEAR(hr.heartRate, kBpm, 0.01);
    }
}

TEST(Larkspin, SustainedMotionRaisesTheExcessMotionError) {
    Session s;
    s.engine.StartGuidedSession();
    s.variance = [](double t) { return t >= 11 && t < 51 ? 0.01f : 0.0f; };
    s.run(1, 80);
    // Sixteen seconds of motion lift the level above 15.
    ASSERT_FALSE(s.errors.empty());
    EXPECT_EQ(s.errors[0], kLarkSpinErrorExcessMotion);
    uint32_t maxLevel = 0, firstExcess = 0;
    float lastTime = 0;
    for (const LogItem &it : s.items()) {
        if (it.id == 2) lastTime = it.f;
        if (it.id == 0x10) maxLevel = std::max(maxLevel, it.u);
        if (it.id == 1 && it.u == 1 && firstExcess == 0) firstExcess = uint32_t(lastTime) + 1;
    }
    EXPECT_EQ(maxLevel, 23u);
    EXPECT_EQ(firstExcess, 26u);  // the 16th second of motion
    auto [hr, m] = s.finish();
    // Excess lasts while the level stays above 15: 25 seconds up to 50, and
    // 7 more while it falls from 23.
    EXPECT_EQ(m.excessMotionSeconds, 32u);
    EXPECT_EQ(s.errors.size(), 32u);
    EXPECT_FLOAT_EQ(m.motionShare, 40.0f / (80.0f * 256.0f));
}

TEST(Larkspin, SessionMetricsCountDroppedSamples) {
    Session s;
    s.engine.StartGuidedSession();
    s.dropped = [](int second) { return uint16_t(second == 30 ? 40 : 10); };
    s.run(1, 90);
    auto [hr, m] = s.finish();
    EXPECT_FLOAT_EQ(m.peakDropped, 40.0f / 256.0f);
    EXPECT_FLOAT_EQ(m.droppedShare, (89.0f * 10 + 40) / (90.0f * 256.0f));
}

TEST(Larkspin, ARepeatedOrLateBeatAddsNoIntervalOfItsOwn) {
    // A beat reported twice (no time between) or one that comes after a later
    // beat (a negative time) would give an infinite or negative rate.
    for (const double at : {55.0, 110.0}) {
        Session s;
        s.engine.StartGuidedSession();
        s.copies = [at](double t) { return t > at && t < at + 0.9 ? 2 : 1; };
        s.run(1, 55);
        // One beat from a second back, after the latest.
        Pulse late;
        late.timestamp = float(s.nextBeat - 2 * 60.0 / kBpm);
        late.riseContrast = 2;
        late.confidence = 1;
        s.engine.ProcessPulse(late);
        s.run(56, 120);
        ASSERT_EQ(s.reports.size(), 2u) << at;
        for (const HeartRate &h : s.reports) EXPECT_NEAR(h.heartRate, kBpm, 0.01) << at << " " << h.reportTime;
        auto [hr, m] = s.finish();
        EXPECT_NEAR(hr.heartRate, kBpm, 0.01) << at;
    }
}

TEST(Larkspin, OddInputNeverUpsetsIt) {
    Session s;
    s.engine.StartGuidedSession();
    const float odd[] = {NAN, INFINITY, -INFINITY, 1e30f, -5.0f, 0.0f};
    for (int k = 0; k < 60; ++k) {
        Stats st = s.statsAt(k);
        st.timestamp = odd[k % 6];
        st.statsRateHz = uint8_t(k % 3);
        st.resetOffset = odd[(k + 2) % 6];
        Pulse p;
        p.timestamp = odd[(k + 1) % 6];
        p.confidence = odd[(k + 3) % 6];
        s.engine.ProcessPulse(p);
        s.engine.ProcessStats(st);
    }
    auto [hr, m] = s.finish();
    (void)hr;
    EXPECT_EQ(m.heartbeatMetrics.size(), 1u);

    // A moved-from engine answers with no heart rate.
    Larkspin moved = std::move(s.engine);
    HeartRate none;
    SessionMetrics nm;
    s.engine.ComputeFinalHeartRate(none, nm);
    EXPECT_EQ(none.heartRate, 60.0f);
    EXPECT_EQ(none.valid, 0);
    EXPECT_TRUE(nm.heartbeatMetrics.empty());
}

}  // namespace
}  // namespace heartrate::Larkspin
