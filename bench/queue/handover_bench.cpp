// Hand-over costs of the worker pool: a block passed between two serial
// queues (each hop wakes a parked worker), and a sync that waits for the
// queue's worker to run a block queued just before it.

#include <benchmark/benchmark.h>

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
    long left = 0;

    void hop() {
        if (--left == 0) {
            std::lock_guard lock(mutex);
            done = true;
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
        chain.cv.wait(lock, [&] { return chain.done; });
    }
    state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(BM_HopBetweenQueues)->Arg(100)->UseRealTime();

void BM_AsyncThenSync(benchmark::State &state) {
    auto queue = Queue::createSerial("com.ovrin.bench.sync");
    long counter = 0;
    for (auto _ : state) {
        queue->async([&counter] { ++counter; });
        queue->sync([&counter] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_AsyncThenSync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
