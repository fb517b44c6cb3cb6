// A dynamic send through the object runtime against a C++ virtual call (the
// raw case), in the same run. Both reach a method that adds its argument to
// a total; the send finds it by selector through the class's method cache
// and converts its argument and result. At the end the program prints how
// many times slower the send is, and fails when that is above 20. On a busy
// machine, run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true: each case's best run counts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/best_times.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace platform::runtime;

constexpr double kMaxRatio = 20.0;

class Accumulator {
  public:
    virtual ~Accumulator() = default;
    virtual int64_t add(int64_t amount) = 0;
};

class VirtualTally : public Accumulator {
  public:
    int64_t add(int64_t amount) override { return total_ += amount; }

  private:
    int64_t total_ = 0;
};

class Tally : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Tally, platform::runtime::QFObject)
    int64_t add(int64_t amount) { return total_ += amount; }

  private:
    int64_t total_ = 0;
};

PLATFORM_RUNTIME_REGISTER(Tally) { c.method<&Tally::add>("add:"); }

void BM_raw_virtual_call(benchmark::State &state) {
    std::unique_ptr<Accumulator> tally = std::make_unique<VirtualTally>();
    Accumulator *target = tally.get();
    benchmark::DoNotOptimize(target);  // hides the dynamic type: no devirtualising
    for (auto _ : state) benchmark::DoNotOptimize(target->add(1));
}
BENCHMARK(BM_raw_virtual_call);

void BM_dynamic_send(benchmark::State &state) {
    auto tally = std::make_shared<Tally>();
    QFObject *target = tally.get();
    benchmark::DoNotOptimize(target);
    Sel add = "add:"_sel;
    for (auto _ : state) benchmark::DoNotOptimize(send<int64_t>(target, add, int64_t{1}));
}
BENCHMARK(BM_dynamic_send);

// The selector written at the call site, as host code does.
void BM_dynamic_send_literal_selector(benchmark::State &state) {
    auto tally = std::make_shared<Tally>();
    QFObject *target = tally.get();
    benchmark::DoNotOptimize(target);
    for (auto _ : state) benchmark::DoNotOptimize(send<int64_t>(target, "add:"_sel, int64_t{1}));
}
BENCHMARK(BM_dynamic_send_literal_selector);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;

    auto ratio = reporter.ratio("BM_dynamic_send", "BM_raw_virtual_call");
    if (!ratio) return 0;
    std::printf("dynamic_send %.2f ns / virtual_call %.2f ns: %.2f (at most %.0f)\n", *reporter.time("BM_dynamic_send"),
                *reporter.time("BM_raw_virtual_call"), *ratio, kMaxRatio);
    return *ratio <= kMaxRatio ? 0 : 1;
}
