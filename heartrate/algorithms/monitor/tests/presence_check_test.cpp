#include "heartrate/algorithms/monitor/presence_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "heartrate/algorithms/monitor/tests/frame_builder.h"
#include "heartrate/algorithms/spectral/ae_logger.h"

namespace heartrate {
namespace {

TEST(PresenceDecisionTree, EachRateAndPeriodHasItsBranch) {
    struct Case {
        int rate;
        float t, f1, f2, e;
        int32_t decision, reason;
    };
    const Case cases[] = {
        {256, 20, 0.1f, 0.1f, -3.0f, kPPCPhysiological, 4},      {256, 20, 0.1f, 0.1f, -6.0f, kPPCNotPhysiological, 4},
        {256, 20, -1.0f, 0.3f, -3.0f, kPPCNotPhysiological, 4},   // high band of the signal too strong
        {256, 15, 0.1f, 0.25f, -3.0f, kPPCPhysiological, 3},      // 15 s is still early
        {256, 10, 0.25f, -1.0f, -3.6f, kPPCNotPhysiological, 3},  // light high band with a weak pulse
        {256, 10, 0.15f, -1.0f, -3.6f, kPPCPhysiological, 3},    {64, 20, -1.0f, -1.0f, -3.0f, kPPCPhysiological, 6},
        {64, 20, -1.0f, 0.25f, -4.1f, kPPCNotPhysiological, 6},  {64, 20, -1.0f, -1.0f, -5.6f, kPPCNotPhysiological, 6},
        {64, 10, -1.0f, -1.0f, -3.0f, kPPCPhysiological, 5},     {64, 10, -1.0f, 0.5f, -3.0f, kPPCNotPhysiological, 5},
        {64, 10, -1.0f, -1.0f, -5.5f, kPPCNotPhysiological, 5},
    };
    for (const Case &c : cases) {
        int32_t reason = -1;
        EXPECT_EQ(PPC_classify(c.rate, c.t, c.f1, c.f2, c.e, &reason), c.decision)
            << c.rate << " Hz, t " << c.t << ", e " << c.e;
        EXPECT_EQ(reason, c.reason) << c.rate << " Hz, t " << c.t;
    }
}

TEST(PresenceVariance, SlotsOfOneSecondArePooled) {
    PPC_Variance v{};
    v.current = PPC_Variance::kSlots;
    std::unique_ptr<PPC_State, decltype(&PPC_delete)> s(PPC_create(nullptr), PPC_delete);
    ASSERT_NE(s, nullptr);
    // Two seconds at 256 Hz, every fourth sample: 0 then 512 (0 and 2 after
    // scaling) in the first second, 512 constant in the second.
    float x[512];
    for (int i = 0; i < 512; ++i) x[i] = i < 256 ? 512.0f * float((i / 4) % 2) : 512.0f;
    PPC_computeVariance(s.get(), x, 512, 4, &v);
    EXPECT_EQ(v.count[0], 64);
    EXPECT_EQ(v.count[1], 64);
    EXPECT_EQ(v.current, 1);
    EXPECT_FLOAT_EQ(v.mean[0], 1.0f);
    EXPECT_FLOAT_EQ(v.m2[1], 0.0f);
    // Pooled over both: mean 1.5, second moment (64 + 32) / 128 = 0.75, in
    // the samples' own units.
    EXPECT_FLOAT_EQ(PPC_pooledVariance(&v), 0.75f * 256 * 256);
    EXPECT_FLOAT_EQ(PPC_pooledVariance(&v, 0, 0), 0.0f);  // slot 0 left out
}

class PresenceCheck : public ::testing::Test {
  protected:
    PresenceCheck() : frame(testing::steadyAt(72)) {
        s = PPC_create(&logger);
        PPC_init(s, 256);
    }
    ~PresenceCheck() override { PPC_delete(s); }

    void feed(int seconds, uint32_t length = 256) {
        for (uint32_t k = 0; k < uint32_t(seconds) * 256 / length; ++k) {
            frame.next(length);
            if (spoil) spoil();
            PPC_filterDataStreams(s, frame.in, frame.accelIn);
        }
    }
    // The staged (f1, f2, e) of the last evaluation.
    std::vector<float> lastFeatures() const {
        const std::vector<float> &v = logger.stagedValues();
        for (size_t k = 0; k < v.size(); k += size_t(v[k])) {
            if (k + 5 == v.size() && v[k + 1] == float(kPPCStageFeatures)) return {v[k + 2], v[k + 3], v[k + 4]};
        }
        return {};
    }

