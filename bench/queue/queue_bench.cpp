// Serial-queue async throughput: post N small blocks, wait for the last one.
// The raw case is the plain alternative, a mutex-and-condition-variable
// queue with one worker thread, measured in the same run.
//
// Then the worker pool's hand-over costs: a block passed between two serial
// queues (each hop wakes a parked worker), how soon a block posted from a
// thread outside the pool starts on a parked worker, and a sync right after
// an async to the same queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/queue.h"

namespace {

using platform::dispatch::Queue;

// Set by the last block; the poster waits for it.
class Done {
  public:
    void set() {
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        done_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

class RawQueue {
  public:
    RawQueue() : worker_([this] { work(); }) {}
    ~RawQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        worker_.join();
    }
    void async(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) return;
            std::function<void()> fn = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread worker_;
};

template <class Q>
void postAndWait(Q &queue, benchmark::State &state) {
    const long n = state.range(0);
    long counter = 0;
    Done done;
    for (auto _ : state) {
        for (long i = 1; i < n; ++i) queue.async([&counter] { ++counter; });
        queue.async([&] {
            ++counter;
            done.set();
        });
        done.wait();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SerialQueueAsync(benchmark::State &state) {
    auto queue = Queue::createSerial("com.ovrin.bench.serial");
    postAndWait(*queue, state);
}
BENCHMARK(BM_SerialQueueAsync)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_RawMutexCondvarQueue(benchmark::State &state) {
    RawQueue queue;
    postAndWait(queue, state);
}
BENCHMARK(BM_RawMutexCondvarQueue)->Arg(1000)->Arg(100000)->UseRealTime();

struct Chain {
    std::shared_ptr<Queue> a = Queue::createSerial("com.ovrin.bench.hop.a");
    std::shared_ptr<Queue> b = Queue::createSerial("com.ovrin.bench.hop.b");
    Done done;
    long left = 0;

    void hop() {
        if (--left == 0) return done.set();
        (left % 2 ? a : b)->async([this] { hop(); });
    }
};

void BM_HopBetweenQueues(benchmark::State &state) {
    const long hops = state.range(0);
    Chain chain;
    for (auto _ : state) {
        chain.left = hops;
        chain.a->async([&chain] { chain.hop(); });
        chain.done.wait();
    }
    state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(BM_HopBetweenQueues)->Arg(100)->UseRealTime();

void BM_AsyncStartsOnAParkedWorker(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    auto queue = Queue::createSerial("com.ovrin.bench.start");
    Done done;
    double startSeconds = 0, postSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        queue->async([&, t0] {
            startSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            done.set();
        });
        postSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        done.wait();
    }
    const double n = double(state.iterations());
    state.counters["start_us"] = benchmark::Counter(startSeconds / n * 1e6);
    state.counters["async_us"] = benchmark::Counter(postSeconds / n * 1e6);
}
BENCHMARK(BM_AsyncStartsOnAParkedWorker)->UseRealTime();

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
