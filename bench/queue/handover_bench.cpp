// Hand-over costs of the worker pool: how soon a block posted from a thread
// outside the pool starts on a parked worker, a block passed between two
// serial queues (each hop wakes a parked worker), and a sync right after an
// async to the same queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace {

using platform::dispatch::Queue;

struct Chain {
    std::shared_ptr<Queue> a = Queue::createSerial("com.ovrin.bench.hop.a");
    std::shared_ptr<Queue> b = Queue::createSerial("com.ovrin.bench.hop.b");
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Touched without the mutex: only one hop is outstanding at a time, and the benchmark thread
    // writes it only between chains. It must start at 1 or more, since hop() decrements before it
    // tests for zero.
    long left = 0;

    void hop() {
        // A start value of 100 gives 100 calls: one posted by the benchmark, 99 by hop() itself.
        if (--left == 0) {
            std::lock_guard lock(mutex);
            done = true;
            // Notifying with the mutex held keeps the waiter from returning, and the Chain from
            // being destroyed, while cv is still in use.
            cv.notify_one();
            return;
        }
        (left % 2 ? a : b)->async([this] { hop(); });
    }
};

void BM_HopBetweenQueues(benchmark::State &state) {
    const long hops = state.range(0);
    Chain chain;
    for (auto _ : state) {
        chain.done = false;
        chain.left = hops;
        chain.a->async([&chain] { chain.hop(); });
        std::unique_lock lock(chain.mutex);
        // The predicate covers a chain that finishes before this wait begins.
        chain.cv.wait(lock, [&] { return chain.done; });
    }
    state.SetItemsProcessed(state.iterations() * hops);
}
// Wall time, because the hops run on threads other than the one being timed.
BENCHMARK(BM_HopBetweenQueues)->Arg(100)->UseRealTime();

void BM_AsyncStartsOnAParkedWorker(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    auto queue = Queue::createSerial("com.ovrin.bench.start");
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    double startSeconds = 0, postSeconds = 0;
    for (auto _ : state) {
        done = false;
        auto t0 = Clock::now();
        queue->async([&, t0] {
            // Read before locking, so that waiting for the mutex doesn't count towards the start
            // delay.
            auto started = Clock::now();
            std::lock_guard lock(mutex);
            startSeconds += std::chrono::duration<double>(started - t0).count();
            done = true;
            cv.notify_one();
        });
        postSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
    const double n = double(state.iterations());
    // Mean per iteration in microseconds: 0.002 s summed over 1000 iterations gives 2.
    state.counters["start_us"] = benchmark::Counter(startSeconds / n * 1e6);
    state.counters["async_us"] = benchmark::Counter(postSeconds / n * 1e6);
}
BENCHMARK(BM_AsyncStartsOnAParkedWorker)->UseRealTime();

void BM_AsyncThenSync(benchmark::State &state) {
    auto queue = Queue::createSerial("com.ovrin.bench.sync");
    long counter = 0;
    for (auto _ : state) {
        // The increments take no lock and rely on the serial queue to run them one after the
        // other.
        queue->async([&counter] { ++counter; });
        queue->sync([&counter] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_AsyncThenSync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
