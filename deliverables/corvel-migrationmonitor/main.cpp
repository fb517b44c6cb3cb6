// corvel-migrationmonitor: the data-migration monitor app
// ("com.ovrin.DataMigrationMonitor") that upgradeshiftd puts in front of the
// shell while the migrator plug-ins run. It quits at
// "com.ovrin.DataMigrationMonitor.terminate", or at once when the name's
// state says it was posted before the monitor listened.

#include <cstdio>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("corvel-migrationmonitor").refuseArguments(argc, argv)) return *status;
    const platform::log::Handle log("com.ovrin.DataMigrationMonitor", "main");
    int token = -1;
    const uint32_t status = platform::notify::registerDispatch(
        "com.ovrin.DataMigrationMonitor.terminate", &token, platform::dispatch::Queue::main(), [&log](int) {
            log.notice("Asked to quit; quitting");
            platform::dispatch::RunLoop::main().stop();
        });
    if (status != platform::notify::kStatusOK) {
        log.error("Cannot hear the quit notification (%u)", status);
        return 1;
    }
    // A quit posted before we listened is still in the name's state.
    uint64_t state = 0;
    if (platform::notify::getState(token, &state) == platform::notify::kStatusOK && state != 0) {
        log.notice("Asked to quit before we listened; quitting");
        platform::notify::cancel(token);
        return 0;
    }
    log.notice("Data migration monitor running");
    platform::dispatch::RunLoop::main().run();
    platform::notify::cancel(token);
    return 0;
}
