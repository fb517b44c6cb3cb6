// vitalsd: the health daemon object in its directory (the container's, a
// custom one on an internal install, or the demo data's), on the main run
// loop until the launcher stops it or, with demo data, a significant time
// change ends it.

#include <csignal>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "system/services/vitalsd/vitalsd.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("vitalsd").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // The launcher's stop ends the run loop, so the daemon object goes with
    // the process's own end rather than under a signal.
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    return sys::vitalsdMain();
}
