// A payment card's activation notice, posted through the notification
// broker, turned into a bulletin by the general pass provider and stored by
// the notification server corvel-bulletind runs, against a raw IPC round
// trip of the same bulletin dictionary, measured in the same run. The goal
// of bulletin_over_ipc is at most 3.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "bench/support/kept_rig.h"
#include "bench/support/timed_loop.h"
#include "notifications/passes/ttk_bb_data_provider.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/tests/test_support.h"
#include "platform/passes/passes.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace bulletin = platform::bulletin;

constexpr int kRounds = 200;
constexpr const char *kEchoService = "com.ovrin.bench.bulletin.echo";

// The server, counting what it stored.
class CountingSink : public bulletin::BulletinSink {
  public:
    explicit CountingSink(std::shared_ptr<bulletin::BulletinServer> server) : server_(std::move(server)) {}
    void addBulletin(bulletin::BBDataProvider *provider, const bulletin::BBBulletinRequest &b, bool deferral) override {
        server_->addBulletin(provider, b, deferral);
        std::lock_guard lock(mutex_);
        ++stored_;
        changed_.notify_all();
    }
    uint64_t stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    bool waitBeyond(uint64_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return stored_ > count; });
    }

  private:
    std::shared_ptr<bulletin::BulletinServer> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t stored_ = 0;
};

struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<bulletin::BulletinServer> server;
    std::shared_ptr<CountingSink> sink;
    std::shared_ptr<notifications::TTKBBGeneralDataProvider> provider;
    std::shared_ptr<platform::ipc::Listener> echo;
    std::shared_ptr<platform::ipc::Connection> client;
    Value dictionary;
    bool ready = false;

    Rig() {
        platform::log::setStderrEnabled(false);
        // The activation notice is a distributed notification: it travels
        // through the relay, which the centre starts on demand as it does
        // the broker.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        setenv("CORVEL_GLOBALNOTICED", GLOBALNOTICED_PATH, 1);
        platform::passes::TTKLibrary library;
        if (!library.addPass({.uniqueID = "CARD-1", .localizedDescription = "Sparrow Credit", .paymentPass = true, .peerPaymentAccount = false})) return;
        server = bulletin::BulletinServer::create();
        if (!server) return;
        sink = std::make_shared<CountingSink>(server);
        bulletin::setBulletinSink(sink);
        provider = std::make_shared<notifications::TTKBBGeneralDataProvider>();
        provider->init();
        if (!server->addProvider(provider)) return;
        // The provider starts observing from the main queue: run it, and
        // post until the provider hears.
        for (int i = 0; i < 100 && sink->stored() == 0; ++i) {
            platform::dispatch::RunLoop::main().runFor(10ms);
            platform::passes::postPaymentPassActivated("CARD-1");
            sink->waitBeyond(0, 100ms);
        }
        auto stored = server->bulletins();
        if (stored.empty()) return;
        dictionary = stored.front().encode();

        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.bench.bulletin.echo");
        echo = platform::ipc::Listener::create(kEchoService, queue);
        if (!echo) return;
        echo->setEventHandler([](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<platform::ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([weak](const Value &m) {
                auto peer = weak.lock();
                Value r = platform::ipc::createReply(m);
                if (!peer || r.isNull() || !m.get("bulletin")) return;
                r.set("bulletin", *m.get("bulletin"));
                peer->send(r);
            });
            e.peer->activate();
        });
        echo->activate();
        client = platform::ipc::Connection::createForService(kEchoService, nullptr);
        if (!client) return;
        client->setEventHandler([](const Value &) {});
        client->activate();
        ready = true;
    }
    static Rig &shared() {
        made = true;
        return corvel::bench::keptRig<Rig>();
    }
    static inline bool made = false;
    // One activation, heard, turned into a bulletin and stored.
    bool activation() {
        const uint64_t before = sink->stored();
        if (!platform::passes::postPaymentPassActivated("CARD-1")) return false;
        return sink->waitBeyond(before, 5000ms);
    }
    bool roundTrip() {
        Value m = Value::dictionary();
        m.set("requestType", "echo");
        m.set("bulletin", dictionary);
        Value r = client->sendWithReplySync(m, 5s);
        return !platform::ipc::isErrorEvent(r) && r.get("bulletin");
    }
};

void BM_ActivationToStoredBulletin(benchmark::State &state) {
    auto &rig = Rig::shared();
    if (!rig.ready) return state.SkipWithError("the rig did not come up");
    for (auto _ : state)
        if (!rig.activation()) return state.SkipWithError("the bulletin was not stored");
}

void BM_raw_IpcRoundTripOfTheBulletin(benchmark::State &state) {
    auto &rig = Rig::shared();
    if (!rig.ready) return state.SkipWithError("the rig did not come up");
    for (auto _ : state)
        if (!rig.roundTrip()) return state.SkipWithError("no echo");
}

void BM_BulletinOverIpc(benchmark::State &state) {
    auto &rig = Rig::shared();
    if (!rig.ready) return state.SkipWithError("the rig did not come up");
    corvel::bench::ratioOfCalls(state, "bulletin_over_ipc", kRounds,
                                [&] { return rig.activation(); },
                                [&] { return rig.roundTrip(); });
}

BENCHMARK(BM_ActivationToStoredBulletin)->UseRealTime();
BENCHMARK(BM_raw_IpcRoundTripOfTheBulletin)->UseRealTime();
BENCHMARK(BM_BulletinOverIpc)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The broker the rig started goes now, while the IPC layer it is asked
    // through still stands (at exit its statics may be gone); the root goes
    // at exit.
    if (Rig::made) platform::notify::testing::stopBroker();
    return 0;
}
