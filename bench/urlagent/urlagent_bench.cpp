// A chatfetchagent request for a 64 KiB body from the loopback HTTP server,
// through the running agent, against the platform's URL loading fetching
// the same body in process, in the same run. Goal: agent_over_urlload at
// most 3.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "bench/support/best_times.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/service_address.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/urlload/session.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

// Used only in the printed line; the exit code does not depend on it.
constexpr double kGoalRatio = 3.0;
using platform::Value;

// What both benchmarks share: the loopback server with the body and the running agent. The members
// are built before the constructor's body runs, but the agent process is started only in that
// body, once the files it needs are in place.
struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    corvel::testing::HttpTestServer server;
    corvel::testing::ChildProcess agent;
    std::string url;

    Rig() {
        corvel::testing::HttpAnswer body;
        // 65536 bytes, the size that both benchmarks check for after each request.
        body.body.assign(64 * 1024, 'b');
        server.route("/body", body);
        url = server.url("/body");
        // Grants the entitlement to this very program, since it is the one that talks to the
        // agent. The link /proc/self/exe is resolved to the real path of the executable. The
        // policy is written before the agent starts, so it is there from the agent's first moment.
        corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{platform::remoteurl::kIMRemoteURLConnectionEntitlement, Value(true)}}}});
        agent = corvel::testing::ChildProcess::start(CHATFETCHAGENT_PATH);
        // A started process does not yet listen. Waiting for its socket keeps the start-up out of
        // the first measured request.
        corvel::testing::waitUntil([] {
            return corvel::testing::socketAccepting(
                platform::ipc::serviceSocketPath(platform::remoteurl::kIMRemoteURLAgentServiceName));
        });
    }
};

Rig &rig() {
    // The agent lives until the program ends; it is stopped before the
    // root goes, since it still writes there on its way out.
    static Rig *r = [] {
        // Never deleted, so the pointer is still good when the exit handler below calls rig()
        // again.
        auto *made = new Rig;
        // Exit handlers run in the reverse order of their registration. This one is registered
        // after the Rig is complete, so it runs before any clean-up that was registered while the
        // Rig was being built.
        std::atexit([] {
            rig().agent.signal(SIGTERM);
            rig().agent.wait(std::chrono::seconds(10));
        });
        return made;
    }();
    return *r;
}

// Waits for one completion.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Notifies while still holding the mutex. The latch is a local of one iteration, and the
    // waiter cannot return and destroy it until the lock is released.
    void open() {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
    // The predicate covers a completion that comes before the wait begins, as well as spurious
    // wake-ups.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
};

void BM_AgentRequest64KiB(benchmark::State &state) {
    auto &r = rig();
    // The completion is given a queue of its own, because this thread blocks on the latch until
    // the completion has run.
    auto queue = platform::dispatch::Queue::createSerial("bench.agent");
    const auto request = platform::urlload::URLRequest(*platform::urlload::URL::fromString(r.url));
    for (auto _ : state) {
        Latch latch;
        size_t size = 0;
        auto connection = platform::remoteurl::IMRemoteURLConnection::create(
            request,
            [&](const platform::remoteurl::IMRemoteURLResult &result) {
                // A result without data counts as 0 bytes and fails the check below. The size is
                // written before the latch opens and read after the wait, so the latch's mutex
                // orders the two.
                size = result.data ? result.data->size() : 0;
                latch.open();
            },
            queue);
        connection->load();
        latch.wait();
        if (size != 64 * 1024) state.SkipWithError("short body");
    }
}
// Wall time, because most of the work happens in other threads and in the agent's process, which
// this thread's CPU time would leave out.
BENCHMARK(BM_AgentRequest64KiB)->UseRealTime();

void BM_RawURLLoadInProcess64KiB(benchmark::State &state) {
    auto &r = rig();
    // One session serves all iterations and is made before the timing starts, whereas the agent's
    // side makes a new connection object for each request.
    auto session = platform::urlload::URLSession::sessionWithConfiguration(
        platform::urlload::URLSessionConfiguration::ephemeralSessionConfiguration());
    const auto request = platform::urlload::URLRequest(*platform::urlload::URL::fromString(r.url));
    for (auto _ : state) {
        Latch latch;
        size_t size = 0;
        auto task = session->dataTaskWithRequestCompletionHandler(
            request, [&](std::optional<platform::Bytes> data, std::optional<platform::urlload::URLResponse>,
                         std::optional<platform::Error>) {
                size = data ? data->size() : 0;
                latch.open();
            });
        // A task starts suspended; without this call the latch would never open.
        task->resume();
        latch.wait();
        if (size != 64 * 1024) state.SkipWithError("short body");
    }
    session->finishTasksAndInvalidate();
}
BENCHMARK(BM_RawURLLoadInProcess64KiB)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    // The ratio may be absent, for instance when a filter left out one of the two benchmarks, and
    // then nothing is printed.
    auto ratio = reporter.ratio("BM_AgentRequest64KiB", "BM_RawURLLoadInProcess64KiB");
    if (ratio) std::printf("agent_over_urlload %.2f (goal at most %.1f)\n", *ratio, kGoalRatio);
    return 0;
}
