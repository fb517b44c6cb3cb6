#pragma once
// The peers a finished PIN exchange saved: identifier, info, access list
// and long-term public key, kept in one owner-only property list under the
// data root; and this device's own long-term signing key beside them.

#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::srppairing {

inline constexpr const char *kPeersPath = "/private/var/root/Library/Pairing/peers.plist";
inline constexpr const char *kIdentityPath = "/private/var/root/Library/Pairing/identity.key";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.srppairing";

struct Peer {
    std::string identifier;
    Value::Dictionary info;
    Value::Dictionary accessList;
    Bytes publicKey;  // Ed25519, 32 bytes; empty for a peer saved without one
};

// Every saved peer; none (with error) when the file cannot be read.
std::optional<std::vector<Peer>> copyPeers(Error *error = nullptr);
// Merges the peer's info and access list into the saved one of that
// identifier (a new one when there is none); a null value removes the entry.
// A non-empty public key replaces the saved one.
bool savePeer(const Peer &peer, Error *error = nullptr);
bool removePeer(const std::string &identifier, Error *error = nullptr);

}  // namespace platform::srppairing
