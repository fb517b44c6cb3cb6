#pragma once
// The daemon side of the messaging relay and of the paired-device registry,
// as corvel-relayd runs them. One object serves:
//   - the relay service (relay_protocol.h) for clients holding
//     kRLYClientEntitlement, each only for the services its
//     kRLYServicesEntitlement lists;
//   - the registry service for clients holding kTRRegistryEntitlement
//     (changes need kTRPairingEntitlement);
//   - the link socket (link/link_frame.h) for phones, and one LinkPeer per
//     paired phone.
// Messages wait in an SQLite store under the data root (link_peer.h says
// what waits for its commits); the registry is a property list beside the
// pairings' data-store folders. A message for a
// service that no client has open is kept and raises the service's launch
// event (RLYLaunchEventNameForService).
//
// All state lives on one serial queue.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"

namespace platform::relay::server {

inline constexpr const char *kRelayStorePath = "/var/mobile/Library/Relay/relay.db";
inline constexpr const char *kRelayResourceFolder = "/var/mobile/Library/Relay/Resources";
inline constexpr const char *kRegistryPath = "/var/mobile/Library/DeviceRegistry/registry.plist";
inline constexpr const char *kPairingStoreFolder = "/var/mobile/Library/DeviceRegistry/Pairings";

struct RelayServerOptions {
    // Empty: the device paths above, under the data root.
    std::string storePath;
    std::string resourceFolder;
    std::string registryPath;
    std::string pairingStoreFolder;
    // How long a switch of the active device waits for the clients' acknowledgements.
    std::chrono::milliseconds switchAckTimeout{10000};
    // How long store writes no client waits for (incoming messages, their
    // acknowledgements, outcomes) may wait to share a commit; the peer hears
    // its acknowledgements that much later. Tests lengthen it to see what a
    // kill before the commit leaves.
    std::chrono::milliseconds commitDelay{5};
    // Called for an unpair with obliterate, once the unpair has happened
    // (device empty when none was paired). The default asks the erase
    // service kObliterationServiceName for "ObliterateDataPartition" (the
    // relay holds its entitlement).
    std::function<void(const std::string &device)> obliterate;
};

inline constexpr const char *kObliterationServiceName = "com.ovrin.mobile.obliteration";

class RelayServer : public std::enable_shared_from_this<RelayServer> {
  public:
    // Binds the services and the link socket; null with error when another
    // relay holds them or the store cannot be opened.
    static std::shared_ptr<RelayServer> create(RelayServerOptions options, Error *error = nullptr);
    ~RelayServer();
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;

    // Stops serving: listeners and links close, the link socket is removed.
    void cancel();
    std::shared_ptr<dispatch::Queue> queue() const;
    // Sends whose sender is remembered until their outcome comes.
    size_t sendersAwaitingOutcomeForTesting() const;

    struct Impl;

  private:
    struct Private {};

  public:
    RelayServer(Private, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::relay::server
