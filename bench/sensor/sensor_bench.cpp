// What the plug-in adds to the heart-rate monitor for the older sensor: one
// second of input summaries (256 frames) gathered in the sample table,
// converted to floats and handed to processInput, against processInput
// alone on the same second's columns prepared beforehand. Both monitors see
// the same stream, in the same iterations; their thread CPU times give the
// user counter plugin_over_monitor (goal: at most 1.1).
//
// The frames carry a 72 bpm pulse on four emitters and a resting
// accelerometer, made before the clock starts.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "heartrate/algorithms/monitor/ferrox_hrm.h"
#include "heartrate/plugin/nacrel/ferrox_algorithms_sample_table.h"

namespace {

using namespace heartrate;
using platform::sensor::OvrinElementsFerroxInputSummary;

constexpr uint32_t kRate = 256;
constexpr uint32_t kSeconds = 20;  // prepared, played in a loop
constexpr double kGoal = 1.1;

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<OvrinElementsFerroxInputSummary> makeFrames() {
    std::vector<OvrinElementsFerroxInputSummary> frames(size_t(kSeconds) * kRate);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (size_t n = 0; n < frames.size(); ++n) {
        OvrinElementsFerroxInputSummary &s = frames[n];
        const double t = double(n) / kRate;
        const double phase = 2 * M_PI * 72.0 / 60.0 * t;
        const double pulse = std::sin(phase) + 0.4 * std::sin(2 * phase + 0.7);
        s.timestamp = n * (32768 / kRate);
        s.sampleRate = kRate;
        s.frameNumber = static_cast<uint16_t>(n);
        s.scheduleId = 3;
        for (int e = 1; e <= 4; ++e) {
            s.emitterActive[e] = true;
            s.slotUpdated[e][0] = s.slotUpdated[e][1] = true;
            const double strength = e >= 3 ? 1.0 : 0.1;
            for (int pd = 0; pd < 2; ++pd) {
                const double level = 1.0 + 0.15 * ((e - 1) % 2 * 2 + pd);
                const double optical = 200000.0 * level + strength * 400.0 * level * pulse + 20.0 * noise(rng);
                s.samples[e][0][pd] = 1000000;
                s.samples[e][1][pd] = static_cast<int32_t>(1000000 - optical);
            }
        }
        s.accel[0] = static_cast<float>(0.002 * noise(rng));
        s.accel[1] = static_cast<float>(0.002 * noise(rng));
        s.accel[2] = static_cast<float>(1.0 + 0.002 * noise(rng));
        s.accelTimestamp = t;
        s.accelValid = true;
        s.signalConverged = true;
    }
    return frames;
}

// One second as the monitor receives it, kept apart from any table.
struct PreparedSecond {
    std::vector<std::vector<float>> channels;  // by buffer index; empty when absent
    std::vector<float> accel[3];
    std::vector<double> accelTimes, timestamps;
    std::vector<uint16_t> frameNumbers;
    std::vector<uint8_t> signalStatus;
    std::unique_ptr<bool[]> accelValid, grnVoltYanked;
    int32_t schedID = 0;
};

std::vector<PreparedSecond> prepare(const std::vector<OvrinElementsFerroxInputSummary> &frames) {
    std::vector<PreparedSecond> seconds(kSeconds);
    auto table = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, kRate);
    for (uint32_t k = 0; k < kSeconds; ++k) {
        table->setSchedID(frames[k * kRate].scheduleId);
        for (uint32_t i = 0; i < kRate; ++i) table->addSampleAtTime(frames[k * kRate + i], frames[k * kRate + i].timestamp);
        FerroxInput_t in;
        AccelInput_t accel;
        table->takeBlock(in, accel);
        PreparedSecond &p = seconds[k];
        p.channels.resize(FerroxInput_t::kNumChannelBuffers);
        for (int c = 0; c < FerroxInput_t::kNumChannelBuffers; ++c)
            if (in.channels[c]) p.channels[c].assign(in.channels[c], in.channels[c] + in.count);
        p.accel[0].assign(accel.x, accel.x + in.count);
        p.accel[1].assign(accel.y, accel.y + in.count);
        p.accel[2].assign(accel.z, accel.z + in.count);
        p.accelTimes.assign(accel.times, accel.times + in.count);
        p.timestamps.assign(in.timestamps, in.timestamps + in.count);
        p.frameNumbers.assign(in.frameNumbers, in.frameNumbers + in.count);
        p.signalStatus.assign(in.signalStatus, in.signalStatus + in.count);
        p.accelValid.reset(new bool[in.count]);
        p.grnVoltYanked.reset(new bool[in.count]);
        std::memcpy(p.accelValid.get(), accel.valid, in.count);
        std::memcpy(p.grnVoltYanked.get(), in.grnVoltYanked, in.count);
        p.schedID = in.schedID;
    }
    return seconds;
}

