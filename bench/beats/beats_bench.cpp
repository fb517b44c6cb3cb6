// Beat detection and sanitising over one hour of synthetic 256 Hz optical
// signal, as the sensor plug-in runs them: one producer and one sanitised
// recording per five minutes. The counter real_time_factor is signal seconds
// per second of processing on one core.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "heartrate/algorithms/beats/nacrel_tachogram_producer.h"
#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/beats/tests/synthetic_ppg.h"

namespace {

using namespace heartrate;
using namespace heartrate::Tachogram;

constexpr double kHourSeconds = 3600;
constexpr double kRecordingSeconds = 300;
constexpr uint32_t kSegmentSamples = 60 * 256;  // one minute, replayed

// One minute of a 72 bpm pulse train with noise: 72 whole beats, so the
// minute repeats without a seam.
const std::vector<OvrinElementsFerroxInputSummary> &minuteOfSignal() {
    static const std::vector<OvrinElementsFerroxInputSummary> summaries = [] {
        testing::PpgOptions o;
        o.noise = 2000;
        testing::PpgSignal ppg(testing::steadyBeats(72, 60.5, 0.5), o);
        std::mt19937 rng(1);
        testing::AccelOptions accel;
        accel.moving = {{20.0, 25.0}};
        std::vector<OvrinElementsFerroxInputSummary> out;
        out.reserve(kSegmentSamples);
        for (uint32_t n = 0; n < kSegmentSamples; ++n) out.push_back(testing::makeSummary(ppg, n, rng, accel));
        return out;
    }();
    return summaries;
}

void BM_BeatDetectionAndSanitising(benchmark::State &state) {
    std::vector<OvrinElementsFerroxInputSummary> minute = minuteOfSignal();
    const uint32_t recordingSamples = uint32_t(kRecordingSeconds * 256);
    const uint32_t recordings = uint32_t(kHourSeconds / kRecordingSeconds);
    TachogramSanitizer sanitizer;
    size_t beats = 0;
    for (auto _ : state) {
        uint32_t counter = 0;
        for (uint32_t r = 0; r < recordings; ++r) {
            sanitizer.Reinit();
            NacrelTachogramProducer producer(
                {}, [&](const Pulse &p) { sanitizer.ProcessPulse(p); },
                [&](const Stats &s) { sanitizer.ProcessStats(s); }, testing::makeBounds(), 1.0f, 150.0f);
            for (uint32_t n = 0; n < recordingSamples; ++n) {
                OvrinElementsFerroxInputSummary &s = minute[n % kSegmentSamples];
                s.frameNumber = uint16_t(counter++);
                producer.ProcessSample(s);
            }
            const SanitizedTachogram &result = sanitizer.SanitizeTachogram();
            beats += result.pulses.size();
            benchmark::DoNotOptimize(result.sdnn);
        }
    }
    state.counters["real_time_factor"] =
        benchmark::Counter(kHourSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["beats_per_hour"] = double(beats) / double(state.iterations());
}
BENCHMARK(BM_BeatDetectionAndSanitising)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
