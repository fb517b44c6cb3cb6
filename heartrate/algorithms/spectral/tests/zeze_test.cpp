/*
 * Runs the whole estimator on synthetic signals whose true rate is known and compares the recorded
 * rates, confidences and internal states with it. Most tests go through Session, which generates
 * one block at a time, passes it to computeAvgHr with the time of its end, and marks all but the
 * first block of a series as continuous. Records carry the block time minus 8 s, so limits such as
 * 12 s refer to blocks from 20 s on. Other tests cover the choice of sampling rates, malformed
 * input, the dump file and the logged records.
 */
#include "heartrate/algorithms/spectral/zeze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "heartrate/algorithms/spectral/accl_compensation.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/cls_mitigator.h"
#include "heartrate/algorithms/spectral/frx_lofi.h"
#include "heartrate/algorithms/spectral/optimizer.h"
#include "heartrate/algorithms/spectral/spect_post_process.h"
#include "heartrate/algorithms/spectral/tests/synthetic_signal.h"

namespace heartrate {
namespace {

// The grid: heart-rate bins of 0.9 bpm.
constexpr double kBinBpm = 0.9;

// The estimator is given a pointer to its configuration, so callers keep the returned copy in a
// variable that outlives it.
FerroxAlgs::AlgConfig configFor(float ppg, float accl) {
    FerroxAlgs::AlgConfig c;
    c.ppgFs = ppg;
    c.acclFs = accl;
    return c;
}

TEST(ZeZeRates, SupportedPairsPickTheirRowAndWindows) {
    struct Case {
        float ppg, accl;
        int row;
        float used;
        uint32_t decimation, ppgWindow, acclWindow;
    };
    // Windows cover 8 s of input, counted before decimation: 976 x 8 = 7808 and 99 x 8 = 792. A
    // pair without a row gets index -1 and runs at 256 Hz for both signals. At 16 Hz a spectrum
    // ends at 8 Hz, while the 550-bin grid reaches about 8.7 Hz.
    const Case cases[] = {
        {976, 99, 0, 976, 4, 7808, 792},   // every fourth optical sample
        {256, 256, 4, 256, 1, 2048, 2048},
        {64.3f, 64, 6, 64, 1, 512, 512},    // within 1 %
        {300, 50, -1, 256, 1, 2048, 2048},  // no pair: 256/256 Hz
        // 16 Hz spectra cannot reach the top of the grid: it runs as an unsupported rate.
        {16, 16, -1, 256, 1, 2048, 2048},
    };
    for (const Case &c : cases) {
        const auto config = configFor(c.ppg, c.accl);
        ZeZe z(&config, nullptr);
        EXPECT_EQ(z.supportedFsIndex(), c.row) << c.ppg;
        EXPECT_EQ(z.ppgFsUsed(), c.used) << c.ppg;
        EXPECT_EQ(z.decimation(), c.decimation) << c.ppg;
        EXPECT_EQ(z.ppgWinLen(0), c.ppgWindow) << c.ppg;
        // The second window is twice as long, 16 s.
        EXPECT_EQ(z.ppgWinLen(1), 2 * c.ppgWindow) << c.ppg;
        EXPECT_EQ(z.acclWinLen(0), c.acclWindow) << c.ppg;
    }
}

TEST(ZeZeRates, ChannelCountsStayWithinWhatTheEstimatorHandles) {
    FerroxAlgs::AlgConfig config;
    config.numPpgChannels = 9;
    config.numAcclChannels = 1;
    ZeZe z(&config, nullptr);
    // Nine optical channels are cut to four, and a single accelerometer axis is raised to three.
    EXPECT_EQ(z.numPpgChannels(), 4u);
    EXPECT_EQ(z.numAcclChannels(), 3u);
}

TEST(ZeZeRates, InitRetargetsToOneRateForBothColumns) {
    FerroxAlgs::AlgConfig config;
    ZeZe z(&config, nullptr);
    z.init(64);
    EXPECT_EQ(z.supportedFsIndex(), 6);
    EXPECT_EQ(z.ppgWinLen(0), 512u);
    EXPECT_EQ(z.acclWinLen(1), 1024u);
    // 99 Hz occurs in the table only as the accelerometer half of the 976/99 pair. As init applies
    // one rate to both signals, nothing matches and the 256 Hz fallback is used.
    z.init(99);  // only the rows with equal rates can match
    EXPECT_EQ(z.supportedFsIndex(), -1);
    EXPECT_EQ(z.ppgFsUsed(), 256.0f);
}

// Drives an estimator with one-second blocks of a synthetic signal.
class Session {
  public:
    // The parameter config hides the member of the same name. The estimator must get this->config,
    // since the parameter is gone once the constructor returns. The member is declared before z,
    // so it is ready when z is built.
    explicit Session(testing::SignalShape shape, FerroxAlgs::AlgConfig config = {}, AELogger *logger = nullptr)
        : signal(std::move(shape)), config(config), z(&this->config, logger) {
        z.init(256);
    }

