#pragma once

// The wall time of one iteration of a benchmark whose ratio against a
// baseline in the same run is reported as a counter. A step that answers
// false ends the run with the error given. Or both timed in one benchmark,
// a number of calls each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

namespace corvel::bench {

template <class Step>
std::optional<double> secondsPerIteration(benchmark::State &state, Step step, const char *error) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError(error);
            return std::nullopt;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

// A benchmark program over one rig, made on first use and deleted after the
// run, whose baseline case's time per iteration the measured case is set
// against.
template <class Rig>
class RigRun {
  public:
    static Rig &rig() {
        if (!rig_) rig_ = new Rig();
        return *rig_;
    }

    template <class Step>
    static void baseline(benchmark::State &state, Step step, const char *error) {
        if (auto s = secondsPerIteration(state, step, error)) baselineSeconds_ = *s;
    }

    // The measured case's iterations; its seconds per iteration over the
    // baseline's go in the counter.
    template <class Step>
    static void againstBaseline(benchmark::State &state, Step step, const char *error, const char *counter) {
        auto seconds = secondsPerIteration(state, step, error);
        if (seconds && baselineSeconds_ > 0) state.counters[counter] = *seconds / baselineSeconds_;
    }

    static int main(int argc, char **argv) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        delete rig_;
        rig_ = nullptr;
        benchmark::Shutdown();
        return 0;
    }

  private:
    static inline Rig *rig_ = nullptr;
    static inline double baselineSeconds_ = 0;
};

// The mean wall time of one of `calls` calls of f, each result kept from
// the optimiser.
template <class F>
double secondsPerCall(int calls, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Each iteration times `calls` calls of ours, then of the baseline; the
// ratio of the last iteration's means goes in the counter (0 when the
// baseline took no time).
template <class Ours, class Baseline>
void ratioOfCalls(benchmark::State &state, const char *counter, int calls, Ours ours, Baseline baseline) {
    double a = 0, b = 0;
    for (auto _ : state) {
        a = secondsPerCall(calls, ours);
        b = secondsPerCall(calls, baseline);
    }
    state.counters[counter] = b > 0 ? a / b : 0;
}

}  // namespace corvel::bench
