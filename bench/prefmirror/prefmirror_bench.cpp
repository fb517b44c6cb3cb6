// One incoming type-0 message of 50 two-way keys applied (rules, timestamp
// cache, unchanged-value check, writes, notifications), against writing the
// same 50 values into the preference store directly ("raw").
// apply_over_prefs: the first's time over the second's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "companion/prefmirror/tps_incoming.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::Value;
constexpr int kKeys = 50;

// Used for the bundle's key list, the raw writes and the messages alike, so all three name the
// same keys, key0 to key49.
std::string keyName(int i) { return "key" + std::to_string(i); }

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    companion::TPSSettings settings;
    std::string cacheDir = root.path() + "/pairing/Cache/";
    // Shared by both benchmarks and only ever raised, so a message is newer than whatever either
    // of them wrote before it.
    double stamp = 1000;

    Rig() {
        // Keeps log output to stderr from adding to the measured times.
        platform::log::setStderrEnabled(false);
        const std::string dir = root.path() + "/bundles/bench.bundle";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(cacheDir);
        Value::Array keys;
        for (int i = 0; i < kKeys; ++i) keys.emplace_back(keyName(i));
        Value entry = Value::dictionary();
        entry.set("TPSDefaultsDomain", Value("com.example.bench"));
        entry.set("TPSAction", Value("TwoWaySync"));
        entry.set("TPSDefaultsKeys", Value(std::move(keys)));
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.bench"));
        info.set("TPSDomains", Value(Value::Array{entry}));
        // The bundle has to be on disk before the settings load, since they read the directory at
        // that point.
        platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Binary);
        settings.loadSettingsBundlesFromDirectory(root.path() + "/bundles");
    }

    // The environment points at settings and its cacheDirectory callback captures this, so the Rig
    // must outlive the returned object. The clock is fixed at 1e9, far above stamps that start at
    // 1000, and post does nothing, so delivering notifications is not part of the measured cost.
    companion::TPSIncomingValues incoming() {
        companion::TPSIncomingValues::Environment env;
        env.settings = &settings;
        env.unlockedSinceBoot = [] { return 1; };
        env.cacheDirectory = [this] { return std::optional<std::string>(cacheDir); };
        env.now = [] { return 1e9; };
        env.post = [](const std::string &) {};
        return companion::TPSIncomingValues(env);
    }

    // Every round carries new values with a newer time, so every key is written.
    platform::Bytes message() {
        // With stamp going from 1000 to 1001, key0 carries 1001 and key49 carries 1050. The next
        // message carries 1002 to 1051, so each key differs from its stored value and the
        // unchanged-value check does not skip it.
        stamp += 1;
        companion::TPSUserDefaultsMsg m;
        m.setDomain("com.example.bench");
        m.setTimestamp(stamp);
        for (int i = 0; i < kKeys; ++i) {
            auto k = std::make_shared<companion::TPSUserDefaultsMsgKey>();
            k->setKey(keyName(i));
            k->setValue(companion::TPSSettingAccessor::serializeObjectError(Value(stamp + i)));
            k->setTwoWaySync(true);
            m.addKey(std::move(k));
        }
        return m.data();
    }
};

// Built on first use and never deleted, which keeps the pointers handed out by incoming() valid
// until exit. The temporary directory is held by reference, so its removal does not depend on a
// Rig destructor.
Rig &rig() {
    static Rig *r = new Rig();
    return *r;
}

// Seconds per raw round, left here for BM_ApplyIncomingMessage. It stays 0 if the raw benchmark is
// filtered out, and the ratio is then not reported.
double rawSeconds = 0;

void BM_WriteFiftyValuesRaw(benchmark::State &state) {
    Rig &r = rig();
    auto t0 = Clock::now();
    for (auto _ : state) {
        // Moves the stamp as message() does, so the raw side also writes changed values every
        // round.
        r.stamp += 1;
        for (int i = 0; i < kKeys; ++i) platform::prefs::setValue("com.example.bench", keyName(i), Value(r.stamp + i));
    }
    // The library may call the function several times with different iteration counts. Each call
    // overwrites the mean, so the last one stands.
    rawSeconds = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
}

void BM_ApplyIncomingMessage(benchmark::State &state) {
    Rig &r = rig();
    auto incoming = r.incoming();
    double seconds = 0;
    for (auto _ : state) {
        // Building and serializing the message is left out of the reported time. The separate
        // clock behind the counter also starts only after it.
        state.PauseTiming();
        const platform::Bytes data = r.message();
        state.ResumeTiming();
        auto t0 = Clock::now();
        incoming.handleUserDefaultsMsgData(data);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    seconds /= double(state.iterations());
    if (rawSeconds > 0) state.counters["apply_over_prefs"] = seconds / rawSeconds;
}

}  // namespace

// Registered first so that rawSeconds is set by the time the message benchmark divides by it.
BENCHMARK(BM_WriteFiftyValuesRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyIncomingMessage)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
