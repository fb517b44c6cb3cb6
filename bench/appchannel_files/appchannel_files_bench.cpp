// A 1 MiB file from the simulated phone through appchanneld into the wrist
// app's container (with its index entry; the app, this program, is told),
// against the relay handing the same resource to a plain relay client in
// the same run. The app case reports transfer_over_relay, its time per file
// over the plain client's.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench/support/appchannel_rig.h"
#include "bench/support/timed_loop.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_content_index.h"
#include "platform/appconnect/ac_session.h"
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
namespace fs = std::filesystem;

namespace {

// Times a 1 MiB file sent by the simulated phone over two routes: to a plain relay client, and
// through the daemon into the app's container. The rig starts the processes, connects both
// receivers and passes files over each route before it is ready. Each transfer sends one file and
// blocks until a callback signals its arrival; the app route then also looks for the file's
// identifier in the container's index. Both cases share one rig through Run, and the plain one
// gives the baseline.
constexpr const char *kAppService = "com.ovrin.private.fusel.appchannel";
constexpr const char *kPlainService = "com.ovrin.private.bench.appchannel.files";
constexpr const char *kCompanion = "com.example.bench.companion";
constexpr size_t kFileSize = 1u << 20;
// Fixed for both cases, so each route is measured over the same 20 files, 20 MiB in all.
constexpr int kIterations = 20;

// Signals that a resource came in and ignores its content. The pointer is used without a test, so
// it has to be set before the receiver is added to a service.
struct PlainReceiver : RLYServiceDelegate {
    dispatch::Semaphore *arrived = nullptr;
    void serviceAccountIncomingResourceAtURLMetadataFromIDContext(const Service &, const Account &,
                                                                  const std::string &, const Value &,
                                                                  const std::string &, const Context &) override {
        arrived->signal();
    }
};

struct Rig {
    corvel::bench::AppchannelProcesses processes;
    std::shared_ptr<RLYService> plain;
    std::shared_ptr<PlainReceiver> receiver = std::make_shared<PlainReceiver>();
    std::shared_ptr<ac::ACAppSession> session;
    dispatch::Semaphore plainArrived{0}, appTold{0}, stateKnown{0};
    std::string pairingID, container;
    Bytes body = Bytes(kFileSize, 'f');
    bool ready = false;

    Rig() {
        // The same path goes to the setup and is read again in appFile, so both must agree on
        // where the records lie.
        container = processes.root.path() + "/container";
        corvel::bench::AppchannelProcesses::Setup setup;
        setup.plainService = kPlainService;
        setup.companion = kCompanion;
        setup.settings = {{"PrivilegeWaitMilliseconds", Value(int64_t{100})},
                          {"FirstUnlockRequestDelayMilliseconds", Value(int64_t{3600000})}};
        setup.container = container;
        if (!processes.startUpToThePhone(setup)) return;

        plain = RLYService::createWithService(kPlainService);
        if (!plain) return;
        // Set before the receiver is registered on the next line, since a delivery could come from
        // then on.
        receiver->arrived = &plainArrived;
        plain->addDelegateQueue(receiver, dispatch::Queue::createSerial("bench.plain"));

        if (!processes.startDaemon()) return;
        ac::ACAppSession::Handlers h;
        h.sessionState = [this](const ac::ACSessionState &s) {
            if (s.activePairingID() && pairingID.empty()) {
                pairingID = *s.activePairingID();
                stateKnown.signal();
            }
        };
        // The handler gets a selector with each notice; just the one for incoming files counts as
        // an arrival.
        h.pendingContent = [this](const std::string &selector, const std::optional<std::string> &) {
            if (selector == "handleIncomingFileWithPairingID:") appTold.signal();
        };
        session = ac::ACAppSession::create(h);
        if (!session) return;
        session->sessionReady(std::nullopt, true, nullptr);
        if (!stateKnown.wait(20s)) return;
        // The session start tells the app to look once.
        while (appTold.wait(200ms)) {
        }
        // The loop above takes signals until 200 ms pass without one. A leftover signal would
        // otherwise let the first appFile return from its wait before its own file had come.
        ready = plainFile() && appFile() && plainFile() && appFile();
    }

    // The clients go first because their callbacks signal semaphores that, by reverse member
    // order, would be destroyed before them.
    ~Rig() {
        session.reset();
        plain.reset();
    }

    Value metadata() const { return Value(Value::Dictionary{{"t", Value(int64_t{1})}}); }

    bool plainFile() {
        if (!processes.phone->send(kPlainService, 3, 0, body, {{"meta", metadata()}})) return false;
        return plainArrived.wait(20s);
    }

    // Succeeds when the app has been told and the identifier that send returned is among the
    // records in the inbox folder. The index is read after the notice, so a record must be in
    // place by the time the app hears of it. The lookup is part of the time measured for this
    // route.
    bool appFile() {
        auto id = processes.phone->send(kAppService, 3, 0, body, {{"sub", Value(kCompanion)}, {"meta", metadata()}});
        if (!id || !appTold.wait(20s)) return false;
        const std::string records = container + "/Library/AppChannel/" + pairingID + "/Inbox/FileRecords/";
        auto ids = ac::ACContentIndex::identifiersInFolder(records);
        return std::find(ids.begin(), ids.end(), *id) != ids.end();
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_PlainRelayResource(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    // Throughput is set just for a run that succeeded: 20 iterations of 1,048,576 bytes give
    // 20,971,520.
    if (Run::baseline(state, [r] { return r->plainFile(); }, "no file"))
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_AppchannelFileIntoContainer(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    if (Run::againstBaseline(state, [r] { return r->appFile(); }, "no file in the container", "transfer_over_relay"))
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

}  // namespace

// The baseline is registered ahead of the case that is divided by it, and by default runs in that
// order.
BENCHMARK(BM_PlainRelayResource)->Unit(benchmark::kMillisecond)->Iterations(kIterations);
BENCHMARK(BM_AppchannelFileIntoContainer)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

int main(int argc, char **argv) { return Run::main(argc, argv); }
