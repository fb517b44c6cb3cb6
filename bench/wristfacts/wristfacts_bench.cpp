// One storage usage request answered in process, over 200 registry apps
// (each with its Info.plist), a songs folder of 500 files and 8 signed usage
// bundles, against the same three gatherers run one after another in the
// same run. report_over_serial is the answer's time over the serial one's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bench/support/timed_loop.h"
#include "companion/settings/tss_server.h"
#include "companion/settings/tss_usage_bundle.h"
#include "platform/codesign/code_signature.h"
#include "platform/log/log.h"
#include "platform/relay/relay_protocol.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::relay;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A relay port that stays in the process. It keeps the handlers the server registers, so that
// Rig::answer can call one directly, and counts the replies the server sends, so that the caller
// can tell when an answer has come.
class CountingRelay : public companion::TSSRelayPort {
  public:
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const RLYProtobuf &, const std::set<std::string> &,
                                                                  int64_t, const Value::Dictionary &, std::string *,
                                                                  Error *) override {
        // The count changes under the mutex that waitFor holds while testing it, so a reply cannot
        // slip in between the test and the wait unnoticed.
        std::lock_guard lock(mutex);
        ++sent;
        cv.notify_all();
        return true;
    }
    void setProtobufActionForIncomingRequestsOfType(RLYService::ProtobufAction action, uint16_t type) override {
        actions[type] = std::move(action);
    }
    void addDelegateQueue(const std::shared_ptr<RLYServiceDelegate> &, std::shared_ptr<dispatch::Queue>) override {}
    std::vector<std::shared_ptr<RLYDevice>> devices() const override { return {}; }

    // Waits for a total since the relay was made, not for that many further replies. The condition
    // is tested before sleeping, so a reply that has already arrived returns at once; after 30
    // seconds without it the result is false.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent >= count; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    size_t sent = 0;
    std::map<uint16_t, RLYService::ProtobufAction> actions;
};

// The first certificate of the chain is the signer's own and the rest go in as intermediates. An
// empty chain gives false before at(0) could throw.
bool signBundle(const std::string &path, const std::string &identifier) {
    codesign::SigningIdentity identity;
    auto chain = trust::testing::authorityChain("codesigning-signer");
    if (chain.empty()) return false;
    identity.certificate = chain.at(0);
    identity.privateKey = trust::testing::authorityKey("codesigning-signer");
    identity.intermediates.assign(chain.begin() + 1, chain.end());
    return codesign::signCode(path, {identifier, {}, identity});
}

