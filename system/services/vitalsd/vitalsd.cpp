/*
 * Picks the directory for the health data, builds the daemon on it and hands the main thread to
 * the main run loop. The choice is made once, before the daemon exists, and its kind also decides
 * the launch message and whether a time change is observed. That observer is registered before the
 * daemon starts and cancelled after the run loop returns.
 */
#include "system/services/vitalsd/vitalsd.h"

#include <memory>

#include "platform/devicefacts/device_facts.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/health/daemon_plugin.h"
#include "platform/health/store.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace sys {

namespace {

const platform::log::Handle &healthLog() {
    static const platform::log::Handle handle("com.ovrin.health", "vitalsd");
    return handle;
}

std::string systemBuild() {
    return platform::devicefacts::stringAnswer("BuildVersion").value_or("");
}

}  // namespace

VitalsdDirectory chooseVitalsdDirectory() {
    // On an ordinary install the preference is not even read. On an internal one, a value that is
    // not a string, or an empty string, falls through to the choices below.
    if (platform::osvariant::hasInternalContent("com.ovrin.health")) {
        const platform::Value custom = platform::prefs::copyValue(kVitalsdDomain, kHealthHomeDirectoryKey);
        // A device path, under the data root as every other.
        if (custom.isString() && !custom.stringValue().empty())
            return {VitalsdDirectory::kCustom, platform::paths::resolve(custom.stringValue())};
    }
    if (auto demo = platform::health::demoDataDirectory()) return {VitalsdDirectory::kDemoData, *demo};
    return {VitalsdDirectory::kContainer, platform::paths::resolve("/var/mobile") + "/Library"};
}

int vitalsdMain() {
    const VitalsdDirectory choice = chooseVitalsdDirectory();
    auto daemon = platform::health::VKHealthDaemon::createWithHealthDirectoryMedicalIDDirectory(choice.directory,
                                                                                               choice.directory);
    if (choice.kind == VitalsdDirectory::kContainer)
        healthLog().notice("vitalsd launched%@ on %@", std::string(), systemBuild());
    else
        healthLog().notice("vitalsd launched%@ on %@ with custom Health directory %@", std::string(), systemBuild(),
                           choice.directory);
    // Stays negative unless a registration fills it in, which is how the end of the function knows
    // whether to cancel; zero counts as a registered token.
    int token = -1;
    if (choice.kind == VitalsdDirectory::kDemoData) {
        // The handler holds the daemon weakly, so the registration does not keep it alive, and a
        // notification after its end does nothing.
        std::weak_ptr<platform::health::VKHealthDaemon> weak = daemon;
        const uint32_t status = platform::notify::registerDispatch(
            kSignificantTimeChangeNotification, &token, platform::dispatch::Queue::main(), [weak](int) {
                if (auto d = weak.lock()) d->terminateCleanlyWithReason(kDemoDataTerminationReason);
            });
        // A failed registration is only logged; the daemon still starts, without the observer.
        if (status != platform::notify::kStatusOK)
            healthLog().error("Cannot observe %s (%u)", kSignificantTimeChangeNotification, status);
    }
    daemon->start();
    platform::dispatch::RunLoop::main().run();
    if (token >= 0) platform::notify::cancel(token);
    return 0;
}

}  // namespace sys
