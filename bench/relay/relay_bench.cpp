// Small protocol-buffer requests wrist → phone → wrist through the real
// relay daemon and the simulated phone (which answers each at once), against
// a raw Unix-socket round trip of the same bytes in the same run. The relay
// case reports relay_over_raw, its time per round trip over the raw one's,
// and, for the three processes (client, relay, phone) together, cpu_us, the
// processor time one round trip costs, and switches, how often their threads
// went to sleep in one (the raw one's are 2): on a busy machine these move
// less than the time.
//
// The pipelined case sends 10,000 copies of one 64-byte payload from one
// client back to back, at most 256 waiting for their "accepted" at a time,
// against the same stream over a raw Unix socket to a peer that appends what
// it reads to a file, fsyncs it and acknowledges each batch it wrote
// (pipelined_over_raw).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fcntl.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/group.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/protobuf/message.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/rly_service.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;

namespace {

constexpr const char *kService = "com.ovrin.private.bench.relay";

class Ping : public protobuf::Message {
  public:
    uint32_t sequence = 0;
    std::string text;
    bool readFrom(protobuf::Reader &r) override {
        return protobuf::readFields(r, [&](uint32_t f, protobuf::WireType) {
            if (f == 1) return sequence = r.readUInt32(), true;
            if (f == 2) return text = r.readString(), true;
            return false;
        });
    }
    void writeTo(protobuf::Writer &w) const override {
        w.writeUInt32(1, sequence);
        w.writeString(2, text);
    }
};

Bytes payload() {
    Ping p;
    p.sequence = 12345;
    p.text = std::string(48, 'x');
    return p.data();
}

// One relay, one paired phone that echoes requests, one client.
struct Rig {
    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess relayd;
    std::unique_ptr<corvel::testing::PhoneSimulator> phone;
    std::shared_ptr<RLYService> service;
    dispatch::Semaphore answered{0};
    bool ready = false;

    Rig() {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[std::filesystem::canonical("/proc/self/exe").string()];
        self[kRLYClientEntitlement] = Value(true);
        self[kRLYServicesEntitlement] = Value(Value::Array{Value(kService)});
        if (!corvel::testing::writeEntitlementPolicy(root, policy)) return;
        relayd = corvel::testing::ChildProcess::start(RELAYD_PATH);
        if (!corvel::testing::waitUntil([] {
                return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-relayd.link"));
            }))
            return;
        corvel::testing::PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = corvel::testing::PhoneSimulator::start(root, options);
        if (!phone || !phone->pairByAdvertising() || !phone->autoReply(kService, 1, 2)) return;
        service = RLYService::createWithService(kService);
        if (!service) return;
        service->setProtobufActionForIncomingResponsesOfType([this](const std::shared_ptr<RLYProtobuf> &) { answered.signal(); },
                                                             2);
        // An action runs on the first delegate's queue.
        struct Quiet : RLYServiceDelegate {};
        static auto quiet = std::make_shared<Quiet>();
        service->addDelegateQueue(quiet, dispatch::Queue::createSerial("bench.relay"));
        ready = roundTrip(payload()) && roundTrip(payload());
    }

    ~Rig() {
        service.reset();
        phone.reset();
        relayd.signal(SIGTERM);
        relayd.wait(10s);
    }

    double acceptSeconds = 0;
    bool roundTrip(const Bytes &body) {
        std::string id;
        Error error;
        auto t0 = std::chrono::steady_clock::now();
        if (!service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                RLYProtobuf(body, 1, false), {RLYDefaultPairedDevice}, RLYMessagePriorityHigh,
                {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}}, &id, &error))
            return false;
        acceptSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return answered.wait(10s);
    }
};

