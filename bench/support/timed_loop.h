#pragma once

// The wall time of one iteration of a benchmark whose ratio against a
// baseline in the same run is reported as a counter. A step that answers
// false ends the run with the error given.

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

}  // namespace corvel::bench
