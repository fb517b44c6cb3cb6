// IPC round trip of a small dictionary, against a raw Unix-socket ping-pong
// of the same number of bytes measured in the same run. The ratio of the two
// best times is what to watch, printed at the end: the goal is at most 1.2
// with every connection limit in place. Both report switches, how often
// their threads went to sleep per round trip (each sleep a wake-up to pay
// for, dear where processors idle deeply): the raw one's are 2. A second
// raw ping-pong waits in poll before each read, as the IPC does, and shows
// how much of the raw one's lead comes from its blocking reads' early wake.

#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "bench/support/best_times.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr const char *kService = "com.ovrin.bench.ipc";

Value requestMessage() {
    return Value(Value::Dictionary{{"requestType", Value("getPortLockout")},
                                   {"portID", Value(uint64_t{42})},
                                   {"connectionID", Value(uint64_t{7})},
                                   {"clientName", Value("accessory")}});
}

Value replyBody() {
    return Value(Value::Dictionary{
        {"result", Value(uint64_t{0})}, {"bAuthLockout", Value(false)}, {"portID", Value(uint64_t{42})}});
}

size_t frameSize(const Value &v) {
    Bytes body;
    ipc::wire::Descriptors fds;
    ipc::wire::encodeValue(v, body, fds);
    return ipc::wire::kHeaderSize + body.size();
}

// A fresh data root for the whole run.
void useTemporaryRoot() {
    static const std::string *root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ipc-bench-XXXXXX").string();
        auto *r = new std::string(mkdtemp(tmpl.data()));  // kept for the removal at exit
        setenv("CORVEL_ROOT", r->c_str(), 1);
        unsetenv("CORVEL_RUNTIME_DIR");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*root, ec);
        });
        return r;
    }();
}

// Voluntary context switches so far of this process's threads, or of those
// of one name: each is a sleep, and each sleep a wake-up to pay for.
double threadSleeps(const char *only) {
    double total = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (only) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (!std::getline(comm, name) || name != only) continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stod(line.substr(24));
    }
    return total;
}

// Being unsigned, this program holds what the policy file grants it: a
// handful of entitlements, as services have.
bool grantThisProgram(benchmark::State &state) {
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self) || !paths::makeDirectories(paths::resolve("/etc/corvel"), 0755)) {
        state.SkipWithError("no policy folder");
        return false;
    }
    Value::Dictionary granted{{"com.ovrin.bench.entitled", Value(true)},
                              {"com.ovrin.bench.services", Value(Value::Array{Value("a"), Value("b"), Value("c")})}};
    for (int i = 0; i < 6; ++i) granted[format("com.ovrin.bench.other.%d", i)] = Value(true);
    if (!plist::writeFileAtomically(paths::resolve(ipc::kEntitlementPolicyPath),
                                    Value(Value::Dictionary{{self, Value(granted)}}), plist::Format::Xml)) {
        state.SkipWithError("cannot write the policy");
        return false;
    }
    return true;
}

