// pairedrelayd: lets a service on the paired phone reach a TCP port on the
// wrist's loopback interface through a device stream. Started by the service
// launcher when the phone's relay sends it a message; runs until SIGTERM.

#include <csignal>
#include <cstdlib>

#include "companion/agents/pairedrelayd/cpx_logging.h"
#include "companion/agents/pairedrelayd/cpx_rly_relay.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

using namespace platform;
using namespace companion;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("pairedrelayd").refuseArguments(argc, argv)) return *status;
    std::signal(SIGPIPE, SIG_IGN);
    if (prefs::copyValue(kCPXPreferenceDomain, "EnableDebugLogging").boolValue()) {
        CPXSetLogLevel(kCPXLogLevelDebug);
        CPX_LOG(5, "Debug logging is enabled");
    }
    CPX_LOG(7, "pairedrelayd built at %s %s started", __DATE__, __TIME__);
    // SIGINT too: a Ctrl-C of the launcher's terminal reaches its whole group.
    dispatch::handleStopSignals([](int signal) {
        if (signal == SIGTERM) CPX_LOG(5, "Got SIGTERM, exiting now.");
        std::_Exit(0);
    }, {SIGTERM, SIGINT});
    // Made before the run loop: what the relay held for us arrives once it is our delegate.
    auto relay = CPXRLYRelayQuib::defaultCPXRLYRelayQuib();
    (void)relay;
    // The relay's launch events only start us: the messages come from the relay itself.
    launch::setEventStreamHandler(launch::kNotificationEventStream, dispatch::Queue::main(), [](const Value &) {});
    dispatch::RunLoop::main().run();
    return 0;
}
