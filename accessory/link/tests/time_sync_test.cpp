// The offset filter on its own, and measurement rounds over a link whose
// sends are captured and whose clock is the platform's test clock.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "accessory/link/device_fsm.h"
#include "accessory/link/kalman_filter.h"
#include "accessory/link/link_platform.h"
#include "accessory/link/tests/test_link.h"
#include "accessory/link/time_sync.h"
#include "platform/dispatch/clock.h"

namespace accessory::test {
namespace {

// --- filter ---

struct Step {
    double t, z;
    int made;    // the return of the update
    double u;    // expected uncertainty, < 0: only below 7200
};

// Training offsets with a variance inside (0, 0.25) s².
double trainingOffset(int i) { return 1.0 + ((i % 2) ? 0.01 : -0.01); }

TEST(KalmanFilter, TrainsOnTwentySeedsOnTheTwentyFirstStepsOnTheTwentySecond) {
    Acp2KalmanFilter f(61.0, 20);
    double x = 0, u = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(i, trainingOffset(i), &x, &u),
                  0);
        EXPECT_DOUBLE_EQ(x, trainingOffset(i));
        EXPECT_EQ(u, 7200);
        EXPECT_FALSE(f.fIsMeasurementNoiseTrained);
    }
    EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(20, 1.02, &x, &u), 0);
    EXPECT_TRUE(f.fIsMeasurementNoiseTrained);
    EXPECT_TRUE(f.fIsSeeded);
    EXPECT_DOUBLE_EQ(x, 1.02);
    EXPECT_EQ(u, 7200);
    // Sample variance of the twenty: each 0.01 from the mean, n - 1 = 19.
    EXPECT_NEAR(f.fMeasurementVar, 20 * 1e-4 / 19, 1e-12);
    EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(21, 0.99, &x, &u), 1);
    EXPECT_NEAR(x, 0.99, 0.001);  // K is nearly 1 against the seed's huge variance
    EXPECT_NEAR(u, std::sqrt(f.fMeasurementVar), 1e-6);
}

TEST(KalmanFilter, VarianceOutsideTheOpenRangeRestartsTraining) {
    struct Case {
        const char *name;
        double spread;  // offsets alternate +- spread
    };
    for (Case c : {Case{"zero variance", 0.0}, Case{"0.25 s² and more", 0.5}, Case{"far above", 3.0}}) {
        SCOPED_TRACE(c.name);
        Acp2KalmanFilter f(61.0, 20);
        double x = 0, u = 0;
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(
                          i, 5.0 + ((i % 2) ? c.spread : -c.spread), &x, &u),
                      0);
        EXPECT_FALSE(f.fIsMeasurementNoiseTrained);
        EXPECT_FALSE(f.fIsSeeded);
        EXPECT_EQ(u, 7200);
        // Training starts over from an empty history: twenty more to go.
        EXPECT_TRUE(f.fOffsetHistory.empty());
    }
}

TEST(KalmanFilter, AGapLongerThanTheReseedTimeoutReseedsFromTheMeasurement) {
    Acp2KalmanFilter f(61.0, 20);
    double x = 0, u = 0;
    for (int i = 0; i < 22; ++i)
        f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(i, trainingOffset(i), &x, &u);
    ASSERT_LT(u, 1.0);
    // 61 s exactly still filters; beyond it the filter starts from z.
    EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(21 + 61, 1.0, &x, &u), 1);
    EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(82 + 61.5, 4.0, &x, &u), 0);
    EXPECT_DOUBLE_EQ(x, 4.0);
    EXPECT_EQ(u, 7200);
    EXPECT_EQ(f.fFilterOffsetEstimate, 4.0);
    EXPECT_TRUE(f.fIsMeasurementNoiseTrained);  // a reseed keeps the trained noise
}

TEST(KalmanFilter, AnOutlierWidensTheVarianceInsteadOfMovingTheEstimateFully) {
    Acp2KalmanFilter f(61.0, 20);
    double x = 0, u = 0;
    for (int i = 0; i < 30; ++i)
        f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(i, trainingOffset(i), &x, &u);
    const double before = u;
    EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(30, 2.0, &x, &u), 1);
    // Q = v² lets the estimate follow most of the jump, and the uncertainty grows.
    EXPECT_GT(x, 1.5);
    EXPECT_LT(x, 2.0);
    EXPECT_GT(u, before);
}

