// One post delivered through the relay to 20 registered clients, against the
// same delivery dictionary sent straight to 20 connections by one server,
// in the same run. The program prints relay_over_direct, the ratio of the
// best times; the goal is at most 2.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/best_times.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/notify/registrar.h"
#include "system/services/globalnoticed/globalnoticed.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 20;
constexpr const char *kRelayService = "com.ovrin.bench.globalnoticed";
constexpr const char *kDirectService = "com.ovrin.bench.globalnoticed.direct";

void useTemporaryRoot() {
    static const std::string *root = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "globalnoticed-bench-XXXXXX").string();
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

Value userInfo() {
    return Value(Value::Dictionary{{"AppleLanguages", Value(Value::Array{Value("en"), Value("fr")})},
                                   {"changed", Value(uint64_t{3})}});
}

// Counts deliveries across every receiving connection.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
    void add() {
        std::lock_guard lock(mutex);
        if (++count % kClients == 0) cv.notify_all();
    }
    bool waitFor(uint64_t total) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return count >= total; });
    }
};

std::shared_ptr<ipc::Connection> receiver(const char *service, const std::shared_ptr<Arrivals> &arrivals) {
    auto c = ipc::Connection::createForService(service, dispatch::Queue::createSerial("com.ovrin.bench.receiver"));
    c->setEventHandler([arrivals](const Value &m) {
        if (!ipc::isErrorEvent(m)) arrivals->add();
    });
    c->activate();
    return c;
}

Value acknowledged(Value m) {
    m.set(notify::kNeedsAcknowledgementKey, true);
    return m;
}

void BM_RelayPostTo20Clients(benchmark::State &state) {
    useTemporaryRoot();
    log::setStderrEnabled(false);
    auto server = sys::startGlobalNoticeServer(kRelayService);
    if (!server->isListening()) {
        state.SkipWithError("cannot listen");
        return;
    }
    auto arrivals = std::make_shared<Arrivals>();
    std::vector<std::shared_ptr<ipc::Connection>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto c = receiver(kRelayService, arrivals);
        c->sendWithReplySync(acknowledged(Value(Value::Dictionary{{"method", "register"},
                                                                  {"version", uint64_t{1}},
                                                                  {"name", "com.ovrin.bench.changed"},
                                                                  {"token", uint64_t(i + 1)},
                                                                  {"options", uint64_t{4}}})),
                             5s);
        clients.push_back(std::move(c));
    }
    auto poster = receiver(kRelayService, std::make_shared<Arrivals>());
    const Value post(Value::Dictionary{{"method", "post"},
                                       {"version", uint64_t{1}},
                                       {"name", "com.ovrin.bench.changed"},
                                       {"object", notify::kNotificationAnyObject},
                                       {"options", uint64_t{0}},
                                       {"userinfo", userInfo()}});
    uint64_t expected = 0;
    for (auto _ : state) {
        poster->send(post);
        expected += kClients;
        if (!arrivals->waitFor(expected)) {
            state.SkipWithError("deliveries missing");
            break;
        }
    }
    poster->cancel();
    for (auto &c : clients) c->cancel();
    server->invalidate();
}
BENCHMARK(BM_RelayPostTo20Clients)->UseRealTime();

// The same delivery dictionary, sent by one server straight to 20 peers.
void BM_RawDirectSendTo20Connections(benchmark::State &state) {
    useTemporaryRoot();
    log::setStderrEnabled(false);
    auto queue = dispatch::Queue::createSerial("com.ovrin.bench.direct");
    auto listener = ipc::Listener::create(kDirectService, queue);
    if (!listener) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    listener->setEventHandler([&](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        e.peer->setEventHandler([](const Value &) {});
        e.peer->activate();
        std::lock_guard lock(mutex);
        peers.push_back(e.peer);
        cv.notify_all();
    });
    listener->activate();
    auto arrivals = std::make_shared<Arrivals>();
    std::vector<std::shared_ptr<ipc::Connection>> clients;
    for (int i = 0; i < kClients; ++i) {
        // A connection is made at its first message.
        clients.push_back(receiver(kDirectService, arrivals));
        clients.back()->send(Value(Value::Dictionary{{"method", "ping"}}));
    }
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 10s, [&] { return peers.size() == kClients; })) {
            state.SkipWithError("peers missing");
            return;
        }
    }
    const Value delivery(Value::Dictionary{{"method", "post_token"},
                                           {"version", uint64_t{1}},
                                           {"token", uint64_t{1}},
                                           {"name", "com.ovrin.bench.changed"},
                                           {"object", notify::kNotificationAnyObject},
                                           {"userinfo", userInfo()}});
    uint64_t expected = 0;
    for (auto _ : state) {
        for (auto &p : peers) p->send(delivery);
        expected += kClients;
        if (!arrivals->waitFor(expected)) {
            state.SkipWithError("deliveries missing");
            break;
        }
    }
    for (auto &c : clients) c->cancel();
    for (auto &p : peers) p->cancel();
    listener->cancel();
    queue->sync([] {});
}
BENCHMARK(BM_RawDirectSendTo20Connections)->UseRealTime();

constexpr double kGoalRatio = 2.0;

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_RelayPostTo20Clients", "BM_RawDirectSendTo20Connections");
    if (ratio) std::printf("relay_over_direct %.2f (goal at most %.1f)\n", *ratio, kGoalRatio);
    return 0;
}
