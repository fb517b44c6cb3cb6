// 64 MiB from a local service's socket to the phone's end of a device
// stream: through one connection's pumps, and through a plain blocking
// read/write loop with the same 16 KiB buffer between the same socket
// pairs, in one run. pump_over_copy is the pumps' time over the loop's.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/agents/pairedrelayd/cpx_pumps.h"

namespace {

constexpr size_t kTotal = 64u * 1024 * 1024;

// local[1] is the service's end, local[0] the daemon's; bridge[0] the
// daemon's end of the stream, bridge[1] the phone's.
struct Pairs {
    int local[2] = {-1, -1};
    int bridge[2] = {-1, -1};
    Pairs() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local);
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bridge);
    }
    ~Pairs() {
        for (int fd : {local[0], local[1], bridge[0], bridge[1]})
            if (fd >= 0) ::close(fd);
    }
};

// Writes kTotal bytes at the service's end while this thread reads them at
// the phone's; the seconds it took.
double transfer(Pairs &p) {
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::vector<char> chunk(64 * 1024, 'p');
        size_t left = kTotal;
        while (left) {
            ssize_t n = ::send(p.local[1], chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
            if (n <= 0) return;
            left -= static_cast<size_t>(n);
        }
    });
    std::vector<char> buf(64 * 1024);
    size_t got = 0;
    while (got < kTotal) {
        ssize_t n = ::recv(p.bridge[1], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    writer.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double copyLoop(Pairs &p) {
    std::thread copier([&] {
        std::vector<char> buf(companion::kCPXPumpBufferSize);
        size_t moved = 0;
        while (moved < kTotal) {
            ssize_t n = ::read(p.local[0], buf.data(), buf.size());
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(p.bridge[0], buf.data() + off, static_cast<size_t>(n - off));
                if (w <= 0) return;
                off += w;
            }
            moved += static_cast<size_t>(n);
        }
    });
    const double seconds = transfer(p);
    copier.join();
    return seconds;
}

// The pumps on the same pairs, once the loop has finished with them.
double pumps(Pairs &p) {
    std::mutex m;
    std::condition_variable cv;
    int ended = 0;
    auto done = [&] {
        std::lock_guard l(m);
        ++ended;
        cv.notify_all();
    };
    auto stream = std::make_shared<platform::relay::RLYDeviceConnection>(platform::FileDescriptor(), "bench");
    auto connection = companion::CPXConnection::
        createWithRLYDeviceConnectionRlyMessageContextLocalSocketBridgeSocketLocalCompletionBridgeCompletionServiceNameServicePort(
            stream, std::make_shared<platform::relay::RLYMessageContext>(), p.local[0], p.bridge[0], done, done,
            "bench", 1);
    companion::CPXStartPumps(connection, {});
    const double seconds = transfer(p);
    // The service leaves: both directions end.
    ::shutdown(p.local[1], SHUT_RDWR);
    std::unique_lock l(m);
    cv.wait(l, [&] { return ended == 2; });
    return seconds;
}

void BM_PumpOverCopy(benchmark::State &state) {
    double pump = 0, copy = 0;
    for (auto _ : state) {
        double bestPump = 1e9, bestCopy = 1e9;
        for (int round = 0; round < 3; ++round) {
            Pairs p;
            bestCopy = std::min(bestCopy, copyLoop(p));
            bestPump = std::min(bestPump, pumps(p));
        }
        pump = bestPump;
        copy = bestCopy;
    }
    state.counters["pump_seconds"] = pump;
    state.counters["copy_seconds"] = copy;
    state.counters["pump_over_copy"] = copy > 0 ? pump / copy : 0;
}

BENCHMARK(BM_PumpOverCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
