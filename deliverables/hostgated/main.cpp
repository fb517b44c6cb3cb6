// hostgated: pairs with hosts on USB, through the phone's proxy or the
// network, opens their sessions inside TLS and answers their requests.

#include <csignal>

#include "platform/launch/daemon_frame.h"
#include "system/hostgate/hostgated.h"

int main(int argc, char **argv) {
    // Threads may still serve connections while the process exits.
    static auto *daemon = new sys::daemon_context;
    platform::launch::DaemonFrame frame("hostgated");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &f, platform::Error *error) {
        // Added first: a start that gives up for a stop is ended by it too.
        f.atStop([] { sys::hostgated_stop(daemon); });
        daemon->stopping = f.stopCheck();
        return sys::hostgated_start(daemon, error);
    });
}
