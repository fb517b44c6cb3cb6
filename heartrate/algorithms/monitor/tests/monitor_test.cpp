#include <gtest/gtest.h>

#include <cmath>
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
    MessageLog() {
        logger.enableLog(true);
        PulseSensorPluginEventContext_s context;
        context.target = this;
        context.callback = [](void *target, uint8_t type, const void *data, uint16_t length) {
            if (type != AELogger::kBlobLogMessage || length < 36) return;
            const char *p = static_cast<const char *>(data);
            static_cast<MessageLog *>(target)->messages.emplace_back(p + 36, p + length);
        };
        logger.saveEventContext(&context);
    }
    bool contains(const std::string &text) const {
        for (const auto &m : messages) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

    AELogger logger;
    std::vector<std::string> messages;
};

ZeZe_AL &spectral(std::unique_ptr<FerroxHRM> &monitor) { return dynamic_cast<ZeZe_AL &>(*monitor); }

TEST(MakeFerroxHRM, OnlyTheSpectralKindGivesAMonitor) {
    EXPECT_EQ(FerroxHRM::makeFerroxHRM(static_cast<HRM>(1), nullptr, 256, nullptr, nullptr), nullptr);
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    ASSERT_NE(monitor, nullptr);
    EXPECT_STREQ(monitor->getVersion(), "v0.9.6");
    EXPECT_EQ(spectral(monitor).estimator().ppgFsUsed(), 256.0f);
    EXPECT_EQ(spectral(monitor).estimator().numPpgChannels(), 4u);
    EXPECT_EQ(spectral(monitor).minHR(), 30);
    EXPECT_EQ(spectral(monitor).maxHR(), 210);
    EXPECT_EQ(spectral(monitor).nomHR(), 60);
    EXPECT_EQ(spectral(monitor).estimator().restingHr(), 30.0f);  // max(30 - 10, 30)
}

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
        EXPECT_EQ(monitor->init(kFerroxScheduleGreen, 256, 0), 0u);
    }
    ZeZe_AL &al() { return spectral(monitor); }
    uint32_t feed(uint32_t n) {
        frame.next(n);
        return monitor->processInput(frame.in, frame.accelIn);
    }
    size_t estimates() { return al().estimator().records().size(); }

    MessageLog log;
    testing::FrameBuilder frame;
    std::unique_ptr<FerroxHRM> monitor;
};

TEST_F(Monitor, InitSetsTheResultsAndTheBaseState) {
    monitor->setPeriodicWindow(12);
    monitor->setRateSwitchingAllowed(true);
    monitor->setAuxMode(7);
    monitor->init(kFerroxScheduleGreen, 256, 100);
    EXPECT_EQ(monitor->periodicWindow(), 30.0);
    EXPECT_FALSE(monitor->rateSwitchingAllowed());
    EXPECT_EQ(monitor->auxMode(), 1);
    EXPECT_EQ(al().monitorTime(), 100.0f);
    const FerroxHeartRate_t r = monitor->getHeartRate_StreamingMode();
    EXPECT_EQ(r.heartRate, 30u);
    EXPECT_EQ(r.status, sensorErr_invalidInput);
    EXPECT_FALSE(r.valid);
    // A rate that is no rate is refused.
    EXPECT_EQ(monitor->init(kFerroxScheduleGreen, 0, 0), sensorErr_invalidInput);
    EXPECT_EQ(monitor->setFsNomFrx(NAN), sensorErr_invalidInput);
    EXPECT_EQ(al().opticalRate(), 256.0f);
}

TEST_F(Monitor, SettingsAndTheirLogLines) {
    EXPECT_EQ(monitor->setMinHR(50), 0u);
    EXPECT_TRUE(log.contains("Setting min HR to  50 bpm."));
    EXPECT_EQ(al().estimator().restingHr(), 40.0f);
    EXPECT_EQ(monitor->setFsNomAcc(100), 0u);
    EXPECT_EQ(al().accelRate(), 100.0f);
    monitor->setActivityParams(kActivitySwimming, false, true);
    EXPECT_EQ(monitor->activity(), kActivitySwimming);
    EXPECT_EQ(al().identifiedActivity(), kActivityNone);
    monitor->setActivityParams(kActivityRunning, true, false);
    EXPECT_EQ(al().identifiedActivity(), kActivityRunning);
    monitor->setActivityParams(static_cast<Activity>(99), true, false);
    EXPECT_EQ(al().identifiedActivity(), kActivityNone);
}

