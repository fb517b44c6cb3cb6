#pragma once
// Accessories that carry app protocols on a transport of their own: the
// transport daemon tells when one comes; its app-protocol interfaces are in
// the device registry, below the transport's service.

#include <cstdint>

namespace accessory {

// Makes the port and connection of the transport whose service has the
// upstream registry ID, declares a protocol for each of its interfaces, and
// attaches the accessory. False when the service is not in the registry.
bool Acp2AttachEAProtocolTransport(uint64_t upstreamID);

}  // namespace accessory
