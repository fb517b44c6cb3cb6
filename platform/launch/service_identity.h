#pragma once
// Who serves a named service, as its clients may judge it. The kernel names
// as the peer of a client connection the process that listened on the
// socket. For a service the launcher holds, that is the launcher (it
// listened before it started the program and handed the socket over), so
// the launcher speaks for the program: a peer whose program holds
// kServiceOwnerEntitlement is taken to be the program that the installed
// launch description of the service names. No other process can serve a
// name the launcher holds (it keeps the socket and its lock).

#include <string_view>

#include "platform/ipc/peer_identity.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kServiceOwnerEntitlement = "com.ovrin.corvel-launchd.service-owner";

// The entitlement of the program serving serviceName, whose connection's
// peer is given: the peer's own, or, when the peer is the launcher, that of
// the program its launch description for the service names. Null when none.
Value serviceProgramEntitlement(const ipc::PeerIdentity &peer, std::string_view serviceName,
                                std::string_view entitlement);
// True when that entitlement is the boolean true.
bool serviceProgramHasEntitlement(const ipc::PeerIdentity &peer, std::string_view serviceName,
                                  std::string_view entitlement);

}  // namespace platform::launch
