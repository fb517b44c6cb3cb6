#include <gtest/gtest.h>

#include <cmath>

#include "heartrate/algorithms/monitor/frx_hrm_input_chkr.h"
#include "heartrate/algorithms/monitor/tests/frame_builder.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {
namespace {

constexpr int kGreen = 3, kInfrared = 1;  // first emitter of a colour

class InputChecker : public ::testing::Test {
  protected:
    InputChecker() : frame(testing::steadyAt(70)), checker(256) {}

    uint32_t check(uint32_t n, int32_t schedule = kFerroxScheduleGreen) {
        frame.next(n, schedule);
        if (spoil) spoil();
        return checker.checkInput(frame.in, frame.accelIn, info);
    }

    testing::FrameBuilder frame;
    FrxHRMInputChkr checker;
    ChkInputInfo_t info;
    std::function<void()> spoil;
};

TEST_F(InputChecker, LitCodesAtTheLowRailSaturateWithAFiveSecondTimeToNinetyPercent) {
    // A range of the gain in use: the rail moves with it.
    checker.setRanges(-2000000, 3000000, -1000000, 2000000);
    spoil = [&] { frame.fill(kGreen, 1, 1, -1000000.0f + 1.0f); };
    check(32);
    EXPECT_FALSE(checker.getPDSaturationStatus(kColorGreen, 1));  // 32 samples: 5.5 %
    check(1);
    EXPECT_TRUE(checker.getPDSaturationStatus(kColorGreen, 1));  // 33 samples: above 5.6847 %
    EXPECT_FALSE(checker.getPDSaturationStatus(kColorGreen, 0));
    for (int k = 0; k < 1280 - 33; ++k) check(1);
    EXPECT_NEAR(checker.getPDSaturationPercent(kColorGreen, 1), 90.0f, 0.1f);
    EXPECT_EQ(checker.getPDSaturationPercent(kColorGreen, 0), 0.0f);
    // The infrared photodiodes see nothing of it.
    EXPECT_EQ(checker.getPDSaturationPercent(kColorInfrared, 1), 0.0f);
    EXPECT_FALSE(checker.getPDSaturationStatus(static_cast<Color_t>(kColorGreen), 2));
}

TEST_F(InputChecker, RailedCodesSaturateGreenAtOnceButNotInfrared) {
    // Ambient light drives both codes of photodiode 0 to the rail.
    spoil = [&] {
        for (int first : {kGreen, kInfrared}) {
            frame.fill(first, 0, 0, -5300000.0f);
            frame.fill(first, 1, 0, -5305000.0f);
        }
    };
    check(64, kFerroxScheduleGreen);
    EXPECT_TRUE(checker.getPDSaturationStatus(kColorGreen, 0));
    EXPECT_FALSE(checker.getPDSaturationStatus(kColorGreen, 1));
    EXPECT_EQ(checker.channel(0, 0).railed, 1.0f);
    check(64, kFerroxScheduleInfrared);
    EXPECT_EQ(checker.channel(1, 0).railed, 1.0f);
    EXPECT_FALSE(checker.getPDSaturationStatus(kColorInfrared, 0));
}

TEST_F(InputChecker, SmoothedLevelsRaiseTheSignalBits) {
    struct Case {
        const char *what;
        float dark, lit;
        uint32_t bits;
    };
    const Case cases[] = {
        {"clean", 5000000, 4800000, 0},
        {"ambient light", 1000000, 800000, sensorErr_ambientLight},       // 42 % of the range above dark
        {"low signal", 5000000, 4999000, sensorErr_lowSignal},            // 1000 codes
        {"near full scale", 5000000, -5000000, sensorErr_nearFullScale},  // lit 97 % of the range
    };
    for (const Case &c : cases) {
        checker.init(256);
        spoil = [&] {
            for (int first : {kGreen, kInfrared}) {
                for (int pd = 0; pd < 2; ++pd) {
                    frame.fill(first, 0, pd, c.dark);
                    frame.fill(first, 1, pd, c.lit);
                }
            }
        };
        uint32_t bits = 0;
        for (int k = 0; k < 6; ++k) bits = check(256);
        EXPECT_EQ(bits, c.bits) << c.what;
        EXPECT_EQ(checker.getErrorState(false, true, true), c.bits) << c.what;
        EXPECT_NEAR(checker.channel(0, 3).signal, c.dark - c.lit, std::fabs(c.dark - c.lit) * 2e-3f) << c.what;
    }
    // Ambient minus lit level: lit minus dark code.
    EXPECT_NEAR(checker.getCompositeDC(kColorGreen), -5000000.0f - 5000000.0f, 2e4f);
}

TEST_F(InputChecker, OnlyTheFramesOwnColourCanBeTooLow) {
    // The infrared signal of the frames is a tenth of green: too low for
    // infrared, but not looked at under the green schedule.
    const std::string darkKey = "com.ovrin.OvrinElementsAlgorithms.iDark.Color0.Ch2";
    const auto before = AggregationStore::shared().distribution(darkKey).count;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(check(256) & sensorErr_lowSignal, 0u);
    EXPECT_EQ(AggregationStore::shared().distribution(darkKey).count - before, 4u);
    EXPECT_NE(check(256, kFerroxScheduleInfrared) & sensorErr_lowSignal, 0u);
    EXPECT_EQ(AggregationStore::shared().distribution(darkKey).count - before, 4u);  // green not tracked
}

TEST_F(InputChecker, TheSampleRateComesFromTheAccelerometerTimes) {
    // 250 Hz stamps: 256 samples span 255 intervals.
    spoil = [&] {
        for (uint32_t i = 0; i < frame.in.count; ++i) frame.at[i] = 10.0 + i / 250.0;
    };
    check(256);
    EXPECT_NEAR(info.rate, 250.0f, 0.01f);
    EXPECT_NEAR(info.longTermRate, 250.0f, 0.01f);
    EXPECT_NEAR(info.variance, 0.0f, 1e-6f);

    // One sample, or times that do not advance, tell nothing.
    check(1);
    EXPECT_EQ(info.rate, -1.0f);
    EXPECT_EQ(info.longTermRate, -1.0f);
    EXPECT_EQ(info.variance, -1.0f);
    spoil = [&] { std::fill(frame.at.begin(), frame.at.end(), 3.0); };
    check(64);
    EXPECT_EQ(info.rate, -1.0f);
    EXPECT_NEAR(checker.rateEstimator().getLongTermRate(), 250.0, 0.01);
}

}  // namespace
}  // namespace heartrate
