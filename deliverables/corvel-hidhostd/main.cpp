// corvel-hidhostd: the HID plug-in host. For every HID device in the device
// registry it loads the plug-in bundles of the HID plug-in folder (and of
// each --plugins FOLDER given) whose matching fits, and keeps the one with
// the highest probe score (platform/hid/plugin_host.h). The launcher starts
// it when a HID device appears (its launch description's matching event);
// SIGTERM or SIGINT stops it.

#include <string>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/devreg/launch_events.h"
#include "platform/hid/plugin_host.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace {
constexpr const char *kPluginFolder = "/System/Library/HIDPlugins";
}

int main(int argc, char **argv) {
    using namespace platform;
    launch::DaemonFrame frame("corvel-hidhostd");
    frame.setExitAtOnceWhenStopped();
    hid::PlugInHost::Options options;
    options.pluginDirectories.push_back(paths::resolve(kPluginFolder));
    frame.setOptions("[--plugins FOLDER]...", [&options](const auto &words) {
        for (size_t i = 0; i < words.size(); i += 2) {
            if (words[i] != "--plugins" || i + 1 >= words.size()) return false;
            options.pluginDirectories.push_back(words[i + 1]);
        }
        return true;
    });
    return frame.serve(argc, argv, [&options](launch::DaemonFrame &daemon, Error *error) {
        // The event that started us names a device the host finds by itself.
        devreg::setEventStreamHandler(devreg::kMatchingEventStream, nullptr, [log = daemon.log()](const Value &event) {
            log.info("started for device 0x%llx",
                     static_cast<unsigned long long>(event.get(devreg::kIOMatchLaunchServiceIDKey)
                                                         ? event.get(devreg::kIOMatchLaunchServiceIDKey)->uintValue()
                                                         : 0));
        });
        auto host = hid::PlugInHost::create(options, error);
        if (!host) return false;
        daemon.log().notice("hosting HID plug-ins from %u folders",
                            static_cast<unsigned>(options.pluginDirectories.size()));
        // The registry drops this process's notifications when it goes (the
        // frame ends the process at once); asking it now could wait on a
        // registry that is stopping too.
        daemon.atStop([host] {});
        return true;
    });
}
