#pragma once

// Test app bundles installed in a registry served in this process, under a
// root of their own, and the plain case a registry reader is measured
// against: each app's Info.plist read with platform/value.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>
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

// A benchmark program over one rig of installed apps (InstalledApps or a
// kind of it), whose baseline is the plain case.
template <class Rig>
class InstalledAppsBench : public RigRun<Rig> {
  public:
    // The plain case: every Info.plist read once in each iteration.
    static void plain(benchmark::State &state) {
        Rig *r = RigRun<Rig>::rig(state);
        if (!r) return;
        auto readAll = [r] {
            for (const auto &path : r->infoPlists) benchmark::DoNotOptimize(platform::plist::readFile(path));
            return true;
        };
        RigRun<Rig>::baseline(state, readAll, "");
    }
};

}  // namespace corvel::bench
