// The co-processor queue: enqueue_msg plus dequeue_all of one 64-byte
// payload, against a plain ring buffer copying the same bytes in and out,
// in the same run. Goal: queue_over_ring at most 2.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/best_times.h"
#include "system/services/coproclink/gvu_data_queue.h"

namespace {

constexpr double kGoal = 2.0;
constexpr uint32_t kRegion = 64 * 1024;
constexpr uint32_t kPayload = 64;

void sink(void *context, uint32_t, const void *payload, uint32_t length, uint32_t) {
    std::memcpy(context, payload, length);
}

void BM_queue_enqueue_dequeue(benchmark::State &state) {
    std::vector<uint32_t> region(kRegion / 4);
    sys::GVUDataQueueAccessor queue;
    queue.init(region.data(), kRegion, true, 64);
    uint8_t in[kPayload] = {1, 2, 3}, out[kPayload];
    sys::GVU_iovec v{in, kPayload};
    for (auto _ : state) {
        if (!queue.enqueue_msg(1, 2, &v, 1)) state.SkipWithError("queue full");
        queue.dequeue_all(sink, out);
        benchmark::DoNotOptimize(out);
    }
}

// The same bytes through a plain ring: a 16-byte header, the payload of the
// caller's length and its padding to 64 written in, the payload handed to
// the same callback, with no checks of what the other side wrote.
void BM_raw_ring_copy(benchmark::State &state) {
    constexpr uint32_t kEntry = 128, kCapacity = kRegion - 192;
    std::vector<uint8_t> ring(kRegion);
    uint32_t head = 0, tail = 0;
    uint8_t in[kPayload] = {1, 2, 3}, out[kPayload];
    sys::GVUDataQueue::DequeueCallback callback = sink;
    benchmark::DoNotOptimize(callback);
    uint32_t length = kPayload;
    for (auto _ : state) {
        benchmark::DoNotOptimize(length);
        const uint32_t header[4] = {sys::kGVUMagic, length, 1, 2};
        uint8_t *entry = &ring[tail];
        std::memcpy(entry, header, sizeof header);
        std::memcpy(entry + 16, in, length);
        std::memset(entry + 16 + length, 0, kEntry - 16 - length);
        tail = tail + kEntry > kCapacity - kEntry ? 0 : tail + kEntry;
        benchmark::ClobberMemory();
        while (head != tail) {
            uint32_t words[4];
            std::memcpy(words, &ring[head], sizeof words);
            callback(out, words[2], &ring[head + 16], words[1], words[3]);
            head = head + kEntry > kCapacity - kEntry ? 0 : head + kEntry;
        }
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(BM_queue_enqueue_dequeue)->MinTime(0.5);
BENCHMARK(BM_raw_ring_copy)->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_queue_enqueue_dequeue", "BM_raw_ring_copy");
    if (ratio) std::printf("queue_over_ring %.2f (goal at most %.1f)\n", *ratio, kGoal);
    return !ratio || *ratio <= kGoal ? 0 : 1;
}
