/*
 * Keeps a daemon alive on its main run loop and turns a stop signal into a normal return.
 */
#include "platform/urlload/daemon.h"

#include <csignal>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"

namespace platform::urlload {

int daemonMain(int, char **) {
    // A write to a peer that has gone now fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    dispatch::RunLoop::main().run();
    return 0;
}

}  // namespace platform::urlload