std::unique_ptr<FerroxHRM> makeMonitor() {
    auto m = FerroxHRM::makeFerroxHRM(kHRMSpectral, nullptr, 256.0f, nullptr, nullptr);
    m->init(kFerroxScheduleGreen, 256.0f, 0);
    return m;
}

void BM_OneSecondOfSummaries(benchmark::State &state) {
    const auto frames = makeFrames();
    const auto prepared = prepare(frames);
    auto table = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, kRate);
    auto pluginMonitor = makeMonitor();
    auto plainMonitor = makeMonitor();
    // The plain monitor's input, refilled before each call: the monitor
    // filters some columns in place.
    PreparedSecond scratch;
    scratch.channels.resize(FerroxInput_t::kNumChannelBuffers);
    for (auto &a : scratch.accel) a.resize(kRate);
    scratch.accelTimes.resize(kRate);

    double plugin = 0, plain = 0;
    uint64_t worked = 0;
    uint32_t second = 0;
    for (auto _ : state) {
        const uint32_t k = second++ % kSeconds;

        double start = threadSeconds();
        for (uint32_t i = 0; i < kRate; ++i) {
            const OvrinElementsFerroxInputSummary &s = frames[k * kRate + i];
            if (table->count() == 0) table->setSchedID(s.scheduleId);
            table->addSampleAtTime(s, s.timestamp);
        }
        FerroxInput_t in;
        AccelInput_t accel;
        table->takeBlock(in, accel);
        const uint32_t pluginStatus = pluginMonitor->processInput(in, accel);
        benchmark::DoNotOptimize(pluginMonitor->getHeartRate_StreamingMode());
        const double pluginTime = threadSeconds() - start;

        const PreparedSecond &p = prepared[k];
        FerroxInput_t plainIn;
        for (int c = 0; c < FerroxInput_t::kNumChannelBuffers; ++c) {
            if (p.channels[c].empty()) continue;
            scratch.channels[c] = p.channels[c];
            plainIn.channels[c] = scratch.channels[c].data();
        }
        for (int a = 0; a < 3; ++a) scratch.accel[a] = p.accel[a];
        scratch.accelTimes = p.accelTimes;
        plainIn.frameNumbers = p.frameNumbers.data();
        plainIn.timestamps = p.timestamps.data();
        plainIn.grnVoltYanked = p.grnVoltYanked.get();
        plainIn.signalStatus = p.signalStatus.data();
        plainIn.count = kRate;
        plainIn.schedID = p.schedID;
        AccelInput_t plainAccel{scratch.accel[0].data(), scratch.accel[1].data(), scratch.accel[2].data(),
                                scratch.accelTimes.data(), p.accelValid.get(), kRate};
        start = threadSeconds();
        const uint32_t plainStatus = plainMonitor->processInput(plainIn, plainAccel);
        benchmark::DoNotOptimize(plainMonitor->getHeartRate_StreamingMode());
        const double plainTime = threadSeconds() - start;
        // Both must have done the same work.
        if (pluginStatus != plainStatus) {
            state.SkipWithError("the two monitors answered differently");
            break;
        }
        worked += (pluginStatus & sensorErr_invalidInput) == 0;

        plugin += pluginTime;
        plain += plainTime;
        state.SetIterationTime(pluginTime);
    }
    const double ratio = plain > 0 ? plugin / plain : 0;
    state.counters["plugin_over_monitor"] = benchmark::Counter(ratio);
    state.counters["monitor_us"] = benchmark::Counter(plain / double(state.iterations()) * 1e6);
    state.counters["estimating"] = benchmark::Counter(double(worked) / double(state.iterations()));
    std::printf("plugin_over_monitor %.3f (goal: at most %.1f)\n", ratio, kGoal);
}
BENCHMARK(BM_OneSecondOfSummaries)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
