#pragma once

// A console reporter that also keeps each benchmark's best time per
// iteration (over --benchmark_repetitions, when given), so a benchmark can
// report its ratio against a plain baseline run in the same process. The
// best run is the one least disturbed by the rest of the machine.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::bench {

class BestTimes : public benchmark::ConsoleReporter {
  public:
    enum class Clock { cpu, wall };
    explicit BestTimes(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            double time = clock_ == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            auto [it, fresh] = times_.try_emplace(run.run_name.function_name, time);
            if (!fresh && time < it->second) it->second = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // In the benchmarks' own time unit; nothing for one that did not run.
    std::optional<double> time(const std::string &name) const {
        auto it = times_.find(name);
        return it == times_.end() ? std::nullopt : std::optional<double>(it->second);
    }

    std::optional<double> ratio(const std::string &ours, const std::string &baseline) const {
        auto a = time(ours), b = time(baseline);
        if (!a || !b || *b <= 0) return std::nullopt;
        return *a / *b;
    }

    // A benchmark's name and the word the ratio line gives its time.
    struct Labelled {
        std::string name;
        const char *label;
    };

    // "<counter> <ratio> (<label> <t> us, <label> <t> us; goal at most
    // <goal>)", when both ran.
    void printRatioInMicroseconds(const char *counter, const Labelled &ours, const Labelled &baseline,
                                  double goal) const {
        auto a = time(ours.name), b = time(baseline.name);
        auto r = ratio(ours.name, baseline.name);
        if (!r) return;
        std::printf("%s %.2f (%s %.0f us, %s %.0f us; goal at most %g)\n", counter, *r, ours.label, *a / 1000,
                    baseline.label, *b / 1000, goal);
    }

  private:
    Clock clock_;
    std::map<std::string, double> times_;
};

// The benchmarks the command line names, run with the reporter; false when
// it holds an argument the library does not know.
inline bool runBenchmarks(int &argc, char **argv, BestTimes &reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace corvel::bench
