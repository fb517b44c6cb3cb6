// The application store's full list (allItems: every app's bundle opened,
// its Info.plist filtered and serialised, its localizations read) over 300
// installed test bundles, against reading the same 300 Info.plists with
// platform/value in the same run. The store case reports
// allitems_over_plist, its time per list over the plain reads'.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/installed_apps.h"
#include "bench/support/timed_loop.h"
#include "companion/agents/appregistry/tar_application_store.h"
#include "platform/appregistry/app_registry.h"
#include "tests/support/test_support.h"

namespace {

namespace reg = platform::appregistry;
using platform::Value;
constexpr int kApps = 300;

struct Rig : corvel::bench::InstalledApps {
    std::shared_ptr<companion::TARApplicationStore> store;

    Rig() : InstalledApps(kApps, shapeApp) {
        if (ready) store = companion::TARApplicationStore::init();
    }
    static void shapeApp(corvel::testing::TestAppBundle &b, int i) {
        b.info["CFBundleURLTypes"] = Value(Value::Array{Value("app" + std::to_string(i))});
        b.localized["de"] = {{"CFBundleDisplayName", Value("Anw " + std::to_string(i))}};
        b.localized["fr"] = {{"CFBundleDisplayName", Value("Appli " + std::to_string(i))},
                             {"NSCameraUsageDescription", Value("photo")}};
    }
};

using Bench = corvel::bench::InstalledAppsBench<Rig>;

void BM_RawInfoPlists(benchmark::State &state) { Bench::plain(state); }

void BM_AllItems(benchmark::State &state) {
    Rig *r = Bench::rig(state);
    if (!r) return;
    auto whole = [&] {
        auto all = r->store->allItems();
        return all.changes() && all.changes()->size() == static_cast<size_t>(kApps);
    };
    Bench::againstBaseline(state, whole, "the list is not whole", "allitems_over_plist");
}

}  // namespace

BENCHMARK(BM_RawInfoPlists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllItems)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return Bench::main(argc, argv); }
