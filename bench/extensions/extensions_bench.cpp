// "match" of 300 plug-ins through extensionindexd's server (its listener,
// the registry database over the app registry's service, the forms with
// their annotations and tokens) against an IPC echo service that answers
// the same request with the same reply, in the same run: match_over_raw,
// its time per request over the echo's. And the same match through
// EXDaemonClient (send, errorInReply, convertFromNBX) against the request
// on a bare connection that leaves the reply as it came: client_over_raw.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <string>

#include "bench/support/timed_loop.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_daemon_client.h"
#include "software/extensions/exd_server.h"
#include "tests/support/test_support.h"

namespace {

namespace reg = platform::appregistry;
using platform::Value;
using namespace std::chrono_literals;
// Both the number of plug-ins registered and the size every check below compares against: the
// constructor, whole() and the client benchmark. Changing it here changes all of them together.
constexpr int kPlugIns = 300;
constexpr const char *kService = "com.ovrin.bench.extensionindexd";
constexpr const char *kEcho = "com.ovrin.bench.echo";

// Builds the request anew for each call, so the server, the echo and the bare connection are timed
// with the same building cost on the caller's side. The echo looks at none of these keys.
Value matchRequest() {
    return Value(Value::Dictionary{{"request", Value("match")}, {"version", Value(3)}, {"flags", Value(0)}});
}

// Holds both services and their callers in one process. Each early return in the constructor
// leaves ready false and the later pointers null, so a half-built rig can still be destroyed.
struct Rig {
    // Declared first and therefore destroyed last: the services and connections below are released
    // while the temporary root still exists.
    corvel::testing::TempRoot root;
    std::shared_ptr<reg::AppRegistryServer> registry;
    std::shared_ptr<software::EXDServer> server;
    std::shared_ptr<platform::ipc::Listener> echo;
    std::shared_ptr<platform::ipc::Connection> toServer, toEcho;
    std::unique_ptr<software::EXDaemonClient> client;
    Value reply;
    bool ready = false;

    Rig() {
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        // The policy is keyed by this program's own canonical path, because the
        // registerPlugInAtPath calls below come from this process. It is written before the
        // registry service starts.
        if (!corvel::testing::writeEntitlementPolicy(root, {{self, {{reg::kInstallEntitlement, Value(true)}}}})) return;
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("bench.registry"));
        registry = listener ? reg::AppRegistryServer::createWithListener(listener) : nullptr;
        if (!registry) return;
        // Data plug-ins in /System: they need no data container.
        for (int i = 0; i < kPlugIns; ++i) {
            // The index keeps the plug-ins apart. For i = 7 the folder is
            // /System/Library/PlugIns/P7.appex, the identifier com.example.p7 and the extension
            // version 1.7; the protocol and the extension point are the same for all 300.
            const std::string n = std::to_string(i);
            const std::string folder = "/System/Library/PlugIns/P" + n + ".appex";
            Value::Dictionary extension{
                {"QFExtensionProtocol", Value("#Data")},
                {"QFExtensionPointIdentifier", Value("com.ovrin.bench")},
                {"QFExtensionAttributes", Value(Value::Dictionary{{"QFExtensionVersion", Value("1." + n)},
                                                                  {"Kind", Value("bench")}})}};
            Value::Dictionary info{{"CFBundleIdentifier", Value("com.example.p" + n)},
                                   {"CFBundleVersion", Value("1")},
                                   {"CFBundleName", Value("P" + n)},
                                   {"QFExtension", Value(extension)}};
            // The files are written under the resolved path, while registerPlugInAtPath below is
            // given the unresolved folder. Info.plist has to be on disk before that call.
            const std::string path = platform::paths::resolve(folder);
            std::filesystem::create_directories(path);
            if (!platform::plist::writeFileAtomically(path + "/Info.plist", Value(info), platform::plist::Format::Binary))
                return;
            if (!reg::registerPlugInAtPath(folder)) return;
        }
        auto service = platform::ipc::Listener::create(kService, platform::dispatch::Queue::createSerial("nbx"));
        server = software::EXDServer::createForServiceDatabase(service, std::nullopt);
        if (!server) return;
        server->run();
        toServer = connect(kService);
        if (!toServer) return;
        // Asked once outside the timed loops, after all plug-ins are registered. The answer
        // becomes the echo's payload, so the baseline carries a real reply of the same contents.
        reply = toServer->sendWithReplySync(matchRequest(), 30s);
        const Value *matches = reply.get("matches");
        // The tests run in this order because each needs the one before: the key is present, it
        // holds an array, the array has 300 entries. A shorter reply would make the echo's work
        // smaller than the server's.
        if (!matches || !matches->asArray() || matches->asArray()->size() != kPlugIns) return;
        // The echo answers with the same reply.
        echo = platform::ipc::Listener::create(kEcho, platform::dispatch::Queue::createSerial("echo"));
        if (!echo) return;
        // A copy of its own for the handlers to capture, so that they do not reach into the rig
        // from the echo's queue.
        const Value answer = reply;
        echo->setEventHandler([answer](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            // The handler is stored in the very connection it answers on. Capturing a shared
            // pointer there would form a cycle that keeps the connection alive, so it holds a weak
            // one and locks it for each message.
            std::weak_ptr<platform::ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([weak, answer](const Value &message) {
                auto peer = weak.lock();
                if (!peer || !message.isDictionary()) return;
                Value out = platform::ipc::createReply(message);
                if (out.isNull()) return;
                // The reply object comes from the message, which ties it to the waiting request;
                // the kept entries are then set on it one by one. This copying is part of the
                // echo's measured time.
                for (const auto &[key, value] : *answer.asDictionary()) out.set(key, value);
                peer->send(out);
            });
            // Activated after its handler is set, so no message can arrive on the peer before
            // there is something to answer it. The listener and connect() keep the same order.
            event.peer->activate();
        });
        echo->activate();
        toEcho = connect(kEcho);
        client = std::make_unique<software::EXDaemonClient>(std::string(kService));
        // Everything before the echo's connection has already returned on failure, so this last
        // pointer is the one still to be tested.
        ready = toEcho != nullptr;
    }
    // Returns an activated connection, or null when none could be created. The event handler is
    // empty because the benchmarks take their answers from sendWithReplySync and not from events.
    static std::shared_ptr<platform::ipc::Connection> connect(const char *name) {
        auto c = platform::ipc::Connection::createForService(name, nullptr);
        if (!c) return nullptr;
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }
    // Callers go before the services they talk to: the client and both connections, then the echo
    // and the server, and the registry last because the server works over it. The null tests cover
    // a constructor that returned early.
    ~Rig() {
        client.reset();
        if (toServer) toServer->cancel();
        if (toEcho) toEcho->cancel();
        if (echo) echo->cancel();
        if (server) server->stop();
        if (registry) registry->cancel();
    }
};