TEST_F(Monitor, GainParametersPickTheMixRowAndKeepAValidRange) {
    ADCProfile pd0, pd1;
    pd1.pgaGain = 2;
    pd0.saturation = 1;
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

TEST_F(Monitor, RefusedFramesLeaveTheEstimatorAndTimeAlone) {
    struct Case {
        const char *what;
        std::function<void(testing::FrameBuilder &)> spoil;
        uint32_t status;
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
    };
    for (const Case &c : cases) {
        frame.next(32);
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

TEST_F(Monitor, AnAccelerometerThatIsNoNumberPutsTheFrameInError) {
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        frame.next(32);
        frame.az[3] = bad;
        const float time = al().monitorTime();
        EXPECT_EQ(monitor->processInput(frame.in, frame.accelIn), sensorErr_accelNotFinite);
        EXPECT_FLOAT_EQ(al().monitorTime(), time + 32.0f / 256.0f);
    }
    EXPECT_EQ(al().framesInError(), 3.0f);
    EXPECT_EQ(al().analysisNeeded(), ZeZe_AL::kAnalysisBlock);
}

TEST_F(Monitor, AccelerometerDropoutsTakeTheLastValidSample) {
    frame.next(8);
    frame.valid[0] = 0;  // nothing valid yet: zeros
    frame.valid[4] = 0;
    frame.valid[5] = 0;
    const float x3 = frame.ax[3], t3 = float(frame.at[3]);
    monitor->processInput(frame.in, frame.accelIn);
    EXPECT_EQ(frame.ax[0], 0.0f);
    EXPECT_EQ(frame.ax[4], x3);
    EXPECT_EQ(frame.ax[5], x3);
    EXPECT_EQ(float(frame.at[5]), t3);
    EXPECT_EQ(al().frameVector(4)[5], x3);
}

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
        monitor->init(kFerroxScheduleGreen, 256, 0);
        frame.next(uint32_t(c.numbers.size()));
        std::copy(c.numbers.begin(), c.numbers.end(), frame.frameNumbers.begin());
        const float second = frame.buffer(3, 0, 0)[1] - frame.buffer(3, 1, 0)[1];
        monitor->processInput(frame.in, frame.accelIn);
        EXPECT_EQ(al().frameVector(0).size(), c.samples) << c.numbers[1];
        EXPECT_EQ(al().frameVector(7).size(), c.samples) << c.numbers[1];
        if (c.numbers == std::vector<uint16_t>{10, 11, 14}) {
            EXPECT_EQ(al().frameVector(0)[2], second);
            EXPECT_EQ(al().frameVector(0)[3], second);
        }
    }
    // Gaps across frames count too, and advance the monitor time.
    monitor->init(kFerroxScheduleGreen, 256, 0);
    feed(16);
    frame.skipFrames(3);
    feed(16);
    EXPECT_EQ(al().frameVector(0).size(), 19u);
    EXPECT_FLOAT_EQ(al().monitorTime(), 35.0f / 256.0f);
}

TEST_F(Monitor, AtSixtyFourHertzFourfoldUpsamplingMakesAnEstimateEverySixtyFourSamples) {
    monitor->init(kFerroxScheduleGreen, 64, 0);
    EXPECT_EQ(al().upsamplingFactor(), 4);
    for (int k = 0; k < 3; ++k) feed(16);
    EXPECT_EQ(estimates(), 0u);
    EXPECT_EQ(al().analysisNeeded(), 256 - 3 * 64);
    feed(16);
    EXPECT_EQ(estimates(), 1u);
    EXPECT_FLOAT_EQ(al().monitorTime(), 1.0f);
    // A frame that straddles an estimate is split: 40 samples, 24 before it.
    feed(40);
    EXPECT_EQ(estimates(), 1u);
    EXPECT_EQ(al().analysisNeeded(), 256 - 40 * 4);
}

TEST_F(Monitor, ConfidenceBinsFollowTheActivityAfterEighteenSeconds) {
    struct Case {
        float c;
        float bin;
    };
    for (const Case &c : {Case{0.79f, 1.0f}, Case{0.58f, 0.8f}, Case{0.36f, 0.6f}, Case{0.28f, 0.4f}, Case{0.27f, 0.2f}}) {
        EXPECT_EQ(al().mapConfidenceToBins(c.c), c.bin) << c.c;
    }
    monitor->setActivityParams(kActivitySwimming, true, false);
    EXPECT_EQ(al().mapConfidenceToBins(0.15f), 0.2f);  // within 18 s: the table of no activity
    EXPECT_EQ(al().startupThreshold(), 0.36f);
    for (int k = 0; k < 19 * 8; ++k) feed(32);
    EXPECT_EQ(al().mapConfidenceToBins(0.15f), 0.4f);
    EXPECT_EQ(al().startupThreshold(), 0.2f);
}