// A request answered by a handler; an entitled one asks the peer's
// entitlement first, as a service does, so each message is then delivered
// only while the peer still runs what it was granted as.
void roundTrip(benchmark::State &state, bool entitled, Value reply = replyBody()) {
    useTemporaryRoot();
    log::setStderrEnabled(false);
    if (entitled && !grantThisProgram(state)) return;
    auto serverQueue = dispatch::Queue::createSerial("com.ovrin.bench.ipc.server");
    auto listener = ipc::Listener::create(kService, serverQueue);
    if (!listener) {
        state.SkipWithError("cannot listen");
        return;
    }
    listener->setEventHandler([reply, entitled](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        std::weak_ptr<ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([weak, reply, entitled](const Value &m) {
            auto peer = weak.lock();
            Value r = ipc::createReply(m);
            if (!peer || r.isNull()) return;
            if (entitled && !peer->hasEntitlement("com.ovrin.bench.entitled")) return;
            for (const auto &[k, v] : *reply.asDictionary()) r.set(k, v);
            peer->send(r);
        });
        e.peer->activate();
    });
    listener->activate();

    auto conn = ipc::Connection::createForService(kService, dispatch::Queue::createSerial("com.ovrin.bench.ipc.client"));
    conn->setEventHandler([](const Value &) {});
    conn->activate();
    Value message = requestMessage();
    const double sleepsBefore = threadSleeps(nullptr);
    for (auto _ : state) {
        Value r = conn->sendWithReplySync(message, 5s);
        if (ipc::isErrorEvent(r)) {
            state.SkipWithError(ipc::errorDescription(r).c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["switches"] =
        benchmark::Counter(threadSleeps(nullptr) - sleepsBefore, benchmark::Counter::kAvgIterations);
    state.counters["request_bytes"] = static_cast<double>(frameSize(message));
    state.counters["reply_bytes"] = static_cast<double>(frameSize(reply));
    conn->cancel();
    listener->cancel();
    serverQueue->sync([] {});
}

void BM_IpcRoundTripSync(benchmark::State &state) { roundTrip(state, false); }
BENCHMARK(BM_IpcRoundTripSync)->UseRealTime();

void BM_IpcRoundTripSyncEntitled(benchmark::State &state) { roundTrip(state, true); }
BENCHMARK(BM_IpcRoundTripSyncEntitled)->UseRealTime();

// A reply carrying 64 KiB of data, as a file's contents or a picture come.
void BM_IpcRoundTripSyncLargeReply(benchmark::State &state) {
    Value reply = replyBody();
    reply.set("data", Value(Bytes(64 * 1024, 0x5a)));
    roundTrip(state, false, reply);
}
BENCHMARK(BM_IpcRoundTripSyncLargeReply)->UseRealTime();

// With waitInPoll, each read is preceded by a poll for input, as the IPC
// waits: such a wait is not woken as the peer drains what was sent, which
// a blocking read is, and that early wake lets the blocking ping-pong's
// wake-up overlap the peer's work.
bool readFull(int fd, char *p, size_t n, bool waitInPoll) {
    while (n > 0) {
        pollfd in{fd, POLLIN, 0};
        if (waitInPoll && poll(&in, 1, -1) < 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same bytes each way as the IPC case, on a plain socket pair served by a
// thread of its own.
void rawPingPong(benchmark::State &state, bool waitInPoll) {
    const size_t requestBytes = frameSize(requestMessage());
    const size_t replyBytes = frameSize(replyBody());
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread server([&] {
        std::string in(requestBytes, '\0'), out(replyBytes, 'r');
        while (readFull(sv[1], in.data(), requestBytes, waitInPoll))
            if (write(sv[1], out.data(), replyBytes) != static_cast<ssize_t>(replyBytes)) break;
    });
    std::string out(requestBytes, 'q'), in(replyBytes, '\0');
    const double sleepsBefore = threadSleeps(nullptr);
    for (auto _ : state) {
        if (write(sv[0], out.data(), requestBytes) != static_cast<ssize_t>(requestBytes) ||
            !readFull(sv[0], in.data(), replyBytes, waitInPoll)) {
            state.SkipWithError("raw ping-pong failed");
            break;
        }
    }
    // Counted while the server thread is still there to be counted.
    state.counters["switches"] =
        benchmark::Counter(threadSleeps(nullptr) - sleepsBefore, benchmark::Counter::kAvgIterations);
    shutdown(sv[0], SHUT_WR);
    server.join();
    close(sv[0]);
    close(sv[1]);
    state.counters["request_bytes"] = static_cast<double>(requestBytes);
    state.counters["reply_bytes"] = static_cast<double>(replyBytes);
}

void BM_RawUnixSocketPingPong(benchmark::State &state) { rawPingPong(state, false); }
BENCHMARK(BM_RawUnixSocketPingPong)->UseRealTime();

void BM_RawUnixSocketPollPingPong(benchmark::State &state) { rawPingPong(state, true); }
BENCHMARK(BM_RawUnixSocketPollPingPong)->UseRealTime();

// What a server pays per entitled message before its handler sees it: the
// peer still runs its executable, and one of its entitlements looked up.
// The peer is this program over a socket pair.
void BM_EntitlementCheck(benchmark::State &state) {
    useTemporaryRoot();
    log::setStderrEnabled(false);
    if (!grantThisProgram(state)) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    auto peer = ipc::peerIdentityOfSocket(sv[0]);
    if (!peer || peer->executable.empty()) {
        state.SkipWithError("no identity");
    } else {
        auto &policy = ipc::EntitlementPolicy::shared();
        for (auto _ : state) {
            bool ok = peer->stillRunsItsExecutable() &&
                      policy.entitlement(*peer, "com.ovrin.bench.entitled").asBool().value_or(false);
            if (!ok) {
                state.SkipWithError("not entitled");
                break;
            }
        }
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_EntitlementCheck)->UseRealTime();

void BM_WireEncodeDecode(benchmark::State &state) {
    Value message = requestMessage();
    Bytes body;
    ipc::wire::Descriptors fds;
    for (auto _ : state) {
        body.clear();
        ipc::wire::encodeValue(message, body, fds);
        auto v = ipc::wire::decodeValue(body, fds);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_WireEncodeDecode);

// A 64 KiB reply's data copied out of its frame, with the frame placed so
// the copy lands 16 bytes past its source modulo a page: where a block copy
// is at its slowest, and where a read buffer and a fresh allocation can lie.
void BM_WireDecodeLargeData(benchmark::State &state) {
    constexpr size_t kSize = 64 * 1024, kPage = 4096;
    Bytes body;
    ipc::wire::Descriptors fds;
    ipc::wire::encodeValue(Value(Value::Dictionary{{"data", Value(Bytes(kSize, 0x5a))}}), body, fds);
    const size_t dataAt = body.size() - kSize;  // the only value, so last
    Bytes frame(body.size() + 2 * kPage);
    // Where the decoded data lands: the allocation of its size, freed and
    // made again at each decode.
    auto probe = ipc::wire::decodeValue(body, fds);
    const auto landing = reinterpret_cast<uintptr_t>(probe->get("data")->asData()->data());
    probe.reset();
    const auto base = reinterpret_cast<uintptr_t>(frame.data()) + dataAt;
    const size_t shift = (landing - 16 - base) % kPage;
    std::copy(body.begin(), body.end(), frame.begin() + static_cast<ptrdiff_t>(shift));
    std::span<const uint8_t> placed(frame.data() + shift, body.size());
    for (auto _ : state) {
        auto v = ipc::wire::decodeValue(placed, fds);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_WireDecodeLargeData);

double ioThreadWakeUps() { return threadSleeps("ipc-io"); }

struct Signal : ipc::detail::IoHandler {
    std::atomic<uint32_t> runs{0};
    void onIoEvents(uint32_t) override {
        runs.fetch_add(1);
        runs.notify_all();
    }
};

// Blocks an I/O thread, after asking for another to serve meanwhile, until
// released: how the pool grows to the threads it has when handlers block.
struct Blocker : ipc::detail::IoHandler {
    std::atomic<int> *blocked;
    std::atomic<bool> *release;
    Blocker(std::atomic<int> *b, std::atomic<bool> *r) : blocked(b), release(r) {}
    void onIoEvents(uint32_t) override {
        ipc::detail::IoLoop::shared().mayBlockHere();
        blocked->fetch_add(1);
        blocked->notify_all();
        while (!release->load()) std::this_thread::yield();
    }
};

// The I/O threads a busy process has, all waiting again.
void growIoPool(int threads) {
    std::atomic<int> blocked{0};
    std::atomic<bool> release{false};
    for (int i = 1; i < threads; ++i) {
        ipc::detail::IoLoop::shared().post(std::make_shared<Blocker>(&blocked, &release), 0);
        for (int b = blocked.load(); b < i; b = blocked.load()) blocked.wait(b);
    }
    release = true;
    std::this_thread::sleep_for(20ms);  // all back in their wait
}

// Work handed to the I/O threads (a reader resumed, a timer due) wakes one
// of them, not every one that waits.
void BM_IoLoopPost(benchmark::State &state) {
    growIoPool(3);
    auto signal = std::make_shared<Signal>();
    double before = ioThreadWakeUps();
    for (auto _ : state) {
        uint32_t seen = signal->runs.load();
        ipc::detail::IoLoop::shared().post(signal, 0);
        while (signal->runs.load() == seen) signal->runs.wait(seen);
    }
    state.counters["io_wakeups"] =
        benchmark::Counter(ioThreadWakeUps() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IoLoopPost)->UseRealTime();

void BM_IoLoopTimer(benchmark::State &state) {
    growIoPool(3);
    std::atomic<uint32_t> runs{0};
    double before = ioThreadWakeUps();
    for (auto _ : state) {
        uint32_t seen = runs.load();
        ipc::detail::IoLoop::shared().addTimer(std::chrono::steady_clock::now() + 50us, [&runs] {
            runs.fetch_add(1);
            runs.notify_all();
        });
        while (runs.load() == seen) runs.wait(seen);
    }
    state.counters["io_wakeups"] =
        benchmark::Counter(ioThreadWakeUps() - before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IoLoopTimer)->UseRealTime();

}  // namespace

constexpr double kGoalRatio = 1.2;

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;

    auto ratio = reporter.ratio("BM_IpcRoundTripSync", "BM_RawUnixSocketPingPong");
    if (ratio)
        std::printf("ipc round trip %.0f ns / raw socket %.0f ns: %.2f (goal at most %.1f)\n",
                    *reporter.time("BM_IpcRoundTripSync"), *reporter.time("BM_RawUnixSocketPingPong"), *ratio,
                    kGoalRatio);
    // How much of that is the blocking reads' early wake, which no wait
    // that hears only input gets.
    if (auto polled = reporter.ratio("BM_RawUnixSocketPollPingPong", "BM_RawUnixSocketPingPong"))
        std::printf("raw socket waiting in poll %.0f ns / raw socket: %.2f\n",
                    *reporter.time("BM_RawUnixSocketPollPingPong"), *polled);
    return 0;
}
