#pragma once
// Whether an address is one of the public internet's: not loopback, not of
// a private, shared or link-local range, not unspecified or broadcast (an
// IPv4 address mapped into IPv6 is judged as itself). Loads made for
// another device hold to it, so that device cannot make this one reach
// its own neighbours.

struct sockaddr;

namespace platform::urlload {

// False for anything but an IPv4 or IPv6 address.
bool isPublicAddress(const sockaddr *address);

}  // namespace platform::urlload
