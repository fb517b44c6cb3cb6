// accycarrierd: owns the accessory transports, detects the protocol each
// accessory speaks and relays bytes between the ports and accylinkd.

#include "accessory/transport/server/transport_server.h"
#include "platform/dispatch/stop_signals.h"

int main() {
    // SIGINT and SIGTERM stop the server from a thread of their own, so the
    // run loop shuts the platform down in order. Set up before the server
    // starts any thread, so none of them takes the signals.
    platform::dispatch::handleStopSignals(
        [](int) { accessory::ACPTransportServer::sharedACPTransportServer()->stopServer(0); });

    accessory::ACPTransportServer::sharedACPTransportServer()->run();
    return 0;
}
