#pragma once
// The refresh core's own service, packaged inside the downloaded component
// as "<service>.nbx", and osrefreshd's one connection to it. The component
// is downloaded code: nothing of it runs until the update signer's trust
// cache lists its executable's hash, its bundle lies inside the component
// with every file sealed by its signature, and the kernel took the trust
// cache. It then runs as a launcher job of its own, started by osrefreshd's
// first connection to its service.
//
// The core's service answers "PingService", and "CreateServiceEndpoint"
// with an endpoint of itself under "ServiceEndpoint"
// (platform::ipc::Listener::makeEndpoint); clients get such endpoints.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/update/update_ipc.h"

namespace software::update {

inline constexpr const char *kRefreshCoreServiceName = "com.ovrin.DiroziDurevivoDerazi.RefreshCoreService";
inline constexpr const char *kRefreshCoreEndpointCommand = "CreateServiceEndpoint";
inline constexpr const char *kRefreshCoreEndpointKey = "ServiceEndpoint";
inline constexpr const char *kRefreshCoreEndpointReplyKey = "RefreshCoreServiceEndPoint";

// The service bundle's executable, as a device path, when the bundle is
// "<directory>/<service>.nbx" with no link on the way, its code's signature
// holds over every file of it, and its executable's hash is among trusted.
std::optional<std::string> verify_refresh_core_bundle(const std::string &directory,
                                                      const std::vector<platform::Bytes> &trusted);

// An endpoint of the core connection for one client (an Fd value), the
// connection made first when there is none; null when no core could be
// reached. Runs on the daemon queue.
Value copy_refresh_core_endpoint(const Value *attributes);
// The trust cache was handed to the kernel and the service registered.
bool refresh_core_is_loaded();

// Peers without the helpers' entitlement, told to resend before a restart.
void track_refresh_core_peer(const std::shared_ptr<Connection> &peer);
void forget_refresh_core_peer(const Connection *peer);
// Once the core is loaded, every tracked peer is sent "ResendMessage" and
// the process ends with status 0 when each has had it (30 s at most);
// nothing happens before. Runs on the daemon queue.
void run_refresh_core_restart_check();

}  // namespace software::update