// Seconds of processor time the processes have used so far.
double cpuSeconds(const std::vector<pid_t> &pids) {
    double total = 0;
    for (pid_t pid : pids) {
        clockid_t clock;
        timespec ts{};
        if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

// Times the threads of the processes have gone to sleep so far.
double voluntarySwitches(const std::vector<pid_t> &pids) {
    double total = 0;
    for (pid_t pid : pids) {
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stod(line.substr(24));
        }
    }
    return total;
}

// The same bytes to an echoing peer over a socket pair, n times; seconds per round trip.
double rawRoundTrip(const Bytes &body, int n) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([fd = fds[1], size = body.size()] {
        std::vector<uint8_t> buf(size);
        for (;;) {
            size_t got = 0;
            while (got < size) {
                ssize_t r = ::read(fd, buf.data() + got, size - got);
                if (r <= 0) return;
                got += static_cast<size_t>(r);
            }
            if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size)) return;
        }
    });
    std::vector<uint8_t> back(body.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(fds[0], body.data(), body.size()) != static_cast<ssize_t>(body.size())) break;
        size_t got = 0;
        while (got < back.size()) {
            ssize_t r = ::read(fds[0], back.data() + got, back.size() - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fds[0]);
    echo.join();
    ::close(fds[1]);
    return seconds / n;
}

// One relay per process, shared by the cases.
Rig &sharedRig() {
    static Rig rig;
    return rig;
}