    // init, and a new series of blocks.
    void restart() {
        // Only the estimator starts over. The signal keeps its clock and phases, so later block
        // times continue from where they were.
        z.init(256);
        blocks = 0;
    }

    void run(int seconds, uint32_t blockLength = 256) {
        for (int s = 0; s < seconds; ++s) {
            const float start = static_cast<float>(signal.time());
            signal.block(blockLength, ppg, accel);
            // The time passed is that of the end of the block. A blockLength other than 256 still
            // advances it correctly, because the signal runs at 256 Hz.
            z.computeAvgHr(ppg, accel, start + blockLength / 256.0f, blocks > 0);
            ++blocks;
        }
    }

    // Largest deviation from the true rate at each record's time, from `from` s on.
    double worstError(double from) {
        double worst = 0;
        // Reading all records does not drain them, so a test can call this and then loop over the
        // same records. The result is 0 if no record is as late as from.
        for (const ComputedHr &r : *z.readAllComputedHr()) {
            if (r.time < from) continue;
            // Early records have negative times because of the 8 s offset. They are compared with
            // the rate at time 0.
            worst = std::max(worst, std::fabs(r.heartRate - signal.heartRateAt(std::max<double>(r.time, 0))));
        }
        return worst;
    }

    testing::SyntheticSignal signal;
    FerroxAlgs::AlgConfig config;
    ZeZe z;
    std::vector<float> ppg[4], accel[3];
    int blocks = 0;
};

testing::SignalShape steady(double bpm) {
    testing::SignalShape shape;
    // Captured by value, because the function is called long after steady has returned.
    shape.bpm = [bpm](double) { return bpm; };
    return shape;
}

TEST(ZeZeEstimate, SteadyRateWithinOneGridBinAndConfident) {
    Session s(steady(72));
    s.run(60);
    EXPECT_LE(s.worstError(12), 1.5 * kBinBpm);
    for (const ComputedHr &r : *s.z.readAllComputedHr()) {
        if (r.time >= 12) {
            EXPECT_GE(r.confidence, 0.79f) << r.time;
        }
    }
    EXPECT_EQ(s.z.fftType(), 0);  // no periodic motion: the short window
}

TEST(ZeZeEstimate, RampingRateIsTracked) {
    testing::SignalShape shape;
    shape.bpm = [](double t) { return 80.0 + std::min(t, 150.0) * 70.0 / 150.0; };  // 28 bpm a minute
    Session s(shape);
    s.run(170);
    // The rate climbs by about 0.47 bpm per second, so 8 s make 3.7 bpm, more than the 2.7 bpm
    // allowed here. The test therefore also fails if records are not dated 8 s back. The last
    // records fall on the plateau after 150 s.
    EXPECT_LE(s.worstError(12), 3 * kBinBpm);
}

TEST(ZeZeEstimate, StepCadenceInOpticalAndAccelerometerIsRemoved) {
    testing::SignalShape shape = steady(105);
    // 150 steps a minute also put the arm swing at 75 a minute, so motion appears at 75, 150, 225
    // and so on. The pulse at 105 lies between these lines and can be separated from them.
    shape.cadence = 150;
    shape.motionAmplitude = 600;  // stronger than the pulse
    Session s(shape);
    s.run(90);
    EXPECT_LE(s.worstError(12), 1.5 * kBinBpm);
    for (const ComputedHr &r : *s.z.readAllComputedHr()) {
        if (r.time >= 12) {
            // Rules out a lock onto the steps: no record may come within 4.5 bpm of the cadence.
            EXPECT_GT(std::fabs(r.heartRate - 150.0f), 5 * kBinBpm) << r.time;
        }
    }
    EXPECT_FALSE(s.z.postProcessor().acclCompensation()->gaitHarmonics().empty());
    EXPECT_EQ(s.z.fftType(), 1);  // sustained periodic motion: the long window
}

TEST(ZeZeEstimate, RateOnTheCadenceLocksTheMitigatorAndStaysNearTheTrueRate) {
    testing::SignalShape shape = steady(147);
    // The steps are only 3 bpm from the pulse, a little over three grid bins, so the two lines
    // nearly coincide, and removing the cadence could take the pulse with it.
    shape.cadence = 150;
    shape.motionAmplitude = 600;
    Session s(shape);
    s.run(120);
    EXPECT_TRUE(s.z.clsMitigator(1).locked());  // harmonic 2 of the stride is the step cadence
    EXPECT_LE(s.worstError(20), 4 * kBinBpm);
    // Without mitigation the same session gives the same rates here: the
    // lock is correct, and the mitigator only watches.
    FerroxAlgs::AlgConfig off;
    off.clsMitigation = false;
    Session plain(shape, off);
    plain.run(120);
    EXPECT_LE(plain.worstError(20), 4 * kBinBpm);
}

TEST(ZeZeEstimate, NoiseLowersTheConfidenceAndNoPulseKeepsItBelowTheStartupThreshold) {
    testing::SignalShape noisy = steady(72);
    // Ten times the pulse amplitude of 400. The spectrum still gathers the pulse into a few bins,
    // so the rate stays accurate while the confidence drops.
    noisy.opticalNoise = 4000;
    Session s(noisy);
    s.run(60);
    EXPECT_LE(s.worstError(12), 1.5 * kBinBpm);
    double noisyMean = 0;
    int n = 0;
    for (const ComputedHr &r : *s.z.readAllComputedHr()) {
        // 0.46 is 0.36 + 0.1, the fixed confidence of a low-fidelity result. Such values say
        // nothing about the spectrum and are kept out of the mean.
        if (r.time >= 12 && r.confidence != 0.46f) {
            noisyMean += r.confidence;
            ++n;
        }
    }
    // If no record qualified this would be 0 / 0, and the resulting NaN fails both comparisons
    // below.
    noisyMean /= n;
    EXPECT_LT(noisyMean, 0.9);
    EXPECT_GT(noisyMean, 0.36);

    testing::SignalShape none = steady(72);
    // Removes the fundamental and the second harmonic together, so only the constant level and the
    // noise remain.
    none.pulseAmplitude = 0;
    Session empty(none);
    empty.run(60);
    for (const ComputedHr &r : *empty.z.readAllComputedHr()) {
        if (r.time >= 12) {
            EXPECT_LT(r.confidence, 0.36f) << r.time;
        }
    }
}

TEST(ZeZeLowFidelity, RunsAtFiveTenAndFifteenSecondsAndReportsWhileStill) {
    Session s(steady(72));
    s.run(4);
    // The counter starts at 1, so its value is one more than the number of runs: 2 after the first
    // and 4 after the third.
    EXPECT_EQ(s.z.loFiCount(), 1);
    s.run(1);  // n = 1280
    EXPECT_EQ(s.z.loFiCount(), 2);
    EXPECT_TRUE(s.z.loFiSuppressed());
    // Must come before the check for empty records, because this read is what drains them.
    const ComputedHr last = s.z.readLastComputedHr();
    EXPECT_FLOAT_EQ(last.confidence, 0.36f + 0.1f);
    EXPECT_NEAR(last.heartRate, 72.0f, 2.0f);
    EXPECT_TRUE(s.z.readAllComputedHr()->empty());  // the read drained records and path
    s.run(10);
    EXPECT_EQ(s.z.loFiCount(), 4);
    s.run(20);
    EXPECT_EQ(s.z.loFiCount(), 4);  // three runs per session
}

TEST(ZeZeLowFidelity, AfterARestartTheStillnessTestReadsTheNewSession) {
    // 20 s leave the 4096-sample accelerometer ring a quarter of the way
    // round; the still wrist of the next session must still count as still.
    testing::SignalShape moving = steady(72);
    moving.cadence = 120;
    Session s(moving);
    // 20 s are 5120 samples. The ring holds 4096, so the write position ends up at 1024.
    s.run(20);
    Session still(steady(72));
    for (int k = 0; k < 20; ++k) {
        // Moves the still signal on to 20 s as well. Its blocks are not passed to an estimator
        // here.
        still.signal.block(256, still.ppg, still.accel);
        s.signal.block(256, s.ppg, s.accel);  // keep the first signal's clock going
    }
    s.restart();
    for (int k = 0; k < 5; ++k) {
        still.signal.block(256, still.ppg, still.accel);
        // The still signal goes into the estimator that has just seen movement, with times that
        // follow on from the 20 s already run. Only the first block is marked as a new start.
        s.z.computeAvgHr(still.ppg, still.accel, float(21 + k), k > 0);
    }
    EXPECT_EQ(s.z.loFiCount(), 2);
    EXPECT_TRUE(s.z.loFiSuppressed());
}

TEST(ZeZeLowFidelity, BlocksThatMissTheStrideDoNotRun) {
    Session s(steady(72));
    s.run(5, 260);  // n = 1300 after five blocks
    // The totals are 260, 520, 780, 1040 and 1300. They step over 1280, and the low-fidelity path
    // runs only when the count hits the stride exactly.
    EXPECT_EQ(s.z.loFiCount(), 1);
}

TEST(ZeZeLowFidelity, AMovingWristKeepsTheSpectralEstimate) {
    testing::SignalShape shape = steady(72);
    shape.cadence = 120;
    shape.accelAmplitude = 0.3;
    Session s(shape);
    s.run(5);
    // The run itself took place, as the counter shows. Because of the movement its result did not
    // replace the spectral estimate.
    EXPECT_EQ(s.z.loFiCount(), 2);
    EXPECT_FALSE(s.z.loFiSuppressed());
}

TEST(ZeZeActivity, ElevenNeverRunsTheLowFidelityPathOrTheMitigation) {
    Session s(steady(72));
    s.z.setCurrActivity(static_cast<Activity>(11));
    s.run(20);
    // 20 s would have been enough for all three runs, so a counter still at 1 means that none took
    // place.
    EXPECT_EQ(s.z.loFiCount(), 1);
    EXPECT_EQ(s.z.clsMitigator(1).hrOut(), 0.0f);
    // An activity outside the tables counts as none.
    s.z.setCurrActivity(static_cast<Activity>(40));
    EXPECT_EQ(s.z.activity(), kActivityNone);
}

TEST(ZeZeResults, ReadLastWithAnEmptyPathLeavesTheRecords) {
    Session s(steady(72));
    // Nothing has been computed yet, so the path is empty and the read returns zeros.
    const ComputedHr none = s.z.readLastComputedHr();
    EXPECT_EQ(none.heartRate, 0.0f);
    EXPECT_EQ(none.time, 0.0f);
    EXPECT_EQ(none.confidence, 0.0f);
    s.run(3);
    ASSERT_EQ(s.z.readAllComputedHr()->size(), 3u);
    // Records carry the block time minus 8 s; rates come from the path.
    EXPECT_FLOAT_EQ((*s.z.readAllComputedHr())[2].time, 3.0f - 8.0f);
    // The grid starts at 0.5 Hz, or 30 bpm, so a value above 29 means that the rate was filled in
    // from a bin.
    EXPECT_GT((*s.z.readAllComputedHr())[2].heartRate, 29.0f);
}

TEST(ZeZeResults, ALateContinuousBlockSmearsTheCostsFirst) {
    auto costAfterGap = [](float gap) {
        Session s(steady(72));
        s.run(20);
        s.signal.block(256, s.ppg, s.accel);
        s.z.computeAvgHr(s.ppg, s.accel, 20.0f + gap, true);
        const float *c = s.z.optimizer().getCurrCost();
        // A copy is needed, as the costs belong to the optimizer inside s, which is destroyed on
        // return.
        return std::vector<float>(c, c + 207);
    };
    const auto onTime = costAfterGap(1.0f);
    // Signals with the same seed are identical, so exact equality can be asked for and only the
    // block time differs. A gap of 7 s still counts as on time, while 7.5 s triggers the smearing.
    EXPECT_EQ(costAfterGap(7.0f), onTime);
    EXPECT_NE(costAfterGap(7.5f), onTime);
}

TEST(ZeZeResults, StandaloneBlocksSettleTheFiltersOnThemselves) {
    testing::SyntheticSignal a(steady(72)), b(steady(120));
    FerroxAlgs::AlgConfig config;
    ZeZe z(&config, nullptr);
    z.init(256);
    std::vector<float> ppg[4], accel[3];
    auto filtered = [&](testing::SyntheticSignal &sig) {
        sig.block(256, ppg, accel);
        z.computeAvgHr(ppg, accel, 1.0f, false);
        // computeAvgHr filters the channels in place, so after the call ppg[0] holds the filter
        // output. It is returned as a copy, since the next call overwrites the buffer.
        return ppg[0];
    };
    filtered(a);
    testing::SyntheticSignal again(steady(72));
    // Both again and third deliver the same first second. One is filtered after a 72 bpm block and
    // the other after a 120 bpm block, so any difference is what the filters kept from the block
    // before.
    const auto first = filtered(again);
    filtered(b);
    testing::SyntheticSignal third(steady(72));
    const auto second = filtered(third);
    double worst = 0, scale = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        worst = std::max(worst, double(std::fabs(first[i] - second[i])));
        scale = std::max(scale, double(std::fabs(first[i])));
    }
    // A small remainder is allowed, up to 2 % of the largest filtered value.
    EXPECT_LT(worst, 0.02 * scale);
}

TEST(ZeZeInput, MalformedBlocksAreIgnoredAndNonNumbersStayContained) {
    Session s(steady(72));
    s.run(2);
    s.signal.block(256, s.ppg, s.accel);
    s.ppg[2].resize(100);  // channels disagree
    s.z.computeAvgHr(s.ppg, s.accel, 3, true);
    s.signal.block(256, s.ppg, s.accel);
    s.accel[1].resize(10);
    s.z.computeAvgHr(s.ppg, s.accel, 3, true);
    s.ppg[0].clear();
    s.z.computeAvgHr(s.ppg, s.accel, 3, true);
    // Only the two valid blocks left a record. None of the three malformed ones did.
    EXPECT_EQ(s.z.readAllComputedHr()->size(), 2u);
    // A non-number poisons the filters until the next init but every result
    // stays a number in range.
    s.signal.block(256, s.ppg, s.accel);
    s.ppg[1][7] = NAN;
    s.accel[0][3] = INFINITY;
    s.z.computeAvgHr(s.ppg, s.accel, 3, true);
    s.run(20);
    for (const ComputedHr &r : *s.z.readAllComputedHr()) {
        EXPECT_TRUE(std::isfinite(r.heartRate));
        EXPECT_GE(r.confidence, 0.0f);
        EXPECT_LE(r.confidence, 1.0f);
    }
    // init clears it.
    const double restart = s.signal.time();
    s.restart();
    s.run(30);
    // Records are dated 8 s back, so this limit admits blocks from 12 s after the restart and
    // leaves out those that still fill the window.
    EXPECT_LE(s.worstError(restart - 8 + 12), 1.5 * kBinBpm);
}

TEST(ZeZeOutput, DumpFileLayout) {
    const auto path = std::filesystem::temp_directory_path() / ("zeze_dump_" + std::to_string(::getpid()));
    {
        FerroxAlgs::AlgConfig config;
        config.dumpPath = path.c_str();
        // The inner scope destroys the session before the file is opened for reading. The path is
        // declared outside it, so the pointer in config stays valid throughout.
        Session s(steady(72), config);
        s.run(3);
    }
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
    std::fclose(f);
    std::filesystem::remove(path);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        // Puts the value together from the low byte up, so the check expects little-endian counts
        // whatever machine runs it.
        for (int i = 0; i < 4; ++i) v |= uint32_t(bytes[at + i]) << (8 * i);
        return v;
    };
    // Each array follows a four-byte count: two spectra of 550 values, one row of 207 and 14
    // places for the gait, 5300 bytes per block. Four more bytes, a zero count, end the file.
    const size_t block = (4 + 550 * 4) * 2 + (4 + 207 * 4) + (4 + 14 * 4);
    ASSERT_EQ(bytes.size(), 3 * block + 4);
    EXPECT_EQ(u32(0), 550u);
    EXPECT_EQ(u32(4 + 550 * 4), 550u);
    EXPECT_EQ(u32(2 * (4 + 550 * 4)), 207u);
    EXPECT_EQ(u32(block - 60), 14u);
    EXPECT_EQ(u32(block - 4), 0xFFFFFFFFu);  // no gait: -1 in every place
    EXPECT_EQ(u32(3 * block), 0u);
}

TEST(ZeZeOutput, EveryBlockSendsItsStagedRecord) {
    AELogger logger;
    std::vector<std::vector<float>> records;
    PulseSensorPluginEventContext_s context;
    context.target = &records;
    // The lambda captures nothing and reaches the result list through target. Other record types
    // are skipped, and the bytes are copied because data need not be aligned for float.
    context.callback = [](void *target, uint8_t type, const void *data, uint16_t length) {
        if (type != AELogger::kBlobRecord) return;
        std::vector<float> values(length / 4);
        std::memcpy(values.data(), data, values.size() * 4);
        static_cast<std::vector<std::vector<float>> *>(target)->push_back(values);
    };
    logger.saveEventContext(&context);
    // The logger and the context are declared before the session and so outlive it.
    Session s(steady(72), {}, &logger);
    s.run(2);
    ASSERT_EQ(records.size(), 2u);
    // First item: the version, 0.96.
    EXPECT_EQ(records[1][0], 3.0f);
    EXPECT_EQ(records[1][1], float(0x13));
    EXPECT_FLOAT_EQ(records[1][2], 0.96f);
    EXPECT_EQ(records[1].back(), 0.0f);
}

}  // namespace
}  // namespace heartrate
