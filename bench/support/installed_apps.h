#pragma once

// Test app bundles installed in a registry served in this process, under a
// root of their own, and the plain case a registry reader is measured
// against: each app's Info.plist read with platform/value.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/timed_loop.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace corvel::bench {

struct InstalledApps {
    corvel::testing::TempRoot root;
    std::shared_ptr<platform::appregistry::AppRegistryServer> server;
    std::vector<std::string> infoPlists;
    bool ready = false;

    // Apps "com.example.app<i>" named "App<i>", displayed as "App <i>", each
    // given its own keys by `shape` before it is written and installed.
    InstalledApps(int count, const std::function<void(corvel::testing::TestAppBundle &, int)> &shape) {
        namespace reg = platform::appregistry;
        using platform::Value;
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        if (!corvel::testing::writeEntitlementPolicy(root, {{self, {{reg::kInstallEntitlement, Value(true)}}}})) return;
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("bench.registry"));
        server = listener ? reg::AppRegistryServer::createWithListener(listener) : nullptr;
        if (!server) return;
        for (int i = 0; i < count; ++i) {
            auto b = corvel::testing::simpleAppBundle("com.example.app" + std::to_string(i), "App" + std::to_string(i));
            b.info["CFBundleDisplayName"] = "App " + std::to_string(i);
            b.info["CFBundleExecutable"] = "App" + std::to_string(i);
            shape(b, i);
            if (!corvel::testing::writeAppBundle(b)) return;
            auto record = reg::applicationRecordForBundleFolder(b.folder, reg::kBundleTypeUser);
            if (!record || !reg::installApplication(*record)) return;
            infoPlists.push_back(platform::paths::resolve(b.folder) + "/Info.plist");
        }
        ready = true;
    }
    ~InstalledApps() {
        if (server) server->cancel();
    }
    InstalledApps(const InstalledApps &) = delete;
    InstalledApps &operator=(const InstalledApps &) = delete;
};

// The plain case's iterations, every Info.plist read once in each: its
// seconds per iteration.
inline std::optional<double> readInfoPlists(benchmark::State &state, const InstalledApps &apps) {
    auto readAll = [&] {
        for (const auto &path : apps.infoPlists) benchmark::DoNotOptimize(platform::plist::readFile(path));
        return true;
    };
    return secondsPerIteration(state, readAll, "");
}

// A benchmark program over one rig of installed apps (InstalledApps or a
// kind of it): the rig made on first use and deleted after the run, the
// plain case, and the measured case's ratio against it.
template <class Rig>
class InstalledAppsBench {
  public:
    // The rig; nothing, the run skipped, when it did not come up.
    static Rig *rig(benchmark::State &state) {
        if (!rig_) rig_ = new Rig();
        if (rig_->ready) return rig_;
        state.SkipWithError("the rig did not come up");
        return nullptr;
    }

    static void plain(benchmark::State &state) {
        Rig *r = rig(state);
        if (!r) return;
        if (auto s = readInfoPlists(state, *r)) plainSeconds_ = *s;
    }

    // The measured case's iterations; its seconds per iteration over the
    // plain case's go in the counter.
    template <class Step>
    static void againstPlain(benchmark::State &state, Step step, const char *error, const char *counter) {
        auto seconds = secondsPerIteration(state, step, error);
        if (seconds && plainSeconds_ > 0) state.counters[counter] = *seconds / plainSeconds_;
    }

    static int main(int argc, char **argv) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        delete rig_;
        rig_ = nullptr;
        benchmark::Shutdown();
        return 0;
    }

  private:
    static inline Rig *rig_ = nullptr;
    static inline double plainSeconds_ = 0;
};

}  // namespace corvel::bench
