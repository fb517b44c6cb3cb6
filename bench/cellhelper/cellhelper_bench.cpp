// A session routine round trip through platform/mig (cellprivtool's no-op
// +6 with its one integer, served on a run loop as the helper serves it),
// against a plain platform/ipc dictionary round trip carrying the same 36
// bytes, in the same run: routine_over_ipc, the ratio of the two, should be
// at most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/mig/port.h"
#include "telephony/cellhelpers/root_helper_routines.h"
#include "tests/support/test_support.h"

namespace {

namespace mig = platform::mig;
using platform::Value;
using namespace std::chrono_literals;

void BM_RoutineOverIPC(benchmark::State &state) {
    corvel::testing::TempRoot root;
    // The helper's side: a session port on a run loop of its own.
    auto port = mig::ReceiveRight::allocate();
    std::promise<platform::dispatch::RunLoop *> started;
    std::unique_ptr<mig::MigSource> source;
    std::thread loopThread([&] {
        auto &loop = platform::dispatch::RunLoop::current();
        source = port->createSource(loop, telephony::RootHelperSessionTable());
        started.set_value(&loop);
        loop.run();
    });
    platform::dispatch::RunLoop *loop = started.get_future().get();
    if (!source) return state.SkipWithError("no session source");

    // The plain IPC service answering the same bytes.
    auto listener = platform::ipc::Listener::create("com.ovrin.cellhelper-bench.plain", nullptr);
    if (!listener) return state.SkipWithError("no listener");
    listener->setEventHandler([](const platform::ipc::ListenerEvent &e) {
        if (!e.peer) return;
        auto peer = e.peer;
        peer->setEventHandler([weak = std::weak_ptr<platform::ipc::Connection>(peer)](const Value &m) {
            auto p = weak.lock();
            Value reply = platform::ipc::createReply(m);
            if (!p || reply.isNull()) return;
            reply.set("data", Value(platform::Bytes(36, 0)));
            p->send(reply);
        });
        peer->activate();
    });
    listener->activate();
    auto client = platform::ipc::Connection::createForService("com.ovrin.cellhelper-bench.plain", nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();

    auto session = port->sendRight();
    mig::Message request = mig::makeRequest(telephony::kRootHelperFirstRoutine + 6, 36);
    request.setU32(32, 7);
    const Value plain(Value::Dictionary{{"data", Value(platform::Bytes(36, 0))}});
    if (!session->call(request, 5s) || platform::ipc::isErrorEvent(client->sendWithReplySync(plain, 5s)))
        return state.SkipWithError("no answer");

    using Clock = std::chrono::steady_clock;
    double routineSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto reply = session->call(request, 5s);
        auto b = Clock::now();
        Value answer = client->sendWithReplySync(plain, 5s);
        auto c = Clock::now();
        benchmark::DoNotOptimize(reply);
        benchmark::DoNotOptimize(answer);
        routineSeconds += std::chrono::duration<double>(b - a).count();
        plainSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (plainSeconds > 0) state.counters["routine_over_ipc"] = routineSeconds / plainSeconds;
    client->cancel();
    listener->cancel();
    loop->perform([&] { source->invalidate(); });
    loop->stop();
    loopThread.join();
}

}  // namespace

BENCHMARK(BM_RoutineOverIPC)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