// The whole setting of the benchmark. The constructor returns early when a step fails, which
// leaves ready false. The root is declared first and so destroyed last, after the server that
// works on files inside it.
struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<CountingRelay> relay = std::make_shared<CountingRelay>();
    std::shared_ptr<companion::TSSQuibServer> server;
    std::vector<companion::TSSAppRecord> apps;
    bool ready = false;

    Rig() {
        log::setStderrEnabled(false);
        if (!trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder)) return;
        for (int i = 0; i < 200; ++i) {
            companion::TSSAppRecord app;
            app.bundleIdentifier = "com.example.app" + std::to_string(i);
            app.localizedName = "App " + std::to_string(i);
            app.bundleURL = root.path() + "/Apps/App" + std::to_string(i) + ".app";
            fs::create_directories(app.bundleURL);
            if (!plist::writeFileAtomically(app.bundleURL + "/Info.plist",
                                            Value(Value::Dictionary{{"CFBundleShortVersionString", Value("1." + std::to_string(i))}}),
                                            plist::Format::Xml))
                return;
            // App i gets i KiB as its first figure: app 3 has 3 << 10 = 3072. The cast comes
            // before the shift, so the shift is done in 64 bits.
            app.diskUsage = companion::TSSAppDiskUsage{uint64_t(i) << 10, 4096, 0};
            apps.push_back(std::move(app));
        }
        const std::string songs = root.resolve("/var/mobile/Media/Melisto_Control/");
        // 25 albums of 20 tracks make the 500 files, 512 bytes each, 256000 bytes together.
        for (int album = 0; album < 25; ++album) {
            const std::string folder = songs + "album" + std::to_string(album);
            fs::create_directories(folder);
            for (int track = 0; track < 20; ++track)
                std::ofstream(folder + "/track" + std::to_string(track) + ".m4a") << std::string(512, 'm');
        }
        for (int i = 0; i < 8; ++i) {
            const std::string name = "Usage" + std::to_string(i);
            const std::string path = root.resolve(companion::kTSSUsageBundlesDirectory) + "/" + name + ".bundle";
            fs::create_directories(path);
            // All eight bundles carry the same executable under different names. The copy is named
            // as CFBundleExecutable says, and it and the Info.plist are in place before the bundle
            // is signed.
            fs::copy_file(USAGE_BUNDLE_BETA_PATH, path + "/" + name);
            if (!plist::writeFileAtomically(path + "/Info.plist",
                                            Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example." + name)},
                                                                    {"CFBundleExecutable", Value(name)},
                                                                    {"PrincipalClass", Value("BetaUsageBundle")}}),
                                            plist::Format::Xml) ||
                !signBundle(path, "com.example." + name))
                return;
        }
        companion::TSSServer::Options options;
        options.relay = relay;
        options.listen = false;
        options.launchEvents = false;
        companion::TSSDevicePort device;
        // The lambda holds a pointer to this Rig, so the Rig must stay where it is while the
        // server can call it. The list is returned by value, a fresh copy for each call.
        device.enumerateBundlesOfType = [this](int64_t) { return apps; };
        device.photoLibrarySizes = [](const std::shared_ptr<dispatch::Queue> &queue, uint64_t kinds,
                                      std::function<void(uint64_t, uint64_t)> callback) {
            // The kinds are the bits 1, 2, 4 and 8. Each one asked for is answered in its own
            // block on the given queue: kinds = 5 gives the callbacks (1, 1000) and (4, 4000).
            for (uint64_t kind = 1; kind <= 8; kind <<= 1)
                if (kinds & kind) queue->async([callback, kind] { callback(kind, kind * 1000); });
        };
        device.batteryUsage = [] { return companion::TSSBatteryUsage{0, 10, 20, 1, 0}; };
        options.device = device;
        server = companion::TSSQuibServer::create(options);
        // Bundles load at the first request, not in the measured ones.
        ready = server && server->allUsageBundleClasses().size() == 8;
    }

    // Sends one request and waits for its reply. It expects one request at a time, because any
    // reply raises the count it waits for.
    bool answer() {
        size_t before;
        {
            // The count is read before the request goes out, or a quick reply would already be
            // included and the wait would be for one more. The lock is released before the handler
            // runs, because sending a reply takes the same mutex.
            std::lock_guard lock(relay->mutex);
            before = relay->sent;
        }
        auto protobuf = std::make_shared<RLYProtobuf>(Bytes{}, 1, false);
        protobuf->setContext(RLYMessageContext::createWithDictionary(
            Value(Value::Dictionary{{protocol::kContextOutgoingResponse, Value("bench")}})));
        // at(1) throws if the server registered no handler for type 1.
        auto action = relay->actions.at(1);
        // The handler runs on the server's relay queue, and sync returns when the handler does.
        // The reply may still be on its way then, hence the wait on the relay.
        server->rlyQueue()->sync([&] { action(protobuf); });
        return relay->waitFor(before + 1);
    }

    // The same gathering, one after another, and the same reply.
    void serial() {
        companion::TSSUsageRespMsg response;
        for (const auto &app : server->populateUsageApps()) response.addAppUsages(app);
        // The media gatherer gets a deadline 10 seconds from now, taken when it starts and not
        // when the whole run began.
        server->populateMedia(response, Clock::now() + std::chrono::seconds(10));
        for (const auto &bundle : server->populateUsageBundles()) response.addBundleUsage(bundle);
        server->sendResponseForRequestIdentifierBypassPairen(response, "bench", nullptr, false);
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_UsageGatherersOneAfterAnother(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    // serial() returns nothing, so the wrapper reports success to fit the same yes-or-no form as
    // answer().
    auto once = [r] {
        r->serial();
        return true;
    };
    Run::baseline(state, once, "");
}

void BM_UsageReport(benchmark::State &state) {
    Rig *r = Run::rig(state);
    if (!r) return;
    Run::againstBaseline(state, [r] { return r->answer(); }, "no answer", "report_over_serial");
}

}  // namespace

// Google Benchmark runs benchmarks in the order they are registered, so the serial baseline goes
// before the report that is measured against it.
BENCHMARK(BM_UsageGatherersOneAfterAnother)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageReport)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return Run::main(argc, argv); }
