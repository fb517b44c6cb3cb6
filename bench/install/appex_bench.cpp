// The rules across an app's extensions (validatePluginMetadataWithError on
// a freshly opened app with 50 extensions, each overlaid on its extension
// point's defaults) against loading the same 50 Info.plists with
// BPLoadInfoPlist, in the same run: validate_over_load is the first's time
// over the second's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_process_utilities.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

// Builds a throwaway app tree on disk, then times two lambdas over it and publishes their mean
// times and quotient as counters. The static inside fixture() owns the tree, so it is built on
// first use and deleted at process exit. An early return in the constructor leaves ready false,
// and the benchmark checks that before it uses any path. Both lambdas return false on failure,
// which seconds() turns into a negative time and the benchmark into a skipped run.
struct Fixture {
    Fixture() {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/corvel-appex-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        // Symbolic links are resolved first, so CORVEL_ROOT and the bundle paths share one
        // spelling of the root.
        dir = fs::canonical(tmpl).string();
        setenv("CORVEL_ROOT", dir.c_str(), 1);
        app = dir + "/staging/App.app";
        if (!write(app, {{"CFBundleIdentifier", Value("com.example.app")}, {"CFBundleExecutable", Value("App")}})) return;
        for (int i = 0; i < 50; ++i) {
            const std::string name = "Ext" + std::to_string(i);
            const std::string path = app + "/PlugIns/" + name + ".appex";
            Value::Dictionary attributes{{"IntentsSupported", Value(Value::Array{Value("Intent" + std::to_string(i))})}};
            Value::Dictionary qf{{"QFExtensionPointIdentifier", Value("com.ovrin.intents-service")},
                                 {"QFExtensionAttributes", Value(attributes)}};
            // Identifiers extend the app's own, from com.example.app.Ext0 to
            // com.example.app.Ext49.
            if (!write(path, {{"CFBundleIdentifier", Value("com.example.app." + name)},
                              {"CFBundleExecutable", Value(name)},
                              {"CFBundleVersion", Value("1")},
                              {"CFBundleName", Value(name)},
                              {"QFExtension", Value(qf)}}))
                return;
            extensions.push_back(path);
        }
        ready = true;
    }
    ~Fixture() {
        std::error_code ec;
        // An early return still leaves a constructed object, so a half-written tree is removed
        // here too.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    // info must hold CFBundleExecutable, since at() throws without it. The executable is just an
    // empty dictionary in binary plist form, enough for a file of that name to exist.
    static bool write(const std::string &bundle, const Value::Dictionary &info) {
        fs::create_directories(bundle);
        const std::string exe = bundle + "/" + info.at("CFBundleExecutable").stringValue();
        if (!platform::plist::writeFileAtomically(exe, Value(Value::Dictionary{}), platform::plist::Format::Binary)) return false;
        return platform::plist::writeFileAtomically(bundle + "/Info.plist", Value(info), platform::plist::Format::Binary);
    }
    std::string dir, app;
    std::vector<std::string> extensions;
    bool ready = false;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Mean seconds per run, or -1 as soon as one run fails. 20 runs taking 0.5 s in total give 0.025.
template <class F>
double seconds(F &&work, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        if (!work()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_ValidatePluginMetadataOverLoadingInfoPlists(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ready) {
        state.SkipWithError("the fixture could not be written");
        return;
    }
    platform::log::setStderrEnabled(false);
    auto validate = [&] {
        platform::Error error;
        // The app is opened anew in each run, so opening it is part of the measured time.
        auto app = software::BPBundle::initWithBundleURLError<software::BPExecutableBundle>(f.app, &error);
        return app && app->validatePluginMetadataWithError(&error);
    };
    auto load = [&] {
        for (const auto &e : f.extensions)
            if (!software::BPLoadInfoPlist(e, nullptr)) return false;
        return true;
    };
    double v = 0, l = 0;
    for (auto _ : state) {
        // Each pass overwrites both means, so the counters show the last pass and not an average
        // of the two.
        v = seconds(validate, 20);
        l = seconds(load, 20);
        if (v < 0 || l < 0) {
            state.SkipWithError("a run failed");
            return;
        }
    }
    state.counters["validate_ms"] = v * 1e3;
    state.counters["load_ms"] = l * 1e3;
    state.counters["validate_over_load"] = v / l;
}
BENCHMARK(BM_ValidatePluginMetadataOverLoadingInfoPlists)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
