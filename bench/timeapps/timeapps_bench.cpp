// A display tick's reads of the running stopwatch (currentTime and
// currentLapTime) against two reads of the platform clock, in the same run:
// the model must not cost more than twice what the clock itself costs.

#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/clock/clock.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/timeapps/stopwatch_model.h"
#include "tests/support/test_support.h"

namespace timeapps = platform::timeapps;

namespace {

// Every iteration runs two inner loops back to back, first the platform clock and then the model,
// so both sides see much the same load on the machine. The counter divides the summed times of all
// iterations, which weighs long iterations more than an average of ratios would.
void BM_TickReads(benchmark::State &state) {
    corvel::testing::TempRoot root;
    platform::Error error;
    std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
    if (!service) return state.SkipWithError("the store does not open");
    timeapps::serveInProcessForTesting(service);
    // Drops any shared model left from an earlier call, since the library may call this function
    // several times while it looks for an iteration count.
    timeapps::TKSStopwatchModel::_resetShared();
    auto model = timeapps::TKSStopwatchModel::sharedStopwatchModel();
    model->start();
    model->lap();
    using Clock = std::chrono::steady_clock;
    double clockSeconds = 0, modelSeconds = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        // Both loops make 2000 times two calls, so the ratio of their times needs no division by
        // the number of calls.
        constexpr int kReads = 2000;
        auto a = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            benchmark::DoNotOptimize(platform::clock::absoluteTime());
            benchmark::DoNotOptimize(platform::clock::absoluteTime());
        }
        auto b = Clock::now();
        for (int i = 0; i < kReads; ++i) {
            benchmark::DoNotOptimize(model->currentTime());
            benchmark::DoNotOptimize(model->currentLapTime());
        }
        auto c = Clock::now();
        clockSeconds += std::chrono::duration<double>(b - a).count();
        modelSeconds += std::chrono::duration<double>(c - b).count();
        ++rounds;
    }
    // For example, 6 ms in the model over 4 ms in the clock gives 1.5.
    if (clockSeconds > 0) state.counters["model_over_clock"] = modelSeconds / clockSeconds;
    timeapps::TKSStopwatchModel::_resetShared();
    timeapps::serveInProcessForTesting(nullptr);
}

}  // namespace

BENCHMARK(BM_TickReads)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
