// One app state change through the usage listener (the hop onto its session
// queue, the table look-up, the counters and usage events) against the same
// counter and events sent straight to the analytics calls. The app swings
// between foreground and background, so each change adds one counter and
// sends two events. state_over_direct is the listener's time over the
// direct calls', from the same run.

#include <benchmark/benchmark.h>

#include <chrono>

#include "diagnostics/usage/app_state_listener.h"
#include "platform/analytics/analytics.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
constexpr const char *kApp = "com.example.bench";

struct Rig {
    Rig() {
        platform::log::setStderrEnabled(false);
        listener = diagnostics::ADApplicationStateChangeEventListener::create();
        change(8);  // the session exists from here on
    }
    // One change, waited for: the session queue has run it.
    void change(uint32_t state) {
        listener->applicationStateChanged(Value(Value::Dictionary{
            {platform::shell::kApplicationInfoDisplayIDKey, Value(kApp)},
            {platform::shell::kApplicationInfoStateKey, Value(state)},
            {platform::shell::kApplicationInfoPIDKey, Value(0)}}));
        benchmark::DoNotOptimize(listener->activeBundles());
    }
    corvel::testing::TempRoot root;
    std::shared_ptr<diagnostics::ADApplicationStateChangeEventListener> listener;
    uint32_t state = 8;
};

Rig &rig() {
    static Rig r;
    return r;
}

void throughListener() {
    Rig &r = rig();
    r.state = r.state == 8 ? 4 : 8;
    r.change(r.state);
}

void direct() {
    namespace analytics = platform::analytics;
    analytics::addValueForScalarKey(std::string("appActiveTime.") + kApp, 1);
    analytics::sendEvent("com.ovrin.appUsage.activation",
                         Value(Value::Dictionary{{"bundleID", Value(kApp)}, {"position", Value("background")},
                                                 {"count", Value(1)}}));
    analytics::sendEvent("com.ovrin.appUsage.session",
                         Value(Value::Dictionary{{"bundleID", Value(kApp)}, {"position", Value("foreground")},
                                                 {"count", Value(1)}, {"duration", Value(1u)}}));
}

void BM_StateChangeThroughListener(benchmark::State &state) {
    rig();
    for (auto _ : state) throughListener();
}
BENCHMARK(BM_StateChangeThroughListener)->Unit(benchmark::kMicrosecond);

void BM_DirectCountersAndEvents(benchmark::State &state) {
    rig();
    for (auto _ : state) direct();
}
BENCHMARK(BM_DirectCountersAndEvents)->Unit(benchmark::kMicrosecond);

// Both in turn, so the ratio comes from one run on the same machine state.
void BM_StateOverDirect(benchmark::State &state) {
    rig();
    using Clock = std::chrono::steady_clock;
    Clock::duration viaListener{}, viaDirect{};
    for (auto _ : state) {
        auto start = Clock::now();
        throughListener();
        viaListener += Clock::now() - start;
        start = Clock::now();
        direct();
        viaDirect += Clock::now() - start;
    }
    state.counters["state_over_direct"] =
        std::chrono::duration<double>(viaListener).count() / std::chrono::duration<double>(viaDirect).count();
}
BENCHMARK(BM_StateOverDirect)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
