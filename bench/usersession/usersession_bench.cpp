// A "uid" query to the user and group query service, against an IPC echo
// service answering a reply of the same size, in turn in the same run.
// libinfo_over_echo is the query's round trip over the echo's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kEchoService = "com.example.usersession-bench.echo";

// Both services and both clients live in this one process, so each timed round trip is an IPC
// exchange with a peer in the same process.
struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::shared_ptr<ipc::Listener> echo;
    std::shared_ptr<ipc::Connection> libinfo, echoClient;
    Value query, echoMessage;

    // The order matters: the service has to run before the user is added, and the user has to be
    // there before the query is tried. A failed step aborts, since a rig without a working service
    // or echo could only give meaningless times.
    Rig() {
        platform::log::setStderrEnabled(false);
        sys::KBSetLogRoutine([](const char *, const std::string &) {});
        if (!sys::startLibinfoUserService()) std::abort();
        // User 503 is the one the query below asks for.
        Value user(Value::Dictionary{{sys::kMKBUserSessionIDKey, Value(int64_t{503})},
                                     {sys::kMKBUserSessionGroupIDKey, Value(int64_t{503})},
                                     {sys::kMKBUserSessionShortNameKey, Value("euser2")},
                                     {sys::kMKBUserSessionLibinfoHomeDirKey, Value("/var/Users/0E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E11")}});
        sys::addpasswd_entry(user);  // enters the service's queue itself
        query = Value(Value::Dictionary{{"reqtype", Value("uid")}, {"query", Value(int64_t{503})}});
        // This asks the handler directly, without IPC. It proves that the user can be found, and
        // the answer becomes the body of the echo's replies.
        const Value answer = sys::handleLibinfoQuery(query);
        if (!answer.get("pw_uid")) std::abort();

        // The echo answers what the query service answers, from memory.
        platform::Error error;
        echo = ipc::Listener::create(kEchoService, nullptr, &error);
        if (!echo) std::abort();
        // The answer is captured by value because the constructor's local is gone by the time
        // requests arrive.
        echo->setEventHandler([answer](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            // The peer holds its own handler, so capturing the peer strongly would make a cycle
            // that keeps the connection alive.
            std::weak_ptr<ipc::Connection> weak = peer;
            peer->setEventHandler([weak, answer](const Value &message) {
                auto p = weak.lock();
                if (!p || ipc::isErrorEvent(message)) return;
                Value reply = ipc::createReply(message);
                if (reply.isNull()) return;
                // The reply has to be the one created from the request, so the answer's fields are
                // copied into it.
                for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
                p->send(reply);
            });
            peer->activate();
        });
        echo->activate();
        echoMessage = query;
        libinfo = connect(sys::kLibinfoServiceName);
        echoClient = connect(kEchoService);
    }
    static std::shared_ptr<ipc::Connection> connect(const char *name) {
        auto c = ipc::Connection::createForService(name, nullptr);
        // Replies come back from sendWithReplySync, so this handler has nothing to do.
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }
    // Gives seconds. An error, a timeout or an answer without pw_uid aborts, so a failed call
    // never counts as a fast one. The check lies inside the timed span for both services alike.
    static double roundTrip(ipc::Connection &c, const Value &message) {
        const auto start = Clock::now();
        Value reply = c.sendWithReplySync(message, 10s);
        if (ipc::isErrorEvent(reply) || !reply.get("pw_uid")) std::abort();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

Rig &rig() {
    // Built on the first call and never deleted, so the connections and the listener are not torn
    // down during static destruction.
    static Rig *r = new Rig;
    return *r;
}

void BM_LibinfoUidQuery(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(Rig::roundTrip(*rig().libinfo, rig().query));
}

void BM_raw_EchoRoundTrip(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(Rig::roundTrip(*rig().echoClient, rig().echoMessage));
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_LibinfoOverEcho(benchmark::State &state) {
    double libinfo = 0, echo = 0;
    for (auto _ : state) {
        echo += Rig::roundTrip(*rig().echoClient, rig().echoMessage);
        libinfo += Rig::roundTrip(*rig().libinfo, rig().query);
    }
    // Both sums cover the same number of round trips, so their quotient is also the ratio of the
    // means.
    state.counters["libinfo_over_echo"] = echo > 0 ? libinfo / echo : 0;
}

BENCHMARK(BM_LibinfoUidQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_EchoRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibinfoOverEcho)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
