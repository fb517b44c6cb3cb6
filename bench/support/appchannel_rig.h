#pragma once

// The processes an appchanneld benchmark measures against: corvel-appregistryd
// with this program installed as the wrist app's extension, corvel-relayd,
// the simulated phone paired with it, and appchanneld. This program may also
// be a plain relay client of its own service, the baseline of the run. The
// benchmark's target names the programs (APPCHANNELD_PATH and the others).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/appconnect/ac_constants.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace corvel::bench {

struct AppchannelProcesses {
    struct Setup {
        std::string plainService;  // this program's relay service
        std::string companion;     // the phone app the wrist app belongs to
        platform::Value::Dictionary settings;  // appchanneld's
        // When set, the extension's data container, made here; the extension
        // then names its containing app.
        std::string container;
    };

    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess appregistryd, relayd, daemon;
    std::unique_ptr<corvel::testing::PhoneSimulator> phone;

    // Everything up to the phone paired: the caller may set the phone's
    // replies before startDaemon().
    bool startUpToThePhone(const Setup &setup) {
        namespace fs = std::filesystem;
        namespace appregistry = platform::appregistry;
        using corvel::testing::socketAccepting;
        using platform::Value;
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        const std::string self = fs::canonical("/proc/self/exe").string();
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        policy[self][platform::relay::kRLYClientEntitlement] = Value(true);
        policy[self][platform::relay::kRLYServicesEntitlement] = Value(Value::Array{Value(setup.plainService)});
        policy[self][appregistry::kInstallEntitlement] = Value(true);
        auto daemonEntitlements = platform::plist::readFile(APPCHANNELD_ENTITLEMENTS);
        if (!daemonEntitlements || !daemonEntitlements->asDictionary()) return false;
        policy[fs::canonical(APPCHANNELD_PATH).string()] = *daemonEntitlements->asDictionary();
        if (!corvel::testing::writeEntitlementPolicy(root, policy)) return false;
        const std::string settings = root.resolve("/var/db/appchanneld/settings.plist");
        fs::create_directories(fs::path(settings).parent_path());
        platform::plist::writeFileAtomically(settings, Value(setup.settings), platform::plist::Format::Binary);
        appregistryd = corvel::testing::ChildProcess::start(APPREGISTRYD_PATH);
        if (!corvel::testing::waitUntil(
                [] { return socketAccepting(platform::ipc::serviceSocketPath(appregistry::kServiceName)); }))
            return false;
        if (!setup.container.empty()) fs::create_directories(setup.container);
        appregistry::ApplicationRecord app;
        app.bundleID = "com.example.bench.watch";
        app.companionAppIdentifier = setup.companion;
        app.wristKitVersion = 2;
        appregistry::ApplicationRecord ext = app;
        ext.bundleID = "com.example.bench.watch.extension";
        ext.kind = appregistry::kKindExtension;
        ext.executable = self;
        if (!setup.container.empty()) {
            ext.containingAppIdentifier = app.bundleID;
            ext.dataContainer = setup.container;
        }
        if (!appregistry::installApplication(app) || !appregistry::installApplication(ext)) return false;

        relayd = corvel::testing::ChildProcess::start(RELAYD_PATH);
        if (!corvel::testing::waitUntil([] {
                return socketAccepting(platform::ipc::serviceSocketPath(platform::relay::kRelayServiceName)) &&
                       socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-relayd.link"));
            }))
            return false;
        corvel::testing::PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone = corvel::testing::PhoneSimulator::start(root, options);
        return phone && phone->pairByAdvertising();
    }

    // appchanneld, once its service takes connections.
    bool startDaemon() {
        daemon = corvel::testing::ChildProcess::start(APPCHANNELD_PATH);
        return corvel::testing::waitUntil([] {
            return corvel::testing::socketAccepting(
                platform::ipc::serviceSocketPath(platform::appconnect::kACServiceName));
        });
    }

    ~AppchannelProcesses() {
        stop(daemon);
        phone.reset();
        stop(relayd);
        stop(appregistryd);
    }

  private:
    static void stop(corvel::testing::ChildProcess &p) {
        if (!p.running()) return;
        p.signal(SIGTERM);
        p.wait(std::chrono::seconds(10));
    }
};

}  // namespace corvel::bench
