// corvel-appregistryd: the registry of installed apps
// (platform/appregistry/app_registry.h has the protocol).
//
//   corvel-appregistryd             serves "com.ovrin.corvel-appregistryd"
//   corvel-appregistryd install <bundle ID> <display name> [protocol ...] [--background]
//                                   installs an app (--background: it talks to
//                                   accessories in the background)
//   corvel-appregistryd uninstall <bundle ID>
//   corvel-appregistryd list
//
// It stops on SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace reg = platform::appregistry;

namespace {

int done(bool ok, const platform::Error &error) {
    if (ok) return 0;
    std::fprintf(stderr, "corvel-appregistryd: %s\n", error.localizedDescription().c_str());
    return 1;
}

int list() {
    platform::Error error;
    auto apps = reg::installedApplications(&error);
    if (!error.domain().empty()) return done(false, error);
    for (const auto &a : apps) {
        std::printf("%s  \"%s\"", a.bundleID.c_str(), a.displayName.c_str());
        for (const auto &p : a.supportedAccessoryProtocols) std::printf("  %s", p.c_str());
        for (const auto &m : a.backgroundModes) std::printf("  [%s]", m.c_str());
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    platform::Error error;
    if (command == "install" && argc >= 4) {
        reg::ApplicationRecord r{argv[2], argv[3], {}, {}};
        for (int i = 4; i < argc; ++i) {
            if (std::string(argv[i]) == "--background")
                r.backgroundModes.push_back(reg::kBackgroundModeExternalAccessory);
            else
                r.supportedAccessoryProtocols.push_back(argv[i]);
        }
        return done(reg::installApplication(r, &error), error);
    }
    if (command == "uninstall" && argc == 3) return done(reg::uninstallApplication(argv[2], &error), error);
    if (command == "list" && argc == 2) return list();
    if (argc != 1) {
        std::fprintf(stderr,
                     "usage: corvel-appregistryd [install <bundle ID> <name> [protocol ...] [--background] | "
                     "uninstall <bundle ID> | list]\n");
        return 2;
    }

    platform::log::Handle log("com.ovrin.corvel-appregistryd", "main");
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);
    auto listener = platform::launch::ServiceListener::create(
        reg::kServiceName, platform::dispatch::Queue::createSerial("com.ovrin.corvel-appregistryd.apps"), &error);
    auto server = listener ? reg::AppRegistryServer::createWithListener(listener->listener()) : nullptr;
    if (!server) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    platform::dispatch::RunLoop::main().run();
    server->cancel();
    log.notice("Stopped");
    return 0;
}
