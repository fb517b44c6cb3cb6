// Command 0 for a container that exists, through the real daemon, against
// an IPC echo of a message of the same size in the same run.
// lookup_over_ipc: the lookup's time over the echo's (goal: at most 3).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>

#include "platform/containers/containers.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "tests/support/test_support.h"

namespace {

namespace containers = platform::containers;
namespace ipc = platform::ipc;
using platform::Value;
using namespace std::chrono_literals;

// Setup shared by the three benchmarks: one echo process, one daemon, a connection to each, and
// the single message that both receive. Root is declared first, so it exists before the
// constructor body forks or starts anything, and it is destroyed last.
struct Rig {
    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess daemon;
    std::shared_ptr<ipc::Connection> manager;
    pid_t echoPid = -1;
    std::shared_ptr<ipc::Connection> echoClient;
    Value lookup;

    Rig() {
        // The echo runs in a process of its own, as the daemon does.
        echoPid = ::fork();
        // The child stays inside this block: it serves echoes from its handlers while its main
        // thread pauses in an endless loop, until the destructor kills it. It must not fall
        // through, or it would start a daemon of its own.
        if (echoPid == 0) {
            auto echo = ipc::Listener::create("com.ovrin.bench.containers-echo", nullptr);
            echo->setEventHandler([](const ipc::ListenerEvent &event) {
                if (!event.peer) return;
                // The handler is stored in the connection itself, so capturing a shared pointer
                // would make a cycle that keeps the peer alive. The weak one is locked for each
                // message instead.
                std::weak_ptr<ipc::Connection> weak = event.peer;
                event.peer->setEventHandler([weak](const Value &m) {
                    auto p = weak.lock();
                    if (!p || ipc::isErrorEvent(m)) return;
                    // The request's entries are copied back except the one under the reply context
                    // key, so whatever createReply put there is not overwritten.
                    Value reply = ipc::createReply(m);
                    if (const auto *d = m.asDictionary())
                        for (const auto &[k, v] : *d)
                            if (k != ipc::kReplyContextKey) reply.set(k, v);
                    // As big as the manager's answer.
                    reply.set("ReplyPath", Value(std::string(160, 'p')));
                    reply.set("ReplyUUID", Value(Value::Uuid::random()));
                    p->send(reply);
                });
                event.peer->activate();
            });
            echo->activate();
            for (;;) ::pause();
        }
        // fork returns before the child is listening, so the parent polls the socket for up to 30
        // seconds before going on.
        corvel::testing::waitUntil(
            [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.bench.containers-echo")); },
            30s);
        // The policy names the calling program by path, so the link is resolved to the real path
        // of this executable.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        corvel::testing::writeEntitlementPolicy(
            root, {{self, Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}}}});
        daemon = corvel::testing::ChildProcess::start(HOMESILOD_PATH);
        corvel::testing::waitUntil(
            [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(containers::kServiceName)); }, 30s);
        // CreateIfNecessary stays true in the timed calls too; the untimed first send below makes
        // the container, so the later ones measure finding it.
        lookup = Value(Value::Dictionary{{"Command", Value(uint64_t{0})},
                                         {"ContainerClass", Value(uint64_t{2})},
                                         {"UserID", Value(uint64_t{1})},
                                         {"Identifier", Value("com.ex.bench")},
                                         {"CreateIfNecessary", Value(true)}});
        manager = ipc::Connection::createForService(containers::kServiceName, nullptr);
        manager->setEventHandler([](const Value &) {});
        manager->activate();
        manager->sendWithReplySync(lookup, 30s);  // made once; found from now on
        echoClient = ipc::Connection::createForService("com.ovrin.bench.containers-echo", nullptr);
        echoClient->setEventHandler([](const Value &) {});
        echoClient->activate();
    }
    // Both connections are cancelled before their servers go. The echo is killed and reaped so
    // that no zombie stays, while the daemon gets SIGTERM and up to 10 seconds to finish.
    ~Rig() {
        manager->cancel();
        echoClient->cancel();
        if (echoPid > 0) {
            ::kill(echoPid, SIGKILL);
            ::waitpid(echoPid, nullptr, 0);
        }
        daemon.signal(SIGTERM);
        daemon.wait(10s);
    }
    static Rig &shared() {
        // Destroyed at exit, which ends the daemon.
        static Rig rig;
        return rig;
    }
};

// Mean seconds per call over n blocking round trips, sent one after the other.
double timeOf(const std::shared_ptr<ipc::Connection> &c, const Value &m, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(c->sendWithReplySync(m, 30s));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_LookupExisting(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(rig.manager->sendWithReplySync(rig.lookup, 30s));
}

void BM_raw_IpcEcho(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(rig.echoClient->sendWithReplySync(rig.lookup, 30s));
}

// Each iteration overwrites both means, so the counter comes from the last one. With 90
// microseconds for the lookup and 45 for the echo it reads 2.
void BM_LookupOverIpc(benchmark::State &state) {
    auto &rig = Rig::shared();
    double lookup = 0, echo = 0;
    for (auto _ : state) {
        lookup = timeOf(rig.manager, rig.lookup, 200);
        echo = timeOf(rig.echoClient, rig.lookup, 200);
    }
    state.counters["lookup_over_ipc"] = echo > 0 ? lookup / echo : 0;
}

BENCHMARK(BM_LookupExisting)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_IpcEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupOverIpc)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
