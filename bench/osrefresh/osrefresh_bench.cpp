// A "CheckPreparationSize" round trip through osrefreshd's service in
// process (dispatch, entitlement check, free space, marshalled results)
// against a raw IPC echo of the same request, in the same run:
// command_over_echo.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "bench/support/timed_loop.h"
#include "platform/freespace/free_space.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/size_estimation.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
constexpr const char *kEchoService = "com.ovrin.bench.osrefresh-echo";

// Holds both services and a client connection to each, all in this process, so the two benchmarks
// send the one request through the same setup. root is declared first, so it is constructed before
// the service starts and destroyed after the connections and services are released.
struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<OsRefreshService> service;
    std::shared_ptr<platform::ipc::Listener> echo;
    std::shared_ptr<Connection> toService, toEcho;
    Value request;
    Rig() {
        std::filesystem::create_directories(root.resolve(kDataVolumePath));
        // The policy is keyed by this executable's own path because client and service share the
        // process. It is written before the service starts.
        corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::read_symlink("/proc/self/exe").string(), {{kOsRefreshEntitlement, Value(true)}}}});
        platform::freespace::setTestCap(uint64_t(1) << 30);
        Error error;
        service = OsRefreshService::start(&error, [] {});
        echo = platform::ipc::Listener::create(kEchoService, nullptr);
        // The handler holds its peer weakly. A shared pointer captured in a handler that the peer
        // itself stores would keep the connection alive forever.
        echo->setEventHandler([](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            std::weak_ptr<Connection> weak = event.peer;
            event.peer->setEventHandler([weak](const Value &message) {
                auto peer = weak.lock();
                if (!peer || !message.isDictionary()) return;
                Value reply = platform::ipc::createReply(message);
                // Every key except the reply context is copied back. createReply has the reply's
                // own context to carry, and copying the request's over it could break the match
                // with the waiting sender.
                if (auto *d = message.asDictionary())
                    for (const auto &[key, value] : *d)
                        if (key != platform::ipc::kReplyContextKey) reply.set(key, value);
                peer->send(reply);
            });
            // Activation comes after the handler is set, so that no message arrives without one.
            event.peer->activate();
        });
        echo->activate();
        // One loop sets up both clients, choosing the service name by the address of the pointer
        // being filled. The event handlers do nothing, since the benchmarks take their answers
        // from sendWithReplySync.
        for (auto *c : {&toService, &toEcho}) {
            *c = Connection::createForService(c == &toService ? kOsRefreshServiceName : kEchoService, nullptr);
            (*c)->setEventHandler([](const Value &) {});
            (*c)->activate();
        }
        request = Value(Value::Dictionary{
            {"Command", Value("CheckPreparationSize")},
            {"CommandParameters", Value(Value::Dictionary{{"ClientOptions", Value(int64_t(1) << 20)}})}});
    }
    // Clients are cancelled before the services they talk to. service is checked because it can be
    // null when start fails.
    ~Rig() {
        toService->cancel();
        toEcho->cancel();
        echo->cancel();
        if (service) service->cancel();
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_RawEcho(benchmark::State &state) {
    Rig &r = Run::rig();
    // The echo counts as answered when Command comes back, which shows that the request's contents
    // made the round trip.
    auto once = [&] {
        const Value reply = r.toEcho->sendWithReplySync(r.request, 10s);
        return reply.get("Command") != nullptr;
    };
    Run::baseline(state, once, "the echo did not answer");
}

void BM_CheckPreparationSize(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        const Value reply = r.toService->sendWithReplySync(r.request, 10s);
        // results points into reply, so it is used only while reply is alive in this lambda. A
        // reply without Results or RequiredSize counts as a failure, as does any size other than
        // 0.
        const Value *results = reply.get("Results");
        return results && results->get("RequiredSize") && results->get("RequiredSize")->intValue(-1) == 0;
    };
    Run::againstBaseline(state, once, "the command did not succeed", "command_over_echo");
}

// Benchmarks run in registration order, so the echo is measured before the command that is
// compared with it.
BENCHMARK(BM_RawEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckPreparationSize)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return Run::main(argc, argv); }
