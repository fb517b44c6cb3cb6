/*
 * Runs a spectral heart-rate monitor on synthetic sensor frames and checks its results, status
 * bits, log text and counters. A frame builder makes the next n samples, a test may then spoil the
 * buffers, and processInput consumes them; estimates come out one per second of signal and are
 * read through the streaming, periodic and spot-check queries. A monitor has to be initialized
 * before it takes frames or settings, and a second init starts a new session. The counters live in
 * a store shared by the whole process, so tests take a reading first and compare differences.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "heartrate/algorithms/monitor/ferrox_hrm.h"
#include "heartrate/algorithms/monitor/tests/frame_builder.h"
#include "heartrate/algorithms/monitor/zeze_al.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {
namespace {

// Collects the log messages a monitor sends.
class MessageLog {
  public:
    // The callback gets the raw address of this object as its target, so a MessageLog has to stay
    // where it was built for as long as its logger can send.
    MessageLog() {
        logger.enableLog(true);
        PulseSensorPluginEventContext_s context;
        context.target = this;
        context.callback = [](void *target, uint8_t type, const void *data, uint16_t length) {
            // The text starts at byte 36, so a shorter message has none. Without the length check
            // the range from p + 36 to p + length would run backwards; a length of exactly 36
            // gives an empty string.
            if (type != AELogger::kBlobLogMessage || length < 36) return;
            const char *p = static_cast<const char *>(data);
            // The string is built from a pointer range, so it needs no terminating zero: a length
            // of 50 gives 14 characters.
            static_cast<MessageLog *>(target)->messages.emplace_back(p + 36, p + length);
        };
        logger.saveEventContext(&context);
    }
    // Searches for a substring, so a test can name just the part of a line it cares about and
    // ignore what surrounds it.
    bool contains(const std::string &text) const {
        for (const auto &m : messages) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

    AELogger logger;
    std::vector<std::string> messages;
};

// Borrows the monitor as its concrete type to reach state that the base interface does not show.
// The pointer must not be null, a monitor of another type makes the reference cast throw
// std::bad_cast, and the result is valid while the unique_ptr keeps the monitor.
ZeZe_AL &spectral(std::unique_ptr<FerroxHRM> &monitor) { return dynamic_cast<ZeZe_AL &>(*monitor); }

TEST(MakeFerroxHRM, OnlyTheSpectralKindGivesAMonitor) {
    EXPECT_EQ(FerroxHRM::makeFerroxHRM(static_cast<HRM>(1), nullptr, 256, nullptr, nullptr), nullptr);
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    // Stops the test on failure, because the lines below dereference the monitor.
    ASSERT_NE(monitor, nullptr);
    EXPECT_STREQ(monitor->getVersion(), "v0.9.6");
    EXPECT_EQ(spectral(monitor).estimator().ppgFsUsed(), 256.0f);
    EXPECT_EQ(spectral(monitor).estimator().numPpgChannels(), 4u);
    EXPECT_EQ(spectral(monitor).minHR(), 30);
    EXPECT_EQ(spectral(monitor).maxHR(), 210);
    EXPECT_EQ(spectral(monitor).nomHR(), 60);
    EXPECT_EQ(spectral(monitor).estimator().restingHr(), 30.0f);  // max(30 - 10, 30)
}

// Before init the queries answer with a zero rate and the not-initialized status, and the setters
// refuse with the same status instead of storing a value for later.
TEST(MakeFerroxHRM, EverythingWaitsForInit) {
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    for (const FerroxHeartRate_t &r : {monitor->getHeartRate_StreamingMode(), monitor->getHeartRate_PeriodicMode(),
                                       monitor->getHeartRate_SpotCheckMode()}) {
        EXPECT_EQ(r.heartRate, 0u);
        EXPECT_EQ(r.confidence, 0.0f);
        EXPECT_EQ(r.status, sensorErr_notInitialized);
    }
    EXPECT_EQ(monitor->getSampleRateRequested(), 256);
    EXPECT_EQ(monitor->setFsNomAcc(64), sensorErr_notInitialized);
    // Still the 256 given to the factory: the refused call with 64 has changed nothing.
    EXPECT_EQ(spectral(monitor).accelRate(), 256.0f);
    EXPECT_EQ(monitor->setFsNomFrx(64), sensorErr_notInitialized);
    EXPECT_EQ(monitor->setGainParams({}, {}), sensorErr_notInitialized);
    testing::FrameBuilder frame(testing::steadyAt(70));
    frame.next(32);
    EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), sensorErr_notInitialized);
    EXPECT_EQ(monitor->getAGCResetParams(), 3);
    EXPECT_EQ(monitor->getAuxValue(), 0);
}

class Monitor : public ::testing::Test {
  protected:
    Monitor() : frame(testing::steadyAt(72)) {
        monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, &log.logger, 256, nullptr, nullptr);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // GoogleTest does not allow that in a constructor.
        EXPECT_EQ(monitor->init(kFerroxScheduleGreen, 256, 0), 0u);
    }
    ZeZe_AL &al() { return spectral(monitor); }
    // Passes the next n samples on unspoiled and returns the frame's status. Tests that need to
    // damage a frame call frame.next and processInput themselves, with the change in between.
    uint32_t feed(uint32_t n) {
        frame.next(n);
        return monitor->processInput(frame.in, frame.accelIn);
    }
    size_t estimates() { return al().estimator().records().size(); }

    // Declared before the monitor, which is given a pointer to this logger. Members are destroyed
    // in reverse order, so the monitor goes first and its logger outlives it.
    MessageLog log;
    testing::FrameBuilder frame;
    std::unique_ptr<FerroxHRM> monitor;
};

// The fixture has already initialized the monitor, so this is a second init. It has to undo
// settings made since the first: the window of 12 returns to 30, rate switching is off again and
// the aux mode is back at 1.
TEST_F(Monitor, InitSetsTheResultsAndTheBaseState) {
    monitor->setPeriodicWindow(12);
    monitor->setRateSwitchingAllowed(true);
    monitor->setAuxMode(7);
    monitor->init(kFerroxScheduleGreen, 256, 100);
    EXPECT_EQ(monitor->periodicWindow(), 30.0);
    EXPECT_FALSE(monitor->rateSwitchingAllowed());
    EXPECT_EQ(monitor->auxMode(), 1);
    // The third argument of init is the time at which the monitor starts counting, so a session
    // need not begin at zero.
    EXPECT_EQ(al().monitorTime(), 100.0f);
    const FerroxHeartRate_t r = monitor->getHeartRate_StreamingMode();
    // With no estimate yet, the query reports 30, which is also the default minimum rate. The
    // status and the cleared valid flag are what tell a caller not to use it.
    EXPECT_EQ(r.heartRate, 30u);
    EXPECT_EQ(r.status, sensorErr_invalidInput);
    EXPECT_FALSE(r.valid);
    // A rate that is no rate is refused.
    EXPECT_EQ(monitor->init(kFerroxScheduleGreen, 0, 0), sensorErr_invalidInput);
    // NaN passes neither as a rate nor as a change: the optical rate stays at the 256 set by the
    // last init that succeeded.
    EXPECT_EQ(monitor->setFsNomFrx(NAN), sensorErr_invalidInput);
    EXPECT_EQ(al().opticalRate(), 256.0f);
}

TEST_F(Monitor, SettingsAndTheirLogLines) {
    EXPECT_EQ(monitor->setMinHR(50), 0u);
    EXPECT_TRUE(log.contains("Setting min HR to  50 bpm."));
    // The resting rate follows the minimum by the same formula as the default: max(50 - 10, 30) =
    // 40.
    EXPECT_EQ(al().estimator().restingHr(), 40.0f);
    EXPECT_EQ(monitor->setFsNomAcc(100), 0u);
    EXPECT_EQ(al().accelRate(), 100.0f);
    monitor->setActivityParams(kActivitySwimming, false, true);
    EXPECT_EQ(monitor->activity(), kActivitySwimming);
    // With the second argument false the activity is stored, as the line above shows, but it does
    // not become the identified one. With true, as in the next call, it does.
    EXPECT_EQ(al().identifiedActivity(), kActivityNone);
    monitor->setActivityParams(kActivityRunning, true, false);
    EXPECT_EQ(al().identifiedActivity(), kActivityRunning);
    // A value outside the known activities is taken as no activity, so it also clears the running
    // set just before.
    monitor->setActivityParams(static_cast<Activity>(99), true, false);
    EXPECT_EQ(al().identifiedActivity(), kActivityNone);
}

// The two gains together choose the row of the mix bank. With photodiode 0 at gain 0, gains 2, 0
// and 5 on photodiode 1 give rows 0, 3 and 6.
TEST_F(Monitor, GainParametersPickTheMixRowAndKeepAValidRange) {
    ADCProfile pd0, pd1;
    pd1.pgaGain = 2;
    pd0.saturation = 1;
    // Profiles without a usable range are logged but do not fail the call, and their gains still
    // count.
    EXPECT_EQ(monitor->setGainParams(pd0, pd1), 0u);
    EXPECT_EQ(monitor->mixBankRow(), 0);
    EXPECT_TRUE(log.contains("HID summary does not contain a valid ADC Range for PD0."));
    EXPECT_TRUE(log.contains("HID summary does not contain a valid ADC Range for PD1."));
    EXPECT_TRUE(log.contains("PD0 PGA Gain = 0   PD1 PGA Gain = 2"));
    pd1.pgaGain = 0;
    monitor->setGainParams(pd0, pd1);
    EXPECT_EQ(monitor->mixBankRow(), 3);
    pd1.pgaGain = 5;
    monitor->setGainParams(pd0, pd1);
    EXPECT_EQ(monitor->mixBankRow(), 6);
    EXPECT_EQ(FerroxHRM::m_pDfltMixVector, FerroxHRM::m_mixMatrixBank[0]);
}

// A refused frame must leave no trace: the monitor time stands still and the analysis block still
// waits for all of its samples. Checks therefore have to come before the first sample is taken in,
// since a frame rejected halfway would already have moved one of the two.
TEST_F(Monitor, RefusedFramesLeaveTheEstimatorAndTimeAlone) {
    struct Case {
        const char *what;
        // Runs after the builder has filled the frame and before the monitor sees it.
        std::function<void(testing::FrameBuilder &)> spoil;
        uint32_t status;
        // Just the last case sets its own length; the others use an ordinary 32-sample frame.
        uint32_t samples = 32;
    };
    const Case cases[] = {
        {"schedule 5", [](auto &f) { f.in.schedID = 5; for (auto &c : f.in.channels) c = nullptr; }, sensorErr_badSchedule},
        {"no frame numbers", [](auto &f) { f.in.frameNumbers = nullptr; }, sensorErr_invalidInput},
        {"no green buffer", [](auto &f) { f.in.channels[FerroxInput_t::bufferIndex(4, 1, 1)] = nullptr; }, sensorErr_invalidInput},
        {"no infrared buffer", [](auto &f) { f.in.channels[FerroxInput_t::bufferIndex(2, 0, 0)] = nullptr; }, sensorErr_invalidInput},
        {"short accelerometer", [](auto &f) { f.accelIn.count = f.in.count - 1; }, sensorErr_invalidInput},
        {"no accelerometer axis", [](auto &f) { f.accelIn.y = nullptr; }, sensorErr_invalidInput | sensorErr_accelMissing},
        {"optical NaN", [](auto &f) { f.buffer(3, 1, 1)[5] = NAN; }, sensorErr_invalidInput},
        {"optical infinity", [](auto &f) { f.buffer(4, 0, 0)[0] = -INFINITY; }, sensorErr_invalidInput},
        {"infrared NaN", [](auto &f) { f.buffer(1, 1, 0)[9] = NAN; }, sensorErr_invalidInput},
        {"codes whose difference is no number",
         [](auto &f) {
             // Both codes are finite, but 3e38 - (-3e38) = 6e38 is beyond the largest float, about
             // 3.4e38, so the difference becomes infinite. Testing the codes one by one would let
             // this frame through.
             f.buffer(3, 0, 1)[2] = 3e38f;
             f.buffer(3, 1, 1)[2] = -3e38f;
         },
         sensorErr_invalidInput},
        // The presence check's work areas hold one second at the full rate.
        {"more than 256 samples", [](auto &) {}, sensorErr_invalidInput, 257},
    };
    for (const Case &c : cases) {
        // The cases share one builder, so this call also has to restore what the previous case
        // spoiled. If schedule 5 stayed in place, the next case would get the wrong status.
        frame.next(c.samples);
        c.spoil(frame);
        const float time = al().monitorTime();
        EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), c.status) << c.what;
        EXPECT_EQ(al().monitorTime(), time) << c.what;
        EXPECT_EQ(al().analysisNeeded(), ZeZe_AL::kAnalysisBlock) << c.what;
    }
    // Infrared frames need no green buffers.
    frame.next(32, kFerroxScheduleInfrared);
    for (int k = 12; k < 20; ++k) frame.in.channels[k] = nullptr;
    EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u);
}

// Unlike a refused frame, a frame with an accelerometer value that is not finite moves the clock
// on by 32 / 256 = 0.125 s. None of its samples reach the analysis block, and it is counted as a
// frame in error.
TEST_F(Monitor, AnAccelerometerThatIsNoNumberPutsTheFrameInError) {
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        frame.next(32);
        // One bad value on one axis among 32 samples is enough.
        frame.az[3] = bad;
        const float time = al().monitorTime();
        EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), sensorErr_accelNotFinite);
        EXPECT_FLOAT_EQ(al().monitorTime(), time + 32.0f / 256.0f);
    }
    // One for each of the three bad values.
    EXPECT_EQ(al().framesInError(), 3.0f);
    EXPECT_EQ(al().analysisNeeded(), ZeZe_AL::kAnalysisBlock);
}

TEST_F(Monitor, AccelerometerDropoutsTakeTheLastValidSample) {
    frame.next(8);
    frame.valid[0] = 0;  // nothing valid yet: zeros
    frame.valid[4] = 0;
    frame.valid[5] = 0;
    // Read before processInput, which repairs the accelerometer samples in the caller's own
    // buffers.
    const float x3 = frame.ax[3], t3 = float(frame.at[3]);
    monitor->processInput(frame.in, frame.accelIn);
    EXPECT_EQ(frame.ax[0], 0.0f);
    // Samples 4 and 5 are both marked invalid, so both fall back to sample 3. Sample 5 must not
    // pick up the raw value that sample 4 held.
    EXPECT_EQ(frame.ax[4], x3);
    EXPECT_EQ(frame.ax[5], x3);
    EXPECT_EQ(float(frame.at[5]), t3);
    // The repair comes before the samples are copied into the monitor's frame vectors, so the
    // analysis sees the replaced value too.
    EXPECT_EQ(al().frameVector(4)[5], x3);
}

// The monitor counts the numbers missing between neighbours and repeats the earlier sample that
// often, up to 8 times. From 11 to 14 two are missing, so 3 samples become 5; from 10 to 30 there
// are 19 missing, so 2 samples become 2 + 8 = 10.
TEST_F(Monitor, GapsInTheFrameNumbersAreFilledWithRepeats) {
    struct Case {
        std::vector<uint16_t> numbers;
        size_t samples;
    };
    const Case cases[] = {
        {{10, 11, 14}, 5},  // two repeats of sample 11
        {{10, 10}, 10},     // a repeated number counts as a full wrap: 8 repeats
        {{10, 30}, 10},     // at most 8 repeats for one gap
        {{65535, 0, 1}, 3},  // the counter wraps
    };
    for (const Case &c : cases) {
        // Forgets the last frame number. Otherwise the first number of a case would be measured
        // against the last one of the case before, and that gap would add repeats of its own.
        monitor->init(kFerroxScheduleGreen, 256, 0);
        frame.next(uint32_t(c.numbers.size()));
        std::copy(c.numbers.begin(), c.numbers.end(), frame.frameNumbers.begin());
        // The optical vectors hold the dark code minus the lit code. This is the value for sample
        // 11, the one expected to be repeated.
        const float second = frame.buffer(3, 0, 0)[1] - frame.buffer(3, 1, 0)[1];
        monitor->processInput(frame.in, frame.accelIn);
        EXPECT_EQ(al().frameVector(0).size(), c.samples) << c.numbers[1];
        // Another vector of the same frame has to grow by the same amount, or the signals would no
        // longer line up sample by sample.
        EXPECT_EQ(al().frameVector(7).size(), c.samples) << c.numbers[1];
        if (c.numbers == std::vector<uint16_t>{10, 11, 14}) {
            // Indexes 2 and 3 stand for the missing numbers 12 and 13; the sample numbered 14
            // moves to index 4.
            EXPECT_EQ(al().frameVector(0)[2], second);
            EXPECT_EQ(al().frameVector(0)[3], second);
        }
    }
    // Gaps across frames count too, and advance the monitor time.
    monitor->init(kFerroxScheduleGreen, 256, 0);
    feed(16);
    frame.skipFrames(3);
    feed(16);
    // The second frame holds 3 repeats and its own 16 samples. With the first frame's 16 that
    // makes 35 samples of monitor time.
    EXPECT_EQ(al().frameVector(0).size(), 19u);
    EXPECT_FLOAT_EQ(al().monitorTime(), 35.0f / 256.0f);
}

// The analysis block is counted in samples after upsampling. At 64 Hz each input sample becomes
// four, so 64 of them fill a block of 256 and estimates still come once a second.
TEST_F(Monitor, AtSixtyFourHertzFourfoldUpsamplingMakesAnEstimateEverySixtyFourSamples) {
    monitor->init(kFerroxScheduleGreen, 64, 0);
    EXPECT_EQ(al().upsamplingFactor(), 4);
    for (int k = 0; k < 3; ++k) feed(16);
    EXPECT_EQ(estimates(), 0u);
    // Three frames of 16 samples give 3 * 16 * 4 = 192, which leaves 64 to go.
    EXPECT_EQ(al().analysisNeeded(), 256 - 3 * 64);
    feed(16);
    EXPECT_EQ(estimates(), 1u);
    EXPECT_FLOAT_EQ(al().monitorTime(), 1.0f);
    // A frame that straddles an estimate is split: 40 samples, 24 before it.
    feed(40);
    EXPECT_EQ(estimates(), 1u);
    EXPECT_EQ(al().analysisNeeded(), 256 - 40 * 4);
}

// The activity brings its own confidence table and startup threshold, but they take effect only
// after 18 s of monitor time. Until then the values for no activity apply, whatever has been set.
TEST_F(Monitor, ConfidenceBinsFollowTheActivityAfterEighteenSeconds) {
    struct Case {
        float c;
        float bin;
    };
    // Most of these values sit at the low end of their bin; 0.28 and 0.27 fall on either side of
    // an edge and give 0.4 and 0.2.
    for (const Case &c : {Case{0.79f, 1.0f}, Case{0.58f, 0.8f}, Case{0.36f, 0.6f}, Case{0.28f, 0.4f}, Case{0.27f, 0.2f}}) {
        EXPECT_EQ(al().mapConfidenceToBins(c.c), c.bin) << c.c;
    }
    monitor->setActivityParams(kActivitySwimming, true, false);
    EXPECT_EQ(al().mapConfidenceToBins(0.15f), 0.2f);  // within 18 s: the table of no activity
    EXPECT_EQ(al().startupThreshold(), 0.36f);
    // 19 * 8 frames of 32 samples are 4864 samples, or 19 s at 256 Hz, just past the change of
    // tables.
    for (int k = 0; k < 19 * 8; ++k) feed(32);
    EXPECT_EQ(al().mapConfidenceToBins(0.15f), 0.4f);
    EXPECT_EQ(al().startupThreshold(), 0.2f);
}

// One heart-rate bin of the grid (0.9 bpm) plus the rounding to whole beats.
constexpr double kRateTolerance = 0.9 + 0.5;

// Feeds exactly 60 s of signal for several rates, sample rates and frame lengths. Length 100 at
// 256 Hz does not divide a second, so in that case estimates fall due in the middle of frames.
TEST(MonitorRates, CleanSignalsReportTheirRateInEveryMode) {
    struct Case {
        double bpm;
        float rate;
        uint32_t frameLength;
    };
    const Case cases[] = {{72, 256, 32}, {48, 256, 256}, {96, 256, 256}, {123.4, 256, 100}, {140, 64, 64}, {175, 64, 16}};
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.bpm) + " bpm at " + std::to_string(int(c.rate)) + " Hz";
        testing::SignalShape shape = testing::steadyAt(c.bpm);
        shape.rate = c.rate;
        testing::FrameBuilder frame(shape);
        MessageLog log;
        auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, &log.logger, 256, nullptr, nullptr);
        monitor->init(kFerroxScheduleGreen, c.rate, 0);
        const ZeZe &estimator = spectral(monitor).estimator();
        // Earlier tests and cases have already added to this counter, so its value is noted before
        // the first frame.
        const int64_t fourChannels = AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.4ChanCount");
        FerroxHeartRate_t streaming;
        size_t seen = 0;
        // The small margin keeps a rounding error in the time from starting one more pass with
        // zero samples.
        while (frame.time() < 60.0 - 1e-9) {
            // Shortens the last frame so that the signal ends at 60 s. At 256 Hz there are 15360
            // samples: 153 frames of 100 and a last one of 60.
            frame.next(std::min<uint32_t>(c.frameLength, uint32_t(std::lround((60.0 - frame.time()) * c.rate))));
            ASSERT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u) << what;
            // Without a new estimate there is nothing new to check, so the streaming query is made
            // once per estimate and not once per frame.
            if (estimator.records().size() == seen) continue;
            seen = estimator.records().size();
            streaming = monitor->getHeartRate_StreamingMode();
            // Past the first twelve seconds of estimates (20 s of signal)
            // every one is confident, present and on the known rate.
            if (streaming.time < 12.0f) continue;
            EXPECT_NEAR(double(streaming.heartRate), c.bpm, kRateTolerance) << what << " at " << streaming.time;
            EXPECT_EQ(streaming.confidence, 1.0f) << what << " at " << streaming.time;
            EXPECT_EQ(streaming.status, 0u) << what << " at " << streaming.time;
        }
        EXPECT_EQ(seen, 60u) << what;
        EXPECT_EQ(AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.4ChanCount") - fourChannels, 60)
            << what;
        EXPECT_TRUE(streaming.valid) << what;
        // Results are stamped 8 s behind the signal, so the estimate completed at 60 s carries
        // time 52.
        EXPECT_FLOAT_EQ(streaming.time, 60.0f - 8.0f) << what;
        for (const FerroxHeartRate_t &r : {monitor->getHeartRate_PeriodicMode(), monitor->getHeartRate_SpotCheckMode()}) {
            EXPECT_NEAR(double(r.heartRate), c.bpm, kRateTolerance) << what;
            EXPECT_EQ(r.confidence, 1.0f) << what;
            EXPECT_TRUE(r.valid) << what;
            EXPECT_EQ(r.status, 0u) << what;
            // These two modes may choose an older estimate, but none further back than 30 s from
            // the newest: 60 - 8 - 30 = 22.
            EXPECT_GE(r.time, 60.0f - 8.0f - 30.0f) << what;
        }
        char line[64];
        // The rate is padded to three characters, so 72 is looked for as " 72". The time is that
        // of the last streaming result.
        std::snprintf(line, sizeof line, "ZeZe_AL Event HR, %3u, Time,  52.0", streaming.heartRate);
        EXPECT_TRUE(log.contains(line)) << what;
    }
}

// When the first confident estimate arrives, the monitor records how many estimates before it were
// of low confidence. The test keeps its own count and compares the two.
TEST_F(Monitor, StreamingCountsTheLowConfidenceRunBeforeTheFirstConfidentEstimate) {
    const auto before = AggregationStore::shared().distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration");
    int low = 0;
    for (int k = 0; k < 20 * 8; ++k) {
        feed(32);
        const size_t n = estimates();
        // Queried after every frame, so about eight times per estimate. The recorded length must
        // still count estimates, not queries.
        const FerroxHeartRate_t r = monitor->getHeartRate_StreamingMode();
        // Updates the count while there is an estimate, it is not valid and nothing has been
        // recorded yet. It therefore stops at the last estimate before the first confident one.
        if (n > 0 && !r.valid && AggregationStore::shared()
                                         .distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration")
                                         .count == before.count) {
            low = int(n);
        }
    }
    const auto after = AggregationStore::shared().distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration");
    // Exactly one entry for the whole 20 s, although confident queries go on long after the run
    // has ended.
    ASSERT_EQ(after.count, before.count + 1);
    EXPECT_GE(low, 4);  // the first blocks of a session stay at most 0.28
    EXPECT_EQ(after.last, double(low));
}

TEST_F(Monitor, PeriodicModeWithTooManyFramesInErrorHasNoResult) {
    // 160 good frames are 20 s of estimates, so the missing result below is due to the bad frames
    // and not to a lack of data.
    for (int k = 0; k < 20 * 8; ++k) feed(32);
    for (int k = 0; k < 31; ++k) {
        frame.next(32);
        frame.ax[0] = INFINITY;
        monitor->processInput(frame.in, frame.accelIn);
    }
    const FerroxHeartRate_t r = monitor->getHeartRate_PeriodicMode();
    EXPECT_EQ(r.heartRate, FerroxHeartRate_t::kNoHeartRate);
    // A time of -1 goes with the no-heart-rate value, since no estimate was chosen.
    EXPECT_EQ(r.time, -1.0f);
    EXPECT_EQ(r.status, sensorErr_invalidInput);
    // The spot check looks back 20 and refuses too; good frames start over.
    EXPECT_EQ(monitor->getHeartRate_SpotCheckMode().heartRate, FerroxHeartRate_t::kNoHeartRate);
    // One second of good frames completes one new estimate, and that is enough for a result again.
    for (int k = 0; k < 8; ++k) feed(32);
    EXPECT_NEAR(double(monitor->getHeartRate_PeriodicMode().heartRate), 72.0, 2.0);
}

constexpr float kLowRail = -5376763.0f;  // lowest valid code of the default range

TEST_F(Monitor, ASaturatedPhotodiodeGivesWayToTheOther) {
    const int64_t twoChannels = AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.2ChanCount");
    // Photodiode 0 saturates: its lit codes sit at the low rail.
    for (int k = 0; k < 16; ++k) {
        frame.next(32);
        // Fills just the lit codes of photodiode 0 for one light; its dark codes and the other
        // photodiode keep their normal signal.
        frame.fill(3, 1, 0, kLowRail);
        EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u);
    }
    EXPECT_EQ(al().channelsInUse(), 2);
    EXPECT_FALSE(al().channelEnabled(0));
    EXPECT_TRUE(al().channelEnabled(1));
    EXPECT_EQ(al().frameVector(0), al().frameVector(1));  // L0 carries L1
    EXPECT_EQ(al().frameVector(2), al().frameVector(3));  // R0 carries R1
    EXPECT_EQ(al().saturationState(), 1);
    // 16 frames of 32 samples are 512, or 2 s. Losing one photodiode costs no estimates, and both
    // are counted as two-channel ones below.
    EXPECT_EQ(estimates(), 2u);
    EXPECT_EQ(AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.2ChanCount") - twoChannels, 2);
    int changes = 0;
    for (const auto &m : log.messages) {
        changes += m.find("Saturation status change: L0=0 L1=1 R0=0 R1=1") != std::string::npos;
    }
    // The line is sent when the saturation state changes. All 16 frames are saturated, yet it
    // appears once.
    EXPECT_EQ(changes, 1);
}

// With neither photodiode usable the clock keeps running but no estimates are made: one good
// second and four saturated ones end at 5 s with the single estimate from the start.
TEST_F(Monitor, BothPhotodiodesSaturatedPutFramesInError) {
    const int64_t ambient = AggregationStore::shared().scalar("com.ovrin.PulseSensorPlugin.SensorErr.1");
    for (int k = 0; k < 8; ++k) feed(32);
    ASSERT_EQ(estimates(), 1u);
    uint32_t status = 0;
    for (int k = 0; k < 4 * 8; ++k) {
        frame.next(32);
        frame.fill(3, 1, 0, kLowRail);
        frame.fill(3, 1, 1, kLowRail);
        status = monitor->processInput(frame.in, frame.accelIn);
        // The first saturated frame is left out, because 32 samples are too few for saturation to
        // be declared.
        if (k > 0) {
            EXPECT_NE(status & sensorErr_pdSaturated, 0u) << k;
        }
    }
    // After some seconds the smoothed levels sit at the top of the range and
    // far above the dark codes: the frame's status says so.
    EXPECT_EQ(status, sensorErr_pdSaturated | sensorErr_nearFullScale);
    EXPECT_EQ(al().channelsInUse(), 0);
    EXPECT_EQ(estimates(), 1u);
    EXPECT_FLOAT_EQ(al().monitorTime(), 5.0f);
    // One less than the 32 saturated frames, as the first of them still passed as good.
    EXPECT_EQ(al().framesInError(), 31.0f);
    EXPECT_TRUE(log.contains("WARNING: sensorErr_ambientLight        // Saturation due to ambient light."));
    EXPECT_GT(AggregationStore::shared().scalar("com.ovrin.PulseSensorPlugin.SensorErr.1"), ambient);
}

TEST_F(Monitor, GainRecalibrationIsAskedForOncePerSession) {
    ADCProfile pd0, pd1;
    pd1.pgaGain = 2;  // the gain at which saturation of photodiode 1 calls for a new calibration
    // Saturates photodiode 1 alone, so photodiode 0 can still carry the measurement.
    auto saturatedFrame = [&] {
        frame.next(32);
        frame.fill(3, 1, 1, kLowRail);
        return monitor->processInput(frame.in, frame.accelIn);
    };
    // At another gain, saturation only changes the channels.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(saturatedFrame(), 0u);
    // The second pass shows that init allows a new request; within a session further saturated
    // frames bring none.
    for (int session = 0; session < 2; ++session) {
        monitor->init(kFerroxScheduleGreen, 256, 0);
        monitor->setGainParams(pd0, pd1);
        for (int k = 0; k < 8; ++k) feed(32);
        EXPECT_EQ(saturatedFrame(), 0u);  // 32 samples are not yet enough
        // Noted after the first saturated frame, so the check below covers just the frame that
        // makes the request.
        const float time = al().monitorTime();
        EXPECT_EQ(saturatedFrame(), sensorErr_AGCResetRequested) << session;
        EXPECT_EQ(al().monitorTime(), time);  // the rest of the frame is dropped
        EXPECT_EQ(al().presenceCheck()->samples, 0u);  // the presence check starts over
        EXPECT_EQ(monitor->getAGCResetParams(), 3);
        EXPECT_GT(al().pd1SaturationPercent(), 5.6847f);
        // Saturated frames after the request are used with photodiode 0.
        for (int k = 0; k < 8; ++k) EXPECT_EQ(saturatedFrame(), 0u);
        EXPECT_EQ(al().channelsInUse(), 2);
    }
    EXPECT_TRUE(log.contains("Requesting AGC recalibration..."));
    EXPECT_TRUE(log.contains("Saturation level = "));
}

TEST(MonitorRateSwitch, StrongSignalsDropTo64HzAndWeakOnesGoBack) {
    MessageLog log;
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, &log.logger, 256, nullptr, nullptr);
    ZeZe_AL &al = spectral(monitor);
    monitor->init(kFerroxScheduleGreen, 256, 0);
    // Has to follow init, which turns rate switching off.
    monitor->setRateSwitchingAllowed(true);
    testing::FrameBuilder full(testing::steadyAt(80));
    // Feeds frames until the monitor asks for another rate and returns the seconds of signal used,
    // including the frame that brought the request. Returns -1 if the given time passes without
    // one; any other non-zero status fails the test.
    auto feedUntilChange = [&](testing::FrameBuilder &frames, uint32_t length, double seconds) {
        const double start = frames.time();
        while (frames.time() - start < seconds) {
            frames.next(length);
            const uint32_t status = monitor->processInput(frames.in, frames.accelIn);
            if (status == sensorErr_sampleRateChange) return frames.time() - start;
            EXPECT_EQ(status, 0u);
            monitor->getHeartRate_StreamingMode();
        }
        return -1.0;
    };
    // A strong, confident signal: 64 Hz once 20 s have been measured.
    const double first = feedUntilChange(full, 32, 30);
    EXPECT_EQ(first, 21.0);  // the frame that completes the 21st second
    EXPECT_EQ(monitor->getSampleRateRequested(), 64);
    // The monitor only asks for the new rate. The caller has to change the sensor and confirm it
    // here, which is when upsampling, the presence check and the rate manager move to 64 Hz.
    EXPECT_EQ(monitor->setFsNomFrx(64), 0u);
    EXPECT_EQ(al.upsamplingFactor(), 4);
    EXPECT_EQ(al.presenceCheck()->sampleRate, 64);
    EXPECT_EQ(al.sampleRateMgr().state(), FrxHRMSampleRateMgr::kRunningAt64);

    // At 64 Hz the estimates go on, one per 64 samples; after the 30 s hold a
    // weak signal (a level of about 17000) asks for the full rate again.
    testing::SignalShape shape = testing::steadyAt(80);
    shape.rate = 64;
    testing::FrameBuilder strong(shape);
    // The new builder has to carry on the frame numbers, or the jump would be taken for lost
    // samples and filled with repeats.
    strong.continueNumberingAt(full.nextFrameNumber());
    const size_t before = al.estimator().records().size();
    EXPECT_EQ(feedUntilChange(strong, 16, 10), -1.0);
    EXPECT_EQ(al.estimator().records().size() - before, 10u);
    const FerroxHeartRate_t r = monitor->getHeartRate_SpotCheckMode();
    EXPECT_NEAR(double(r.heartRate), 80.0, kRateTolerance);
    shape.dc = 15000;
    testing::FrameBuilder weak(shape);
    weak.continueNumberingAt(strong.nextFrameNumber());
    const double back = feedUntilChange(weak, 16, 30);
    // The 30 s hold began at the change to 64 Hz, and the strong signal has used up 10 s of it.
    // The weak signal therefore waits about 20 s more.
    EXPECT_GT(back, 20.0);  // 30 s after the change
    EXPECT_LE(back, 21.0);
    EXPECT_EQ(monitor->getSampleRateRequested(), 256);
    EXPECT_TRUE(log.contains("Change from current rate = 64 sps"));
    monitor->setFsNomFrx(256);
    EXPECT_EQ(al.upsamplingFactor(), 1);
    EXPECT_EQ(al.sampleRateMgr().state(), FrxHRMSampleRateMgr::kRunningAt256);
}

// The request is a standing one: it comes back with each infrared frame for as long as the caller
// keeps the rate at 64 Hz.
TEST(MonitorRateSwitch, InfraredAt64HzAsksForTheFullRateEveryFrame) {
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    monitor->init(kFerroxScheduleGreen, 64, 0);
    testing::SignalShape shape = testing::steadyAt(70);
    shape.rate = 64;
    testing::FrameBuilder frame(shape);
    frame.next(16, kFerroxScheduleInfrared);
    EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u);  // not while switching is off
    monitor->setRateSwitchingAllowed(true);
    for (int k = 0; k < 4; ++k) {
        frame.next(16, kFerroxScheduleInfrared);
        EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), sensorErr_sampleRateChange);
        EXPECT_EQ(monitor->getSampleRateRequested(), 256);
    }
}

// The streaming result right after each estimate, for a signal.
std::vector<FerroxHeartRate_t> streamingResults(FerroxHRM &monitor, testing::FrameBuilder &frame, int seconds) {
    std::vector<FerroxHeartRate_t> results;
    const ZeZe &estimator = dynamic_cast<ZeZe_AL &>(monitor).estimator();
    for (int k = 0; k < seconds; ++k) {
        frame.next(256);
        monitor.processInput(frame.in, frame.accelIn);
        // Queries right after the frame that completed an estimate, before another frame can
        // change the status. On a monitor that already holds records the condition is met at every
        // step, so each second adds one result.
        if (estimator.records().size() > results.size()) results.push_back(monitor.getHeartRate_StreamingMode());
    }
    return results;
}

// The presence check needs some seconds of signal, so the first four estimates are undecided for
// all three signals. From 16 s on, a pulse sets no bits, a steady reflection is not physiological,
// and motion stays undecided.
TEST(MonitorPresence, TheStreamingStatusTellsWhetherTissueIsThere) {
    struct Case {
        const char *what;
        testing::SignalShape shape;
        uint32_t from16s;  // the presence bits of every estimate from 16 s on
    };
    testing::SignalShape noTissue = testing::steadyAt(70);
    noTissue.pulseAmplitude = 0;  // a steady reflection and sensor noise
    testing::SignalShape walking = testing::steadyAt(100);
    walking.cadence = 110;
    walking.motionAmplitude = 300;
    const Case cases[] = {
        {"pulse", testing::steadyAt(70), 0},
        {"no tissue", noTissue, sensorErr_notPhysiological},
        {"motion", walking, sensorErr_presenceUndecided},
    };
    for (const Case &c : cases) {
        testing::FrameBuilder frame(c.shape);
        auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
        monitor->init(kFerroxScheduleGreen, 256, 0);
        const std::vector<FerroxHeartRate_t> results = streamingResults(*monitor, frame, 30);
        ASSERT_EQ(results.size(), 30u) << c.what;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_NE(results[k].status & sensorErr_presenceUndecided, 0u) << c.what << " " << k;
        }
        // Result k belongs to second k + 1, so index 15 is the estimate at 16 s.
        for (size_t k = 15; k < results.size(); ++k) {
            EXPECT_EQ(results[k].status & (sensorErr_notPhysiological | sensorErr_presenceUndecided), c.from16s)
                << c.what << " " << k;
        }
        // The bits are the streaming query's own: they reach neither the
        // next frame's status nor the statuses of the periodic results.
        frame.next(32);
        monitor->processInput(frame.in, frame.accelIn);
        EXPECT_EQ(monitor->getHeartRate_StreamingMode().status, 0u) << c.what;
        EXPECT_EQ(monitor->getHeartRate_PeriodicMode().status, 0u) << c.what;
    }
}

// Feeds the two monitors in turn, one second each, so any presence state they shared would mix the
// pulse with the empty signal and spoil both results.
TEST(MonitorPresence, EveryMonitorHasItsOwnCheck) {
    testing::SignalShape noTissue = testing::steadyAt(70);
    noTissue.pulseAmplitude = 0;
    testing::FrameBuilder pulseFrames(testing::steadyAt(70)), emptyFrames(noTissue);
    auto pulse = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    auto empty = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    pulse->init(kFerroxScheduleGreen, 256, 0);
    empty->init(kFerroxScheduleGreen, 256, 0);
    std::vector<FerroxHeartRate_t> a, b;
    for (int k = 0; k < 20; ++k) {
        const auto ra = streamingResults(*pulse, pulseFrames, 1);
        const auto rb = streamingResults(*empty, emptyFrames, 1);
        a.insert(a.end(), ra.begin(), ra.end());
        b.insert(b.end(), rb.begin(), rb.end());
    }
    EXPECT_EQ(a.back().status, 0u);
    EXPECT_EQ(b.back().status, sensorErr_notPhysiological);
    // One monitor going away leaves the other's check alone.
    empty.reset();
    const auto more = streamingResults(*pulse, pulseFrames, 3);
    EXPECT_EQ(more.back().status, 0u);
    // 20 s in turns and 3 s alone: the check has counted its own monitor's signal and nothing of
    // the other's.
    EXPECT_EQ(spectral(pulse).presenceCheck()->elapsed, 23.0f);
}

TEST(MonitorMotion, StepCadenceThroughTheWholeMonitor) {
    testing::SignalShape shape = testing::steadyAt(105);
    // Steps at 150 per minute with strong motion, against a pulse of 105. An estimator that
    // followed the steps would miss the tolerance of 2 by far.
    shape.cadence = 150;
    shape.motionAmplitude = 600;
    testing::FrameBuilder frame(shape);
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    monitor->init(kFerroxScheduleGreen, 256, 0);
    FerroxHeartRate_t r;
    // 360 frames of 64 samples at 256 Hz make 90 s of signal.
    for (int k = 0; k < 90 * 4; ++k) {
        frame.next(64);
        ASSERT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u);
        r = monitor->getHeartRate_StreamingMode();
        // The first 30 s are left for the estimator to settle; after that the rate is checked at
        // every frame, not just at new estimates.
        if (frame.time() > 30) {
            EXPECT_NEAR(double(r.heartRate), 105.0, 2.0) << frame.time();
        }
    }
    EXPECT_TRUE(r.valid);
}

}  // namespace
}  // namespace heartrate
