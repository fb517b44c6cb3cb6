// assetpulld: app icons from the resource cache or the paired phone. Started
// on demand by the service launcher at the first request, a purge request,
// or a message from the phone; runs until SIGTERM.

#include <csignal>
#include <cstdlib>

#include "companion/agents/assetpulld/trg_daemon.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"

using namespace platform;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("assetpulld").refuseArguments(argc, argv)) return *status;
    static const auto *log = new log::Handle("com.ovrin.assetpulld", "main");
    std::signal(SIGPIPE, SIG_IGN);
    log->notice("setting up signal handler for %s", "SIGTERM");
    // SIGINT too: a Ctrl-C of the launcher's terminal reaches its whole group.
    dispatch::handleStopSignals([](int signal) {
        if (signal == SIGTERM) log->notice("exiting on SIGTERM");
        std::_Exit(0);
    }, {SIGTERM, SIGINT});
    Error error;
    static auto daemon = companion::TRGDaemon::create(&error);
    if (!daemon) {
        log->error("Cannot start: %@", error);
        return 1;
    }
    dispatch::RunLoop::main().run();
    return 0;
}