    AELogger logger;
    testing::FrameBuilder frame;
    PPC_State *s;
    std::function<void()> spoil;
};

TEST_F(PresenceCheck, APulseAtTheEstimatedRateIsPhysiological) {
    feed(4);
    PPC_computeEPI(s, 72);
    EXPECT_EQ(PPC_evalDecision(s), kPPCUndecided);  // the first five seconds never decide
    feed(16);
    PPC_computeEPI(s, 72);
    EXPECT_EQ(PPC_evalDecision(s), kPPCPhysiological);
    EXPECT_EQ(s->reason, 4);
    // About 0.16 % modulation of the reflected level.
    EXPECT_NEAR(s->e, -3.1f, 0.2f);
    EXPECT_LT(s->f1, -0.5f);
    EXPECT_LT(s->f2, -0.5f);
    EXPECT_EQ(lastFeatures(), (std::vector<float>{s->f1, s->f2, s->e}));
    // A rate below 30 bpm has no perfusion index: undecided.
    PPC_computeEPI(s, 25);
    EXPECT_EQ(PPC_evalDecision(s), kPPCUndecided);
    EXPECT_EQ(s->reason, 2);
}

TEST_F(PresenceCheck, FramesShorterThanASecondKeepTheSameClock) {
    feed(6, 32);
    EXPECT_EQ(s->elapsed, 6.0f);
    EXPECT_EQ(s->accel[0].count[0], 256);  // second 5 restarted slot 0
    EXPECT_EQ(s->accel[0].count[1], 256);
    EXPECT_EQ(s->lightLow.count[0], 64);  // decimated to 64 Hz
    // The ring is fed from the fourth second on, at 16 Hz.
    EXPECT_EQ(s->ring->numSamples, 48u);
}

TEST_F(PresenceCheck, AMovingArmLeavesItUndecided) {
    // Pooled accelerometer variance 0.001 g^2 on one axis.
    spoil = [&] {
        for (uint32_t i = 0; i < frame.in.count; ++i) frame.ax[i] = (i % 2 ? 1.0f : -1.0f) * std::sqrt(0.001f);
    };
    feed(10);
    PPC_computeEPI(s, 72);
    EXPECT_EQ(PPC_evalDecision(s), kPPCUndecided);
    EXPECT_EQ(s->reason, 0);
}

TEST_F(PresenceCheck, FramesItCannotTakeLeaveItUntouched) {
    feed(2);
    const uint64_t samples = s->samples;
    const float level = s->signalLevel;
    const std::function<void()> spoils[] = {
        [&] { frame.in.schedID = kFerroxScheduleInfrared; },
        [&] { frame.in.channels[FerroxInput_t::bufferIndex(4, 0, 1)] = nullptr; },
        [&] { frame.accelIn.z = nullptr; },
        [&] { frame.buffer(3, 1, 0)[7] = NAN; },
        [&] {  // a sum that is no number
            frame.buffer(3, 0, 0)[7] = 3e38f;
            frame.buffer(4, 0, 0)[7] = 3e38f;
        },
        [&] { frame.az[3] = -INFINITY; },
    };
    for (const auto &spoilOne : spoils) {
        spoil = spoilOne;
        feed(1);
        EXPECT_EQ(s->samples, samples);
        EXPECT_EQ(s->signalLevel, level);
    }
    // More than one full-rate second does not fit the work areas.
    spoil = nullptr;
    frame.next(300);
    PPC_filterDataStreams(s, frame.in, frame.accelIn);
    EXPECT_EQ(s->samples, samples);
    // Without a state nothing happens and nothing is decided.
    PPC_filterDataStreams(nullptr, frame.in, frame.accelIn);
    PPC_computeEPI(nullptr, 72);
    EXPECT_EQ(PPC_evalDecision(nullptr), kPPCUndecided);
}

}  // namespace
}  // namespace heartrate
