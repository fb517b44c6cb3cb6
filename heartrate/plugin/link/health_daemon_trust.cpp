/*
 * Judges a link's peer by its process identity first, then by the entitlement of the program
 * behind the service.
 */
#include "heartrate/plugin/link/health_daemon_trust.h"

#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/launch/service_identity.h"

namespace heartrate {

bool peerIsHealthDaemon(const platform::proxy::Connection &connection) {
    const platform::ipc::PeerIdentity peer = connection.peer();
    // Without a pid or an executable there is no program to look up, so the answer is no.
    if (peer.pid() <= 0 || peer.executable.empty()) return false;
    return platform::launch::serviceProgramHasEntitlement(peer, kVigorliteServiceName, kHealthDaemonEntitlement);
}

}  // namespace heartrate