// The device's clock is the wall clock, which may be set back between two
// measurements: the step still lands between the estimate and the
// measurement, with a variance that stays a variance.
TEST(KalmanFilter, AClockSetBackBetweenMeasurementsLeavesTheStepBetweenEstimateAndMeasurement) {
    for (double back : {0.5, 1.0, 2.0, 2.8, 3.0, 10.0, 3600.0}) {
        SCOPED_TRACE(back);
        Acp2KalmanFilter f(61.0, 20);
        double x = 0, u = 0;
        for (int i = 0; i < 30; ++i)
            f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(i, trainingOffset(i), &x, &u);
        const double prior = f.fFilterOffsetEstimate, z = 1.02;
        EXPECT_EQ(f.Acp2KalmanFilterUpdateDeviceTimeOffsetFilteredOffsetOffsetUncertainty(29 - back, z, &x, &u), 1);
        EXPECT_GE(x, prior);
        EXPECT_LE(x, z);
        EXPECT_GE(f.f_P, 0.0);
        // Not more certain than one measurement alone can make it.
        EXPECT_TRUE(std::isfinite(u));
        EXPECT_GT(u, 1e-3);
    }
}

// --- rounds over a link ---

struct Captured {
    std::vector<std::vector<uint8_t>> requests;  // payloads of the 'T' packets
    int reports = 0;
    Acp2TimeSync_st lastReport{};
};
Captured *gCaptured = nullptr;

Acp2Packet_st *createTimeSync(Acp2Link_st *link, uint8_t command, uint8_t seq, const uint8_t *ack, uint64_t v1,
                              uint64_t v2, uint64_t v3) {
    uint8_t payload[25];
    payload[0] = command;
    const uint64_t values[3] = {v1, v2, v3};
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 8; ++b) payload[1 + i * 8 + b] = static_cast<uint8_t>(values[i] >> (56 - 8 * b));
    return Acp2PacketCreatePacket(link, ack ? 0x44 : 0x04, seq, ack ? *ack : 0, payload, sizeof payload, 0, true);
}

int capturePacket(Acp2Link_st *, Acp2Packet_st *p) {
    if (gCaptured && p->dataLen == 25 && p->pckData.data[0] == 'T')
        gCaptured->requests.emplace_back(p->pckData.data, p->pckData.data + 25);
    return 1;
}

void captureReport(Acp2Link_st *, const Acp2TimeSync_st *ts) {
    if (!gCaptured) return;
    ++gCaptured->reports;
    gCaptured->lastReport = *ts;
}

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

class TimeSyncRound : public ::testing::Test {
  protected:
    void SetUp() override {
        clock = platform::dispatch::TestClock::install(
            platform::dispatch::Date(std::chrono::milliseconds(1'800'000'000'000)));
        hooks.Acp2LinkSendPacketCB = &capturePacket;
        hooks.Acp2LinkCreateTimeSyncPacket = &createTimeSync;
        Acp2LinkSetPlatform(&hooks);
        Acp2TimeSyncSetReportCB(&captureReport);
        gCaptured = &captured;
        link = std::make_unique<TestLink>(0xFFFF, 2);
        link->link->fsm->currentState = kAcp2LinkStateConnected;
        link->link->linkCommands = kAcp2LinkCommandBitTimeSyncRequest | kAcp2LinkCommandBitTimeSyncResponse;
    }
    void TearDown() override {
        link.reset();
        gCaptured = nullptr;
        Acp2TimeSyncSetReportCB(nullptr);
        Acp2LinkSetPlatform(nullptr);
    }

    Acp2TimeSync_st *ts() { return link->link->timeSync; }

    // The accessory answers the last request: it stamps its clock (the
    // device's plus skew, with a few ms of jitter) halfway through the delay.
    void answer(uint64_t echo, int64_t skewMs, int jitterMs, int delayMs) {
        clock->advance(std::chrono::milliseconds(delayMs / 2));
        const uint64_t accessoryTime = Acp2TimeSyncNowMs() + skewMs + jitterMs;
        clock->advance(std::chrono::milliseconds(delayMs - delayMs / 2));
        Acp2Packet_st *u = createTimeSync(link->link, 'U', 0, nullptr, echo, accessoryTime, 0);
        ASSERT_NE(u, nullptr);
        if (link->link->recvPck) Acp2PacketRelease(link->link->recvPck);
        link->link->recvPck = u;
        Acp2LinkProcessInOrderPacketCMD(link->link, u);
    }
    // Answers the newest request until no new one comes or `limit` answers.
    int run(int64_t skewMs, int delayMs, int limit = 100) {
        int answered = 0;
        size_t seen = 0;
        while (captured.requests.size() > seen && answered < limit) {
            seen = captured.requests.size();
            const int jitter = (answered % 3) - 1;  // -1, 0, 1 ms
            answer(be64(captured.requests.back().data() + 1), skewMs, jitter, delayMs);
            ++answered;
        }
        return answered;
    }

