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

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/appregistry/app_registry.h"
#include "platform/launch/daemon_frame.h"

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

int install(const platform::launch::DaemonFrame::Arguments &a) {
    reg::ApplicationRecord r{a[0], a[1], {}, {}};
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--background")
            r.backgroundModes.push_back(reg::kBackgroundModeExternalAccessory);
        else
            r.supportedAccessoryProtocols.push_back(a[i]);
    }
    platform::Error error;
    return done(reg::installApplication(r, &error), error);
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-appregistryd");
    frame.addVerb("install", "<bundle ID> <name> [protocol ...] [--background]", 2, SIZE_MAX,
                  [](const auto &a) { return install(a); });
    frame.addVerb("uninstall", "<bundle ID>", 1, 1, [](const auto &a) {
        platform::Error error;
        return done(reg::uninstallApplication(a[0], &error), error);
    });
    frame.addVerb("list", "", 0, 0, [](const auto &) { return list(); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(reg::kServiceName, "com.ovrin.corvel-appregistryd.apps", error);
        auto server = listener ? reg::AppRegistryServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
