// accycarrierd: owns the accessory transports, detects the protocol each
// accessory speaks and relays bytes between the ports and accylinkd.

#include "accessory/transport/server/transport_server.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/daemon_frame.h"
#include "platform/locale/locale_preferences.h"

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("accycarrierd").refuseArguments(argc, argv)) return *status;
    // SIGINT and SIGTERM become a stop on the main queue, so the run loop
    // shuts the platform down in order. Set up before the server starts any
    // thread, so none of them takes the signals. The main queue turns only
    // while the server runs: a signal that comes after it has ended (it
    // also ends by itself, on a language change) stops nothing, rather than
    // making a new server while the process exits.
    platform::dispatch::handleStopSignals([](int) {
        platform::dispatch::Queue::main()->async(
            [] { accessory::ACPTransportServer::sharedACPTransportServer()->stopServer(0); });
    });

    // The alerts' texts follow the user's language list, read at each
    // start: a change of language ends the daemon, and the next start
    // speaks the new one.
    platform::bundle::setPreferredLanguages(platform::locale::preferredLanguages());
    // Another accycarrierd serving the carrier's service: this one ends with 1.
    return accessory::ACPTransportServer::sharedACPTransportServer()->run() ? 0 : 1;
}