TEST_F(Monitor, StreamingPeriodicAndSpotCheckResultsOfASteadyRate) {
    const int64_t fourChannels = AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.4ChanCount");
    FerroxHeartRate_t streaming;
    for (int k = 0; k < 60 * 8; ++k) {
        EXPECT_EQ(feed(32), 0u);
        streaming = monitor->getHeartRate_StreamingMode();
    }
    EXPECT_EQ(estimates(), 60u);
    EXPECT_EQ(AggregationStore::shared().scalar("com.ovrin.OvrinElementsAlgorithms.4ChanCount") - fourChannels, 60);
    // Rates in whole beats per minute: the grid bin and its rounding.
    EXPECT_NEAR(double(streaming.heartRate), 72.0, 2.0);
    EXPECT_EQ(streaming.confidence, 1.0f);
    EXPECT_TRUE(streaming.valid);
    EXPECT_EQ(streaming.status, 0u);
    EXPECT_FLOAT_EQ(streaming.time, 60.0f - 8.0f);
    for (const FerroxHeartRate_t &r : {monitor->getHeartRate_PeriodicMode(), monitor->getHeartRate_SpotCheckMode()}) {
        EXPECT_NEAR(double(r.heartRate), 72.0, 2.0);
        EXPECT_EQ(r.confidence, 1.0f);
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.status, 0u);
        EXPECT_GE(r.time, 60.0f - 8.0f - 30.0f);
    }
    EXPECT_TRUE(log.contains("ZeZe_AL Event HR,  7"));
}

TEST_F(Monitor, StreamingCountsTheLowConfidenceRunBeforeTheFirstConfidentEstimate) {
    const auto before = AggregationStore::shared().distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration");
    int low = 0;
    for (int k = 0; k < 20 * 8; ++k) {
        feed(32);
        const size_t n = estimates();
        const FerroxHeartRate_t r = monitor->getHeartRate_StreamingMode();
        if (n > 0 && !r.valid && AggregationStore::shared()
                                         .distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration")
                                         .count == before.count) {
            low = int(n);
        }
    }
    const auto after = AggregationStore::shared().distribution("com.ovrin.vigorlited.Trillo.LowConfidenceDuration");
    ASSERT_EQ(after.count, before.count + 1);
    EXPECT_GE(low, 4);  // the first blocks of a session stay at most 0.28
    EXPECT_EQ(after.last, double(low));
}

TEST_F(Monitor, PeriodicModeWithTooManyFramesInErrorHasNoResult) {
    for (int k = 0; k < 20 * 8; ++k) feed(32);
    for (int k = 0; k < 31; ++k) {
        frame.next(32);
        frame.ax[0] = INFINITY;
        monitor->processInput(frame.in, frame.accelIn);
    }
    const FerroxHeartRate_t r = monitor->getHeartRate_PeriodicMode();
    EXPECT_EQ(r.heartRate, FerroxHeartRate_t::kNoHeartRate);
    EXPECT_EQ(r.time, -1.0f);
    EXPECT_EQ(r.status, sensorErr_invalidInput);
    // The spot check looks back 20 and refuses too; good frames start over.
    EXPECT_EQ(monitor->getHeartRate_SpotCheckMode().heartRate, FerroxHeartRate_t::kNoHeartRate);
    for (int k = 0; k < 8; ++k) feed(32);
    EXPECT_NEAR(double(monitor->getHeartRate_PeriodicMode().heartRate), 72.0, 2.0);
}

TEST(MonitorMotion, StepCadenceThroughTheWholeMonitor) {
    testing::SignalShape shape = testing::steadyAt(105);
    shape.cadence = 150;
    shape.motionAmplitude = 600;
    testing::FrameBuilder frame(shape);
    auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256, nullptr, nullptr);
    monitor->init(kFerroxScheduleGreen, 256, 0);
    FerroxHeartRate_t r;
    for (int k = 0; k < 90 * 4; ++k) {
        frame.next(64);
        ASSERT_EQ(monitor->processInput(frame.in, frame.accelIn), 0u);
        r = monitor->getHeartRate_StreamingMode();
        if (frame.time() > 30) {
            EXPECT_NEAR(double(r.heartRate), 105.0, 2.0) << frame.time();
        }
    }
    EXPECT_TRUE(r.valid);
}

}  // namespace
}  // namespace heartrate
