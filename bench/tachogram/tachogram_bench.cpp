// What the plug-in adds to the beat engines for the newer sensor: ten
// minutes of the firmware's beat and statistics reports through the
// plug-in's size checks and copy onto the primary queue, their conversion,
// the guided-breathing engine and the tachogram sanitizer, and the
// tachogram's publication, against the same beats and statistics prepared
// as records beforehand and fed to a guided-breathing engine and a
// sanitizer directly, then sanitized. Both run in the same iterations; the
// user counter controller_over_engines is the ratio of the CPU time the
// process spent on each (the controller's path runs on two threads, the
// caller's and the primary queue's; waiting for a loaded machine's
// scheduler is not the plug-in's cost). Goal: at most 1.2.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "heartrate/algorithms/beats/tachogram_sanitizer.h"
#include "heartrate/algorithms/guided/larkspin.h"
#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace heartrate;
namespace ps = platform::sensor;

constexpr int kBeats = 600;  // ten minutes at 60 bpm
constexpr uint16_t kSessionSeconds = 600;
constexpr double kGoal = 1.2;

double processSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Reports {
    std::vector<std::vector<uint8_t>> bytes;  // pulse, stats, pulse, stats, ...
    std::vector<Tachogram::Pulse> pulses;
    std::vector<Tachogram::Stats> stats;
};

Reports makeReports() {
    Reports r;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-0.02, 0.02);
    double t = 0;
    for (int i = 0; i < kBeats; ++i) {
        t += 1.0 + jitter(rng);
        ps::AEAmbrelFerroxTachogramPulsePacket p{};
        p.frame_type = ps::kReportTachogramPulse;
        p.index = static_cast<uint16_t>(i);
        p.pulse_time = static_cast<uint32_t>(t * 256);
        const uint32_t f[4] = {2u << 24, 2u << 24, 50000u << 12, (1u << 24) / 20};
        std::memcpy(p.features, f, sizeof f);
        p.confidence = 255;
        p.valid = i % 40 == 39 ? 0 : 1;
        ps::AEAmbrelFerroxTachogramStatsPacket s{};
        s.frame_type = ps::kReportTachogramStats;
        s.index = p.index;
        s.time = p.pulse_time;
        s.accel_count = 32;
        const int32_t sums[3] = {655, -655, 65536 * 32};
        const uint32_t squares[3] = {40, 40, 65536u * 32};
        std::memcpy(s.accel_sums, sums, sizeof sums);
        std::memcpy(s.accel_sum_squares, squares, sizeof squares);
        s.output_frequency = 1;
        std::vector<uint8_t> a(sizeof p), b(sizeof s);
        std::memcpy(a.data(), &p, sizeof p);
        std::memcpy(b.data(), &s, sizeof s);
        r.bytes.push_back(std::move(a));
        r.bytes.push_back(std::move(b));
        r.pulses.push_back(ambrelPulseFromReport(p));
        r.stats.push_back(ambrelStatsFromReport(s));
    }
    return r;
}

void BM_TenMinutesOfBeats(benchmark::State &state) {
    corvel::testing::TempRoot root;
    platform::log::setStderrEnabled(false);
    const std::string facts = platform::devicefacts::factsFilePath();
    std::filesystem::create_directories(std::filesystem::path(facts).parent_path());
    platform::plist::writeFileAtomically(
        facts, platform::Value(platform::Value::Dictionary{{"BackgroundTachogramCapability", platform::Value(true)}}),
        platform::plist::Format::Xml);
    auto queue = platform::dispatch::Queue::createSerial("bench.tachogram.primary");
    auto device = std::make_shared<ps::AEAmbrelFerroxDevice>();
    std::shared_ptr<AmbrelFerroxController> controller;
    queue->sync([&] { controller = AmbrelFerroxController::initWithFerroxOnPrimaryQueue(device, queue); });
    if (!controller || !controller->tachogramSanitizer()) {
        state.SkipWithError("no controller with a sanitizer");
        return;
    }
    auto plugin = std::make_shared<AmbrelFerroxPlugIn>();
    plugin->attachToDevice(nullptr, nullptr, queue);
    plugin->setAmbrelControllerForTesting(controller);
    device->setRetainedInputDelegate(plugin->reportDelegate());  // as the plug-in sets it
    const Reports reports = makeReports();
    Tachogram::TachogramSanitizer sanitizer;

    double viaController = 0, direct = 0;
    uint64_t published = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const double c0 = processSeconds();
        queue->sync([&] {
            controller->setUpLarkspinWithIERatioTargetRespirationRateSessionDuration(0.5f, 6, kSessionSeconds);
            if (controller->larkspin()) controller->larkspin()->StartGuidedSession();
        });
        for (const auto &r : reports.bytes) device->handleInputReport(r.data(), r.size());
        queue->sync([&] { controller->publishSanitizedTachogramForBreathe(true); });
        const double c1 = processSeconds();

        Larkspin::Larkspin engine(6, kSessionSeconds, nullptr, nullptr, nullptr);
        engine.StartGuidedSession();
        sanitizer.Reinit();
        for (int i = 0; i < kBeats; ++i) {
            engine.ProcessPulse(reports.pulses[size_t(i)]);
            sanitizer.ProcessPulse(reports.pulses[size_t(i)]);
            engine.ProcessStats(reports.stats[size_t(i)]);
            sanitizer.ProcessStats(reports.stats[size_t(i)]);
        }
        const Tachogram::SanitizedTachogram &out = sanitizer.SanitizeTachogram();
        published += out.publishable;
        benchmark::DoNotOptimize(out.sdnn);
        auto t2 = std::chrono::steady_clock::now();
        const double c2 = processSeconds();

        viaController += c1 - c0;
        direct += c2 - c1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const double ratio = direct > 0 ? viaController / direct : 0;
    state.counters["controller_over_engines"] = benchmark::Counter(ratio);
    state.counters["engines_ms"] = benchmark::Counter(direct / double(state.iterations()) * 1e3);
    state.counters["publishable"] = benchmark::Counter(double(published) / double(state.iterations()));
    if (ratio > kGoal) state.SetLabel("over the goal of 1.2");
    queue->sync([] {});
    device->setInputDelegate({});
}

}  // namespace

BENCHMARK(BM_TenMinutesOfBeats)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
