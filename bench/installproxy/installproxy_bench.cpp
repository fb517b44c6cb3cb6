// The installation proxy's Lookup with every attribute (the 35 registry keys
// and the whole Info.plist of each app) over 300 installed test bundles,
// against reading the same 300 Info.plists with platform/value in the same
// run. The Lookup case reports lookup_over_plist, its time per lookup over
// the plain reads'.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/installed_apps.h"
#include "bench/support/timed_loop.h"
#include "platform/appregistry/app_registry.h"
#include "system/services/bundleplacerrelay/installation_proxy.h"
#include "tests/support/test_support.h"

namespace {

namespace reg = platform::appregistry;
using platform::Value;
constexpr int kApps = 300;

struct Rig : corvel::bench::InstalledApps {
    Rig() : InstalledApps(kApps, shapeApp) {}
    static void shapeApp(corvel::testing::TestAppBundle &b, int) {
        b.info["UIDeviceFamily"] = Value(Value::Array{Value(int64_t(4))});
    }
};

using Bench = corvel::bench::InstalledAppsBench<Rig>;

void BM_RawInfoPlists(benchmark::State &state) { Bench::plain(state); }

void BM_Lookup(benchmark::State &state) {
    if (!Bench::rig(state)) return;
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
    Bench::againstBaseline(state, whole, "the lookup is not whole", "lookup_over_plist");
}

}  // namespace

BENCHMARK(BM_RawInfoPlists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return Bench::main(argc, argv); }
