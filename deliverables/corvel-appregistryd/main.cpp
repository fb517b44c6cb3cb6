// corvel-appregistryd: the registry of installed apps
// (platform/appregistry/app_registry.h has the protocol).
//
//   corvel-appregistryd             serves "com.ovrin.corvel-appregistryd"
//   corvel-appregistryd install <bundle ID> <display name> [protocol ...] [--background]
//                                   installs an app (--background: it talks to
//                                   accessories in the background)
//   corvel-appregistryd install-bundle <folder> [--type User|System|Internal]
//                       [--vendor NAME] [--item NAME] [--tag TAG]...
//                       [--companion ID] [--containing ID] [--wristkit N]
//                       [--team ID] [--sdk VERSION]
//                                   installs the app bundle at the device
//                                   folder (in an application folder); a
//                                   wrist app names its phone app, an
//                                   extension its wrist app (making it an
//                                   extension), a guest app its framework
//                                   version
//   corvel-appregistryd uninstall <bundle ID>
//   corvel-appregistryd set-state <bundle ID> <restricted|removed-system-app|valid>=<yes|no>...
//   corvel-appregistryd install-plugin <folder>
//                                   registers the plug-in bundle at the folder
//                                   (device path, or the folder on this machine)
//   corvel-appregistryd remove-plugin <folder>
//   corvel-appregistryd rebuild     a new app database: every app is reported anew
//   corvel-appregistryd list
//
// It stops on SIGTERM or SIGINT.

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/base/parse_number.h"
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

int usage(const char *what) {
    std::fprintf(stderr, "corvel-appregistryd: %s\n", what);
    return 2;
}

int installBundle(const platform::launch::DaemonFrame::Arguments &a) {
    std::string type = reg::kBundleTypeUser, vendor, item;
    std::vector<std::string> tags;
    std::string companion, containing, team, sdk;
    int64_t wristKit = 0;
    for (size_t i = 1; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return usage("an option lacks its value");
        if (a[i] == "--type") {
            type = a[i + 1];
            if (type != reg::kBundleTypeUser && type != reg::kBundleTypeSystem && type != reg::kBundleTypeInternal)
                return usage("--type is User, System or Internal");
        }
        else if (a[i] == "--companion") companion = a[i + 1];
        else if (a[i] == "--containing") containing = a[i + 1];
        else if (a[i] == "--team") team = a[i + 1];
        else if (a[i] == "--sdk") sdk = a[i + 1];
        else if (a[i] == "--wristkit") {
            const auto n = platform::parseInteger(a[i + 1], 0, INT64_MAX);
            if (!n) return usage("--wristkit takes a version number");
            wristKit = *n;
        }
        else if (a[i] == "--vendor") vendor = a[i + 1];
        else if (a[i] == "--item") item = a[i + 1];
        else if (a[i] == "--tag") tags.push_back(a[i + 1]);
        else return usage("unknown option");
    }
    platform::Error error;
    auto record = reg::applicationRecordForBundleFolder(a[0], type, &error);
    if (!record) return done(false, error);
    record->vendorName = vendor;
    record->itemName = item;
    record->tags = tags;
    record->companionAppIdentifier = companion;
    if (!containing.empty()) {
        record->kind = reg::kKindExtension;
        record->containingAppIdentifier = containing;
    }
    record->wristKitVersion = wristKit;
    record->teamIdentifier = team;
    record->sdkVersion = sdk;
    return done(reg::installApplication(*record, &error), error);
}

int setState(const platform::launch::DaemonFrame::Arguments &a) {
    reg::ApplicationStateChange change;
    for (size_t i = 1; i < a.size(); ++i) {
        const size_t eq = a[i].find('=');
        const std::string key = a[i].substr(0, eq), value = eq == std::string::npos ? "" : a[i].substr(eq + 1);
        if (value != "yes" && value != "no") return usage("a state is <name>=yes or <name>=no");
        const bool on = value == "yes";
        if (key == "restricted") change.isRestricted = on;
        else if (key == "removed-system-app") change.isRemovedSystemApp = on;
        else if (key == "valid") change.isValid = on;
        else return usage("unknown state");
    }
    platform::Error error;
    return done(reg::setApplicationState(a[0], change, &error), error);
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
    frame.addVerb("install-bundle",
                  "<folder> [--type User|System|Internal] [--vendor NAME] [--item NAME] [--tag TAG]... "
                  "[--companion ID] [--containing ID] [--wristkit N] [--team ID] [--sdk VERSION]",
                  1, SIZE_MAX, [](const auto &a) { return installBundle(a); });
    frame.addVerb("set-state", "<bundle ID> <restricted|removed-system-app|valid>=<yes|no>...", 2, SIZE_MAX,
                  [](const auto &a) { return setState(a); });
    frame.addVerb("install-plugin", "<folder>", 1, 1, [](const auto &a) {
        platform::Error error;
        auto record = reg::registerPlugInAtPath(a[0], &error);
        if (record) std::printf("%s\n", record->uuid.string().c_str());
        return done(record.has_value(), error);
    });
    frame.addVerb("remove-plugin", "<folder>", 1, 1, [](const auto &a) {
        platform::Error error;
        return done(reg::unregisterPlugInAtPath(a[0], &error), error);
    });
    frame.addVerb("rebuild", "", 0, 0, [](const auto &) {
        platform::Error error;
        return done(reg::rebuildRegistry(&error), error);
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
