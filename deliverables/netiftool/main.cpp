// netiftool: network services for the device's network interfaces, run by
// hand, persistently (-p), or by the launcher for a registry matching event.

#include <string>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "system/services/netiftool/netiftool.h"

int main(int argc, char **argv) {
    sys::Netiftool tool;
    if (!tool.parseArguments(std::vector<std::string>(argv + 1, argv + argc))) {
        if (!tool.settings().launchEvents) return -1;
        // Registered for the event: it still arrives and ends the process.
        tool.registerLaunchEvents();
        platform::dispatch::RunLoop::main().run();
        return -1;
    }
    return tool.run();
}
