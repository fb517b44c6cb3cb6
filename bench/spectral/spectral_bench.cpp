// The spectral heart-rate estimator over one hour of synthetic signal at the
// shipped configuration (four optical channels and three accelerometer axes
// at 256 Hz, two FFT lengths, cadence-lock mitigation and weighted
// averaging, a logger that records every block), reported as the real-time
// factor on one core: seconds of signal per second of processing.
//
// The signal is made before the clock starts: a pulse whose rate swings
// between 70 and 170 bpm, a 150 steps-per-minute cadence in the optical and
// accelerometer channels, and noise, with running as the activity so that
// the gait search runs on every block.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "heartrate/algorithms/monitor/ferrox_hrm.h"
#include "heartrate/algorithms/monitor/tests/frame_builder.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/tests/synthetic_signal.h"
#include "heartrate/algorithms/spectral/zeze.h"

namespace {

using namespace heartrate;

constexpr int kSeconds = 3600;
constexpr uint32_t kRate = 256;

testing::SignalShape hourOfRunning() {
    testing::SignalShape shape;
    shape.bpm = [](double t) { return 120.0 + 50.0 * std::sin(2 * M_PI * t / 900.0); };
    shape.cadence = 150;
    shape.motionAmplitude = 500;
    shape.opticalNoise = 300;
    shape.seed = 7;
    return shape;
}

// A logger as the plug-in registers it: recording on, blobs handed over.
struct CountingLogger {
    CountingLogger() {
        PulseSensorPluginEventContext_s context;
        context.target = &bytes;
        context.callback = [](void *target, uint8_t, const void *, uint16_t length) {
            *static_cast<uint64_t *>(target) += length;
        };
        logger.saveEventContext(&context);
    }
    AELogger logger;
    uint64_t bytes = 0;
};

void reportRealTime(benchmark::State &state, double processed, double elapsed) {
    state.counters["real_time_factor"] = benchmark::Counter(elapsed > 0 ? processed / elapsed : 0);
}

// The estimator alone, one-second blocks as the monitor hands them over.
void BM_SpectralEstimatorHour(benchmark::State &state) {
    std::vector<std::vector<float>> optical(4), accel(3);
    {
        testing::SyntheticSignal signal(hourOfRunning());
        std::vector<float> ppg[4], acc[3];
        for (int c = 0; c < 4; ++c) optical[c].reserve(size_t(kSeconds) * kRate);
        for (int c = 0; c < 3; ++c) accel[c].reserve(size_t(kSeconds) * kRate);
        for (int s = 0; s < kSeconds; ++s) {
            signal.block(kRate, ppg, acc);
            for (int c = 0; c < 4; ++c) optical[c].insert(optical[c].end(), ppg[c].begin(), ppg[c].end());
            for (int c = 0; c < 3; ++c) accel[c].insert(accel[c].end(), acc[c].begin(), acc[c].end());
        }
    }
    double processed = 0, elapsed = 0;
    for (auto _ : state) {
        CountingLogger log;
        const FerroxAlgs::AlgConfig config;
        ZeZe estimator(&config, &log.logger);
        estimator.init(256.0f);
        estimator.setCurrActivity(kActivityRunning);
        std::vector<float> ppg[4], acc[3];
        for (auto &v : ppg) v.resize(kRate);
        for (auto &v : acc) v.resize(kRate);
        double busy = 0;
        for (int s = 0; s < kSeconds; ++s) {
            // The estimator filters its input in place: copy each block in first.
            for (int c = 0; c < 4; ++c) std::copy_n(optical[c].begin() + size_t(s) * kRate, kRate, ppg[c].begin());
            for (int c = 0; c < 3; ++c) std::copy_n(accel[c].begin() + size_t(s) * kRate, kRate, acc[c].begin());
            const auto start = std::chrono::steady_clock::now();
            estimator.computeAvgHr(ppg, acc, float(s + 1), s > 0);
            benchmark::DoNotOptimize(estimator.readAllComputedHr()->back());
            busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.SetIterationTime(busy);
        processed += kSeconds;
        elapsed += busy;
        benchmark::DoNotOptimize(log.bytes);
    }
    reportRealTime(state, processed, elapsed);
}
BENCHMARK(BM_SpectralEstimatorHour)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole monitor as the plug-in drives it: frames of 32 samples, a
// streaming query after each.
void BM_MonitorHour(benchmark::State &state) {
    constexpr uint32_t kFrame = 32;
    double processed = 0, elapsed = 0;
    for (auto _ : state) {
        CountingLogger log;
        auto monitor = FerroxHRM::makeFerroxHRM(kHRMSpectral, &log.logger, 256.0f, nullptr, nullptr);
        monitor->init(kFerroxScheduleGreen, 256.0f, 0);
        monitor->setActivityParams(kActivityRunning, true, false);
        testing::FrameBuilder frames(hourOfRunning());
        double busy = 0;
        for (uint32_t k = 0; k < uint32_t(kSeconds) * kRate / kFrame; ++k) {
            frames.next(kFrame);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(monitor->processInput(frames.in, frames.accelIn));
            benchmark::DoNotOptimize(monitor->getHeartRate_StreamingMode());
            busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.SetIterationTime(busy);
        processed += kSeconds;
        elapsed += busy;
    }
    reportRealTime(state, processed, elapsed);
}
BENCHMARK(BM_MonitorHour)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