void BM_RelayRoundTrip(benchmark::State &state) {
    Rig &rig = sharedRig();
    if (!rig.ready) {
        state.SkipWithError("the relay or the phone did not come up");
        return;
    }
    const Bytes body = payload();
    int64_t n = 0;
    const std::vector<pid_t> processes{::getpid(), rig.relayd.pid(), rig.phone->pid()};
    const double cpuBefore = cpuSeconds(processes);
    const double switchesBefore = voluntarySwitches(processes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rig.roundTrip(body)) {
            state.SkipWithError("a round trip failed");
            return;
        }
        ++n;
    }
    const double relay = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
    const double cpu = (cpuSeconds(processes) - cpuBefore) / n;
    const double switches = (voluntarySwitches(processes) - switchesBefore) / n;
    const double raw = rawRoundTrip(body, 20000);
    state.counters["payload_bytes"] = static_cast<double>(body.size());
    state.counters["relay_us"] = relay * 1e6;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["relay_over_raw"] = relay / raw;
    state.counters["accept_us"] = rig.acceptSeconds / n * 1e6;
    state.counters["cpu_us"] = cpu * 1e6;
    state.counters["switches"] = switches;
    rig.acceptSeconds = 0;
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_RawUnixSocketRoundTrip(benchmark::State &state) {
    const Bytes body = payload();
    for (auto _ : state) benchmark::DoNotOptimize(rawRoundTrip(body, 1000));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseRealTime();

constexpr int kPipelined = 10000;
constexpr int kInFlight = 256;
constexpr size_t kRecord = 64;

// The raw stream: records written back to back, at most kInFlight
// unacknowledged; the peer appends what it has read to a file, fsyncs it,
// and acknowledges those records with one byte each. Seconds for all.
double rawPipelined(const std::string &file) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    std::thread peer([fd = fds[1], out] {
        std::vector<uint8_t> buf(kRecord * kInFlight);
        std::vector<uint8_t> acks(kInFlight, 1);
        size_t carry = 0;
        for (;;) {
            ssize_t r = ::read(fd, buf.data() + carry, buf.size() - carry);
            if (r <= 0) return;
            const size_t have = carry + static_cast<size_t>(r);
            const size_t whole = have / kRecord;
            if (whole) {
                if (::write(out, buf.data(), whole * kRecord) < 0 || ::fsync(out) != 0) return;
                if (::write(fd, acks.data(), whole) != static_cast<ssize_t>(whole)) return;
            }
            carry = have - whole * kRecord;
            std::memmove(buf.data(), buf.data() + whole * kRecord, carry);
        }
    });
    const std::vector<uint8_t> record(kRecord, 'x');
    std::vector<uint8_t> acks(kInFlight);
    int sent = 0, acked = 0;
    const auto start = std::chrono::steady_clock::now();
    while (acked < kPipelined) {
        while (sent < kPipelined && sent - acked < kInFlight) {
            if (::write(fds[0], record.data(), kRecord) != static_cast<ssize_t>(kRecord)) break;
            ++sent;
        }
        ssize_t r = ::read(fds[0], acks.data(), acks.size());
        if (r <= 0) break;
        acked += static_cast<int>(r);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(out);
    return seconds;
}

// The relay stream, spoken as the client library speaks it (open, then
// sends whose replies are "accepted"; the acknowledgements of the outcomes
// heard meanwhile carried by the next send). Seconds for all, or a negative
// number when something failed.
double relayPipelined() {
    namespace p = protocol;
    auto queue = dispatch::Queue::createSerial("bench.relay.pipelined");
    auto connection = ipc::Connection::createForService(kRelayServiceName, queue);
    if (!connection) return -1;
    std::mutex acksMutex;
    Value heldAcks = Value::array();
    connection->setEventHandler([&](const Value &event) {
        const Value *kind = event.get(p::kEvent);
        const Value *seq = event.get(p::kSeq);
        if (!kind || !kind->asString() || *kind->asString() != p::kEventOutcome || !seq) return;
        Value ack = Value::dictionary();
        ack.set(p::kOp, p::kOpOutcomeAck);
        ack.set(p::kSeq, *seq);
        std::lock_guard lock(acksMutex);
        heldAcks.push(std::move(ack));
    });
    auto takeAcks = [&] {
        std::lock_guard lock(acksMutex);
        return std::exchange(heldAcks, Value::array());
    };
    connection->activate();
    Value open = Value::dictionary();
    open.set(p::kOp, p::kOpOpen);
    open.set(p::kService, kService);
    Value opened = connection->sendWithReplySync(open, 10s);
    if (ipc::isErrorEvent(opened) || !opened.get(p::kOk) || !opened.get(p::kOk)->boolValue()) return -1;

    const Bytes body(kRecord, 'x');
    dispatch::Semaphore window(kInFlight);
    dispatch::Semaphore finished(0);
    std::atomic<int> accepted{0}, refused{0};
    const std::string prefix = Value::Uuid::random().string().substr(0, 24);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPipelined; ++i) {
        if (!window.wait(30s)) return -1;
        Value send = Value::dictionary();
        send.set(p::kOp, p::kOpSend);
        send.set(p::kId, prefix + std::to_string(i));
        send.set(p::kDestination, RLYDefaultPairedDevice);
        send.set(p::kKind, static_cast<int64_t>(2));  // data
        send.set(p::kBody, body);
        send.set(p::kPriority, static_cast<int64_t>(RLYMessagePriorityDefault));
        if (Value acks = takeAcks(); !acks.asArray()->empty()) send.set(p::kAcks, std::move(acks));
        connection->sendWithReply(send, nullptr, [&](const Value &reply) {
            const Value *ok = reply.get(p::kOk);
            (ok && ok->boolValue() ? accepted : refused).fetch_add(1);
            window.signal();
            if (accepted.load() + refused.load() == kPipelined) finished.signal();
        });
    }
    const bool done = finished.wait(60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What no send carried goes on its own, as the library's would.
    const Value rest = takeAcks();
    for (const auto &ack : *rest.asArray()) connection->send(ack);
    connection->cancel();
    // The event handler holds this frame's locals: none of it runs past here.
    queue->sync([] {});
    return done && refused.load() == 0 ? seconds : -1;
}

void BM_RelayPipelinedSends(benchmark::State &state) {
    Rig &rig = sharedRig();
    if (!rig.ready) {
        state.SkipWithError("the relay or the phone did not come up");
        return;
    }
    const std::vector<pid_t> processes{::getpid(), rig.relayd.pid(), rig.phone->pid()};
    double relay = 0, raw = 0, switches = 0, cpu = 0;
    int runs = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds(processes);
        const double switchesBefore = voluntarySwitches(processes);
        const double r = relayPipelined();
        if (r < 0) {
            state.SkipWithError("a pipelined send failed");
            return;
        }
        cpu += cpuSeconds(processes) - cpuBefore;
        switches += voluntarySwitches(processes) - switchesBefore;
        relay += r;
        raw += rawPipelined(rig.root.path() + "/raw-pipelined.log");
        ++runs;
    }
    state.counters["relay_us_per_send"] = relay / runs / kPipelined * 1e6;
    state.counters["raw_us_per_send"] = raw / runs / kPipelined * 1e6;
    state.counters["pipelined_over_raw"] = relay / raw;
    state.counters["cpu_us_per_send"] = cpu / runs / kPipelined * 1e6;
    state.counters["switches_per_send"] = switches / runs / kPipelined;
}
BENCHMARK(BM_RelayPipelinedSends)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