using Run = corvel::bench::RigRun<Rig>;

// Applied to the echo's and the server's replies alike, so the check adds the same cost to both
// sides of match_over_raw. A reply with 299 matches counts as a failure.
bool whole(const Value &reply) {
    const Value *matches = reply.get("matches");
    return matches && matches->asArray() && matches->asArray()->size() == kPlugIns;
}

// Stores its time under the name "raw", which BM_Match gives as its divisor, so this benchmark is
// registered ahead of it.
void BM_RawEcho(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    auto once = [r] { return whole(r->toEcho->sendWithReplySync(matchRequest(), 30s)); };
    Run::baseline(state, once, "the echo is not whole", "raw");
}

void BM_Match(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    auto once = [r] { return whole(r->toServer->sendWithReplySync(matchRequest(), 30s)); };
    Run::againstBaseline(state, once, "the match is not whole", "match_over_raw", "raw");
}

// Sends what BM_Match sends, but is recorded as the baseline "bare" for the client. The reply is
// checked for its size and otherwise left undecoded.
void BM_BareMatch(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    auto once = [r] { return whole(r->toServer->sendWithReplySync(matchRequest(), 30s)); };
    Run::baseline(state, once, "the match is not whole", "bare");
}

void BM_ClientMatch(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    auto once = [&] {
        // These locals are captured by reference in the reply handler, so the call must not return
        // until the handler has stored its result.
        std::mutex m;
        std::condition_variable arrived;
        std::optional<size_t> forms;
        r->client->matchPlugInsFlagsReply({}, 0, [&](const Value &reply) {
            // Stays 0 when the reply is an error, has no matches or cannot be converted. The
            // handler still stores it and wakes the waiter, and 0 against 300 then fails the run
            // instead of leaving it waiting.
            size_t count = 0;
            if (!r->client->errorInReply(reply))
                if (const Value *matches = reply.get("matches"))
                    if (auto decoded = r->client->convertFromNBX(*matches)) count = decoded->size();
            std::lock_guard lock(m);
            forms = count;
            // Notified with the lock held: the waiter cannot leave wait(), and so end the life of
            // the condition variable, until this call has returned and the lock is released.
            arrived.notify_one();
        });
        std::unique_lock lock(m);
        // The predicate covers a reply that arrives before the wait begins, as well as a spurious
        // wakeup.
        arrived.wait(lock, [&] { return forms.has_value(); });
        return *forms == static_cast<size_t>(kPlugIns);
    };
    Run::againstBaseline(state, once, "the match is not whole", "client_over_raw", "bare");
}

}  // namespace

// The order matters: "raw" is measured before BM_Match divides by it, and "bare" before
// BM_ClientMatch does.
BENCHMARK(BM_RawEcho)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Match)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientMatch)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return Run::main(argc, argv); }
