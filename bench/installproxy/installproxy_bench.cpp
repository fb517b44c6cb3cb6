// The installation proxy's Lookup with every attribute (the 35 registry keys
// and the whole Info.plist of each app) over 300 installed test bundles,
// against reading the same 300 Info.plists with platform/value in the same
// run. The Lookup case reports lookup_over_plist, its time per lookup over
// the plain reads'.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/timed_loop.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/services/bundleplacerrelay/installation_proxy.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace {

namespace reg = platform::appregistry;
using platform::Value;
constexpr int kApps = 300;

struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<reg::AppRegistryServer> server;
    std::vector<std::string> infoPlists;
    bool ready = false;

    Rig() {
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        if (!corvel::testing::writeEntitlementPolicy(root, {{self, {{reg::kInstallEntitlement, Value(true)}}}})) return;
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("bench.registry"));
        server = listener ? reg::AppRegistryServer::createWithListener(listener) : nullptr;
        if (!server) return;
        for (int i = 0; i < kApps; ++i) {
            auto b = corvel::testing::simpleAppBundle("com.example.app" + std::to_string(i), "App" + std::to_string(i));
            b.info["CFBundleDisplayName"] = "App " + std::to_string(i);
            b.info["CFBundleExecutable"] = "App" + std::to_string(i);
            b.info["UIDeviceFamily"] = Value(Value::Array{Value(int64_t(4))});
            if (!corvel::testing::writeAppBundle(b)) return;
            auto record = reg::applicationRecordForBundleFolder(b.folder, reg::kBundleTypeUser);
            if (!record || !reg::installApplication(*record)) return;
            infoPlists.push_back(platform::paths::resolve(b.folder) + "/Info.plist");
        }
        ready = true;
    }
    ~Rig() {
        if (server) server->cancel();
    }
};

Rig *theRig = nullptr;
Rig &rig() {
    if (!theRig) theRig = new Rig();
    return *theRig;
}

double rawSeconds = 0;

void BM_RawInfoPlists(benchmark::State &state) {
    Rig &r = rig();
    if (!r.ready) return state.SkipWithError("the rig did not come up");
    auto readAll = [&] {
        for (const auto &path : r.infoPlists) benchmark::DoNotOptimize(platform::plist::readFile(path));
        return true;
    };
    if (auto s = corvel::bench::secondsPerIteration(state, readAll, "")) rawSeconds = *s;
}

void BM_Lookup(benchmark::State &state) {
    Rig &r = rig();
    if (!r.ready) return state.SkipWithError("the rig did not come up");
    sys::ip_connection_context context;
    size_t listed = 0;
    context.send = [&listed](const Value &reply) {
        const Value *result = reply.get("LookupResult");
        listed = result ? result->size() : 0;
        return true;
    };
    const Value request = [] {
        Value q = Value::dictionary();
        q.set("Command", Value("Lookup"));
        return q;
    }();
    auto whole = [&] {
        sys::handle_command(context, request);
        return listed == static_cast<size_t>(kApps);
    };
    auto seconds = corvel::bench::secondsPerIteration(state, whole, "the lookup is not whole");
    if (seconds && rawSeconds > 0) state.counters["lookup_over_plist"] = *seconds / rawSeconds;
}

}  // namespace

BENCHMARK(BM_RawInfoPlists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete theRig;
    benchmark::Shutdown();
    return 0;
}
