// corvel-hidhostd: the HID plug-in host. For every HID device in the device
// registry it loads the plug-in bundles of the HID plug-in folder (and of
// each --plugins FOLDER given) whose matching fits, and keeps the one with
// the highest probe score (platform/hid/plugin_host.h). The launcher starts
// it when a HID device appears (its launch description's matching event);
// SIGTERM or SIGINT stops it.

#include <signal.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/devreg/launch_events.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/hid/plugin_host.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace {
constexpr const char *kPluginFolder = "/System/Library/HIDPlugins";
}

int main(int argc, char **argv) {
    using namespace platform;
    log::Handle log("com.ovrin.corvel-hidhostd", "main");
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    hid::PlugInHost::Options options;
    options.pluginDirectories.push_back(paths::resolve(kPluginFolder));
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) != "--plugins") {
            log.error("usage: corvel-hidhostd [--plugins FOLDER]...");
            return 2;
        }
        options.pluginDirectories.push_back(argv[i + 1]);
    }
    // The event that started us names a device the host finds by itself.
    devreg::setEventStreamHandler(devreg::kMatchingEventStream, nullptr, [log](const Value &event) {
        log.info("started for device 0x%llx",
                 static_cast<unsigned long long>(event.get(devreg::kIOMatchLaunchServiceIDKey)
                                                     ? event.get(devreg::kIOMatchLaunchServiceIDKey)->uintValue()
                                                     : 0));
    });
    Error error;
    auto host = hid::PlugInHost::create(options, &error);
    if (!host) {
        log.error("Cannot start: %@", error);
        return 1;
    }
    log.notice("hosting HID plug-ins from %u folders", static_cast<unsigned>(options.pluginDirectories.size()));
    dispatch::RunLoop::main().run();
    log.notice("Stopped");
    // The registry drops this process's notifications when it goes; asking
    // it now could wait on a registry that is stopping too.
    std::_Exit(0);
}