    std::unique_ptr<platform::dispatch::TestClock> clock;
    Acp2LinkPlatform_st hooks{};
    Captured captured;
    std::unique_ptr<TestLink> link;
};

TEST_F(TimeSyncRound, ConvergesToTheSkewAndReportsOnce) {
    const int64_t skew = 123'456;
    Acp2TimeSyncStart(link->link);
    ASSERT_EQ(captured.requests.size(), 1u);
    EXPECT_EQ(be64(captured.requests[0].data() + 17), 0u);  // no offset in the first request
    const int answered = run(skew, 10);
    // Twenty train, one seeds, one steps below the 100 ms threshold; the
    // request sent with that step is answered too and asks nothing more.
    EXPECT_EQ(answered, 23);
    EXPECT_EQ(captured.reports, 1);
    EXPECT_EQ(ts()->converged, 1);
    EXPECT_EQ(ts()->syncStartTime, 0u);
    EXPECT_LT(ts()->offsetUncertainty, 100u);
    EXPECT_LE(std::llabs(ts()->filteredOffset - skew), static_cast<long long>(ts()->offsetUncertainty) + 1);
    // The request sent after convergence carries the estimate; its answer
    // updates the filter and sends nothing more.
    EXPECT_EQ(static_cast<int64_t>(be64(captured.requests.back().data() + 17)), ts()->filteredOffset);
}

TEST_F(TimeSyncRound, ARoundThatDoesNotConvergeEndsAfterItsTimeLimit) {
    Acp2TimeSyncStart(link->link);
    // 120 ms per exchange: training takes 21 answers, past the 2000 ms limit.
    const int answered = run(500, 120);
    EXPECT_EQ(captured.reports, 1);
    EXPECT_EQ(ts()->converged, 0);
    EXPECT_EQ(ts()->syncStartTime, 0u);
    // The 17th answer (at 2040 ms) still asks again, then ends the round;
    // the answer to that request asks nothing more.
    EXPECT_EQ(answered, 18);
}

TEST_F(TimeSyncRound, AnAnswerToAnotherRequestIsIgnored) {
    Acp2TimeSyncStart(link->link);
    const uint64_t echo = be64(captured.requests[0].data() + 1);
    answer(echo + 1, 0, 0, 10);
    EXPECT_EQ(captured.requests.size(), 1u);
    EXPECT_EQ(ts()->filter->fOffsetHistory.size(), 0u);
    answer(echo, 0, 0, 10);
    EXPECT_EQ(captured.requests.size(), 2u);
    EXPECT_EQ(ts()->filter->fOffsetHistory.size(), 1u);
}

TEST_F(TimeSyncRound, TheIntervalKeepsItsFloorAndAResetRestartsTraining) {
    Acp2TimeSyncSetParams(link->link, 50, 0);
    EXPECT_EQ(ts()->measurementInterval, kAcp2TimeSyncMinMeasurementInterval);
    EXPECT_EQ(ts()->uncertaintyThreshold, 50u);
    Acp2TimeSyncStart(link->link);
    run(0, 10, 5);
    EXPECT_EQ(ts()->filter->fOffsetHistory.size(), 5u);
    Acp2TimeSyncResetFilter(link->link);
    EXPECT_TRUE(ts()->filter->fOffsetHistory.empty());
    EXPECT_FALSE(ts()->filter->fIsSeeded);
}

// An interval past what a link timer can wait is held to the longest it
// can: the next measurement waits, it is not sent at once.
TEST_F(TimeSyncRound, AnIntervalPastTheTimersRangeStillWaits) {
    Acp2TimeSyncSetParams(link->link, 100, 0x90000000u);
    EXPECT_EQ(ts()->measurementInterval, kAcp2TimeSyncMaxMeasurementInterval);
    Acp2TimeSyncStart(link->link);
    run(0, 10);
    ASSERT_EQ(captured.reports, 1);
    const size_t sent = captured.requests.size();
    Acp2TimeFired(link->link->timer, Acp2TimeGetCurrentTimeMs());
    EXPECT_EQ(captured.requests.size(), sent);
    EXPECT_EQ(Acp2ListArrayGetCount(link->link->timer->timerList), 1u);
}

}  // namespace
}  // namespace accessory::test
