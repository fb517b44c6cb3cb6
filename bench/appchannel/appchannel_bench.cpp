// A request and its reply between a wrist app (this program) and the
// simulated phone app, which answers each at once, through appchanneld and
// the relay, against the same round trip by a plain relay client in the
// same run. The app case reports appchannel_over_relay, its time per round
// trip over the plain client's.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench/support/appchannel_rig.h"
#include "bench/support/timed_loop.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_session.h"
#include "platform/appconnect/ac_values.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/value/plist.h"

using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;
namespace ac = platform::appconnect;

namespace {

// Times one request and its answer over two routes: straight through the relay with a plain
// client, and through the daemon with an app session. The rig starts the processes, sets up both
// clients and proves each route before it calls itself ready. A round trip sends one message and
// then blocks on a semaphore that the answer's callback signals, so messages on a route go one at
// a time. Both cases reach the same rig through Run, the plain one as the baseline and the app one
// measured against it.
constexpr const char *kAppService = "com.ovrin.private.fusel.appchannel";
constexpr const char *kPlainService = "com.ovrin.private.bench.appchannel.plain";
constexpr const char *kCompanion = "com.example.bench.companion";

struct Rig {
    corvel::bench::AppchannelProcesses processes;
    std::shared_ptr<RLYService> plain;
    std::shared_ptr<ac::ACAppSession> session;
    // All start at zero, so a wait blocks until a callback signals. Each route has its own, so an
    // answer on one cannot release a waiter on the other.
    dispatch::Semaphore plainAnswered{0}, appAnswered{0}, stateKnown{0};
    std::string pairingID;
    bool ready = false;

    Rig() {
        corvel::bench::AppchannelProcesses::Setup setup;
        setup.plainService = kPlainService;
        setup.companion = kCompanion;
        setup.settings = {{"PrivilegeWaitMilliseconds", Value(int64_t{100})}};
        if (!processes.startUpToThePhone(setup)) return;
        auto &phone = processes.phone;
        // The phone answers type 1 with type 2 on both services. This is set up before either
        // client exists, so the first request already finds its answer.
        if (!phone->autoReply(kPlainService, 1, 2) || !phone->autoReply(kAppService, 1, 2)) return;

        plain = RLYService::createWithService(kPlainService);
        if (!plain) return;
        plain->setProtobufActionForIncomingResponsesOfType(
            [this](const std::shared_ptr<RLYProtobuf> &) { plainAnswered.signal(); }, 2);
        // The delegate overrides nothing, because answers arrive through the type 2 action set
        // above.
        struct Quiet : RLYServiceDelegate {};
        static auto quiet = std::make_shared<Quiet>();
        plain->addDelegateQueue(quiet, dispatch::Queue::createSerial("bench.plain"));

        if (!processes.startDaemon()) return;
        ac::ACAppSession::Handlers h;
        h.sessionState = [this](const ac::ACSessionState &s) {
            // Just the first pairing ID is kept. It is stored before the signal, so the waiting
            // constructor reads a finished string that later state reports leave alone.
            if (s.activePairingID() && pairingID.empty()) {
                pairingID = *s.activePairingID();
                stateKnown.signal();
            }
        };
        h.response = [this](const std::shared_ptr<ac::ACMessageResponse> &) { appAnswered.signal(); };
        session = ac::ACAppSession::create(h);
        if (!session) return;
        session->sessionReady(std::nullopt, true, nullptr);
        if (!stateKnown.wait(20s)) return;
        // Two passes over each route, ahead of the measured runs; the first failure stops the
        // chain and leaves ready false.
        ready = plainRoundTrip() && appRoundTrip() && plainRoundTrip() && appRoundTrip();
    }

    // Members are destroyed in reverse order, which would take the semaphores before the two
    // clients whose callbacks signal them. Resetting here drops the rig's hold on the clients
    // first, while the processes are still there.
    ~Rig() {
        session.reset();
        plain.reset();
    }

    static Bytes body() { return Bytes(64, 'x'); }

    bool plainRoundTrip() {
        std::string id;
        Error error;
        if (!plain->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                RLYProtobuf(body(), 1, false), {RLYDefaultPairedDevice}, RLYMessagePriorityHigh,
                {{RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}}, &id, &error))
            return false;
        return plainAnswered.wait(10s);
    }

    // Needs pairingID, which the constructor waits for. The send itself reports nothing here, so a
    // lost request shows up as the 10 second wait running out.
    bool appRoundTrip() {
        auto request = std::make_shared<ac::ACMessageRequest>(pairingID, ac::ACNewIdentifier(), body(), false, true);
        session->sendMessage(request, pairingID, nullptr);
        return appAnswered.wait(10s);
    }
};

// Made by the first case that needs it; ended by main, so its processes
// end with the run.
using Run = corvel::bench::RigRun<Rig>;

void BM_PlainRelayRoundTrip(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    Run::baseline(state, [r] { return r->plainRoundTrip(); }, "no answer");
}

void BM_AppchannelRoundTrip(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    Run::againstBaseline(state, [r] { return r->appRoundTrip(); }, "no answer", "appchannel_over_relay");
}

}  // namespace

// Google Benchmark runs cases in the order of registration by default, so the baseline comes
// before the case compared with it.
BENCHMARK(BM_PlainRelayRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppchannelRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return Run::main(argc, argv); }
