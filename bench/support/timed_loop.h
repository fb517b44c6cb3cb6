#pragma once

// The wall time of one iteration of a benchmark whose ratio against a
// baseline in the same run is reported as a counter. A step that answers
// false ends the run with the error given. Or both timed in one benchmark,
// a number of calls each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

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
// run, whose measured cases are set against baseline cases' times per
// iteration: one baseline, or several each kept under a name.
template <class Rig>
class RigRun {
  public:
    static Rig &rig() {
        if (!rig_) rig_ = new Rig();
        return *rig_;
    }

    // The rig; nothing, the case skipped, when it did not come up.
    static Rig *rig(benchmark::State &state) {
        Rig &r = rig();
        if (r.ready) return &r;
        state.SkipWithError("the rig did not come up");
        return nullptr;
    }

    // The baseline case's iterations: its seconds per iteration, kept.
    template <class Step>
    static std::optional<double> baseline(benchmark::State &state, Step step, const char *error,
                                          const char *name = "") {
        auto seconds = secondsPerIteration(state, step, error);
        if (seconds) keepBaseline(*seconds, name);
        return seconds;
    }

    // A baseline case timed in its own way.
    static void keepBaseline(double seconds, const char *name = "") { baselineSeconds_[name] = seconds; }

    // The measured case's iterations; its seconds per iteration over the
    // baseline's go in the counter.
    template <class Step>
    static std::optional<double> againstBaseline(benchmark::State &state, Step step, const char *error,
                                                 const char *counter, const char *name = "") {
        auto seconds = secondsPerIteration(state, step, error);
        ratio(state, counter, seconds, name);
        return seconds;
    }

    // The counter, when the measured case and its baseline both took time.
    static void ratio(benchmark::State &state, const char *counter, std::optional<double> seconds,
                      const char *name = "") {
        const auto base = baselineSeconds_.find(name);
        if (seconds && base != baselineSeconds_.end() && base->second > 0)
            state.counters[counter] = *seconds / base->second;
    }

    static int main(int argc, char **argv) {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        delete rig_;
        rig_ = nullptr;
        benchmark::Shutdown();
        return 0;
    }

  private:
    static inline Rig *rig_ = nullptr;
    static inline std::map<std::string, double> baselineSeconds_;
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
