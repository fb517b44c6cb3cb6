// File transfer throughput over the link pair.
//
// filetransfer_16MiB: 16 MiB sent with an Acp2FileTransferSend over a
// connection's buffer session to the accessory's side, Setup to the
// delegate's report. raw_link_16MiB: the same bytes queued as plain link
// data on the same link pair. Both run in each iteration; the counter
// ft_over_link is the transfer's throughput over the raw link's (goal: at
// least 0.5).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>

#include "accessory/link/link_log.h"
#include "accessory/session/tests/linked_connection.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessory;
using platform::Bytes;
using Clock = std::chrono::steady_clock;

// 16 × 1,048,576 = 16,777,216 bytes. It has to stay a whole number of MiB, because rawSeconds cuts
// the data into slices of exactly 1 MiB.
constexpr size_t kTotal = 16u << 20;

class Delegate : public Acp2FileTransferSendDelegate {
  public:
    void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &t) override {
        // The state is stored before the flag, so whoever sees done as true reads the final state.
        // Both are atomic because the report comes on the delegate's queue while another thread
        // polls.
        state = t->fileXfer()->state;
        done = true;
    }
    std::atomic<bool> done{false};
    std::atomic<int> state{0};
};

// Queues the data as 16 slices of 1 MiB on session 1. The end is taken when the peer has received
// all the bytes, not when the last send returns. Gives -1 if that does not happen.
double rawSeconds(const Bytes &data) {
    auto c = testing::LinkedConnection::create(2, 0xFFFF);
    auto start = Clock::now();
    c->onLink([&] {
        for (size_t at = 0; at < data.size(); at += 1u << 20)
            c->sim->send(1, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + (1u << 20))));
        return 0;
    });
    bool ok = c->pump([&] { return c->onLink([&] { return c->sim->peer().received[1].size(); }) == data.size(); });
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    c->tearDown();
    return ok ? s : -1;
}

double transferSeconds(const std::shared_ptr<const Bytes> &data) {
    auto c = testing::LinkedConnection::create(2, 0xFFFF);
    c->onLink([&] {
        c->sim->peer().recordSeen = false;
        return 0;
    });
    auto d = std::make_shared<Delegate>();
    auto q = platform::dispatch::Queue::createSerial("bench.delegate");
    // Started after the link pair is up, as in rawSeconds, but before the transfer object exists,
    // so its Setup is part of the time.
    auto start = Clock::now();
    auto t = Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(c, 0xFFFF, nullptr, d,
                                                                                                  q, 1000, nullptr);
    if (!t || !t->sendFile(data)) return -1;
    bool ok = c->pump([&] { return d->done.load(); }, std::chrono::seconds(60));
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The delegate's report speaks for the sender alone; this looks at the accessory's buffer for
    // the same transfer. The size is read on the link, after the time is taken, so the check costs
    // the measurement nothing.
    bool whole = c->onLink([&] { return c->peer->incoming[t->buffID()].data.size(); }) == data->size();
    c->tearDown();
    return ok && whole && d->state == kAcp2FileTransferStateFinishSend ? s : -1;
}

void filetransfer_16MiB(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto data = std::make_shared<Bytes>(kTotal);
    // A fixed seed gives the same bytes in every run.
    std::mt19937 rng(3);
    for (auto &b : *data) b = static_cast<uint8_t>(rng());
    double ftTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        double ft = transferSeconds(data);
        double raw = rawSeconds(*data);
        if (ft <= 0 || raw <= 0) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        // Manual time reports the transfer alone; the raw run and the making of the links stay out
        // of it.
        state.SetIterationTime(ft);
        ftTotal += ft;
        rawTotal += raw;
    }
    // Both moved the same bytes, so the throughput ratio is the inverse ratio of the times: 0.2 s
    // raw against 0.4 s for the transfer gives 0.5.
    state.counters["ft_over_link"] = rawTotal / ftTotal;
    // Three iterations that take 0.6 s raw in total give 16 × 3 / 0.6 = 80 MiB/s.
    state.counters["raw_MiB_per_s"] = 16.0 * static_cast<double>(state.iterations()) / rawTotal;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(filetransfer_16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
