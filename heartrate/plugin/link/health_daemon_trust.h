#pragma once
// Whether the peer of a link to the health daemon's service is the health
// daemon: its program holds kHealthDaemonEntitlement. A service the
// launcher holds counts as served by the program the launcher starts for
// it (platform/launch/service_identity.h). Each answer reads the
// entitlement policy (and, for a launcher's peer, the launch descriptions):
// callers keep what they learnt of a link.

#include "platform/proxy/connection.h"

namespace heartrate {

bool peerIsHealthDaemon(const platform::proxy::Connection &connection);

}  // namespace heartrate
