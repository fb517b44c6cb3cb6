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

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_session.h"
#include "platform/appconnect/ac_values.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace std::chrono_literals;
namespace ac = platform::appconnect;

namespace {

constexpr const char *kAppService = "com.ovrin.private.fusel.appchannel";
constexpr const char *kPlainService = "com.ovrin.private.bench.appchannel.plain";
constexpr const char *kCompanion = "com.example.bench.companion";

using corvel::testing::socketAccepting;

struct Rig {
    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess appregistryd, relayd, daemon;
    std::unique_ptr<corvel::testing::PhoneSimulator> phone;
    std::shared_ptr<RLYService> plain;
    std::shared_ptr<ac::ACAppSession> session;
    dispatch::Semaphore plainAnswered{0}, appAnswered{0}, stateKnown{0};
    std::string pairingID;
    bool ready = false;

    Rig() {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        policy[self][kRLYClientEntitlement] = Value(true);
        policy[self][kRLYServicesEntitlement] = Value(Value::Array{Value(kPlainService)});
        policy[self][appregistry::kInstallEntitlement] = Value(true);
        auto daemonEntitlements = plist::readFile(APPCHANNELD_ENTITLEMENTS);
        if (!daemonEntitlements || !daemonEntitlements->asDictionary()) return;
        policy[std::filesystem::canonical(APPCHANNELD_PATH).string()] = *daemonEntitlements->asDictionary();
        if (!corvel::testing::writeEntitlementPolicy(root, policy)) return;
        const std::string settings = root.resolve("/var/db/appchanneld/settings.plist");
        std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
        plist::writeFileAtomically(settings, Value(Value::Dictionary{{"PrivilegeWaitMilliseconds", Value(int64_t{100})}}),
                                   plist::Format::Binary);
        appregistryd = corvel::testing::ChildProcess::start(APPREGISTRYD_PATH);
        if (!corvel::testing::waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }))
            return;
        appregistry::ApplicationRecord app;
        app.bundleID = "com.example.bench.watch";
        app.companionAppIdentifier = kCompanion;
        app.wristKitVersion = 2;
        appregistry::ApplicationRecord ext = app;
        ext.bundleID = "com.example.bench.watch.extension";
        ext.kind = appregistry::kKindExtension;
        ext.executable = self;
        if (!appregistry::installApplication(app) || !appregistry::installApplication(ext)) return;

        relayd = corvel::testing::ChildProcess::start(RELAYD_PATH);
        if (!corvel::testing::waitUntil([] {
                return socketAccepting(ipc::serviceSocketPath(kRelayServiceName)) &&
                       socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-relayd.link"));
            }))
            return;
        corvel::testing::PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = corvel::testing::PhoneSimulator::start(root, options);
        if (!phone || !phone->pairByAdvertising() || !phone->autoReply(kPlainService, 1, 2) ||
            !phone->autoReply(kAppService, 1, 2))
            return;

        plain = RLYService::createWithService(kPlainService);
        if (!plain) return;
        plain->setProtobufActionForIncomingResponsesOfType(
            [this](const std::shared_ptr<RLYProtobuf> &) { plainAnswered.signal(); }, 2);
        struct Quiet : RLYServiceDelegate {};
        static auto quiet = std::make_shared<Quiet>();
        plain->addDelegateQueue(quiet, dispatch::Queue::createSerial("bench.plain"));

        daemon = corvel::testing::ChildProcess::start(APPCHANNELD_PATH);
        if (!corvel::testing::waitUntil([] { return socketAccepting(ipc::serviceSocketPath(ac::kACServiceName)); })) return;
        ac::ACAppSession::Handlers h;
        h.sessionState = [this](const ac::ACSessionState &s) {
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
        ready = plainRoundTrip() && appRoundTrip() && plainRoundTrip() && appRoundTrip();
    }

    ~Rig() {
        session.reset();
        plain.reset();
        daemon.signal(SIGTERM);
        daemon.wait(10s);
        phone.reset();
        relayd.signal(SIGTERM);
        relayd.wait(10s);
        appregistryd.signal(SIGTERM);
        appregistryd.wait(10s);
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

    bool appRoundTrip() {
        auto request = std::make_shared<ac::ACMessageRequest>(pairingID, ac::ACNewIdentifier(), body(), false, true);
        session->sendMessage(request, pairingID, nullptr);
        return appAnswered.wait(10s);
    }
};

// Made by the first case that needs it; ended by main, so its processes
// end with the run.
Rig *theRig = nullptr;
Rig &rig() {
    if (!theRig) theRig = new Rig();
    return *theRig;
}

double plainSeconds = 0;

void BM_PlainRelayRoundTrip(benchmark::State &state) {
    Rig &r = rig();
    if (!r.ready) return state.SkipWithError("the rig did not come up");
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!r.plainRoundTrip()) return state.SkipWithError("no answer");
    plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                   static_cast<double>(state.iterations());
}

void BM_AppchannelRoundTrip(benchmark::State &state) {
    Rig &r = rig();
    if (!r.ready) return state.SkipWithError("the rig did not come up");
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!r.appRoundTrip()) return state.SkipWithError("no answer");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                           static_cast<double>(state.iterations());
    if (plainSeconds > 0) state.counters["appchannel_over_relay"] = seconds / plainSeconds;
}

}  // namespace

BENCHMARK(BM_PlainRelayRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppchannelRoundTrip)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete theRig;
    return 0;
}
