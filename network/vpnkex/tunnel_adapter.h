#pragma once
// The plug-in's own host services: each forwards to the tunnel agent of the
// record it is given, for hosts built around an agent. The process-wide
// record's services are these functions, so a plug-in's calls to the
// platform's VPNTunnel… services on it reach its agent.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/netext/vpn_tunnel.h"
#include "platform/value/value.h"

namespace network {

using TunnelInterfaceHandler = std::function<void(platform::netext::VPNTunnelRef tunnel, void *pluginData,
                                                  std::shared_ptr<platform::netext::VirtualInterface> interface)>;

// The record's agent; a null record is a plug-in bug, logged, and the
// process-wide record stands in.
std::shared_ptr<platform::netext::VPNTunnelAgent> tunnel_ref_to_agent(platform::netext::VPNTunnelRef tunnel,
                                                                      const char *caller);

void JXVPNTunnelSetStatus(platform::netext::VPNTunnelRef tunnel, int status, const platform::Error *error);
bool JXVPNTunnelSetPersistentData(platform::netext::VPNTunnelRef tunnel, int type, const platform::Value &data);
platform::Value JXVPNTunnelCopyPersistentData(platform::netext::VPNTunnelRef tunnel, int type);
bool JXVPNTunnelFetchCredentialComplete(platform::netext::VPNTunnelRef tunnel, int status,
                                        const platform::Value &credential);
bool JXVPNTunnelSetConfigurationEntities(platform::netext::VPNTunnelRef tunnel, const platform::Value &entities);
bool JXVPNTunnelSetTunnelSocket(platform::netext::VPNTunnelRef tunnel, int socket);
// The data path's crypto is the host's; these do nothing and answer 0.
int JXVPNTunnelCryptoEnable(platform::netext::VPNTunnelRef tunnel);
int JXVPNTunnelCryptoDisable(platform::netext::VPNTunnelRef tunnel);
int JXVPNTunnelCryptoAddConfigurations(platform::netext::VPNTunnelRef tunnel, const platform::Value &configurations);
int JXVPNTunnelCryptoRemoveConfigurations(platform::netext::VPNTunnelRef tunnel, const platform::Value &configurations);
int JXVPNTunnelCryptoGenerateIndex(platform::netext::VPNTunnelRef tunnel);
int JXVPNTunnelCryptoStopDataTraffic(platform::netext::VPNTunnelRef tunnel);
int JXVPNTunnelCryptoStartDataTraffic(platform::netext::VPNTunnelRef tunnel);
bool JXVPNTunnelClearConfiguration(platform::netext::VPNTunnelRef tunnel);
bool JXVPNTunnelIPCSendMessage(platform::netext::VPNTunnelRef tunnel, int ignored, int type,
                               const platform::Value &message);
int JXVPNTunnelUpdatePlugin(platform::netext::VPNTunnelRef tunnel);
void JXVPNTunnelEnvironmentEventComplete(platform::netext::VPNTunnelRef tunnel, int result);
// Levels 2 and 3 are failures, 4 debug; a built-in plug-in writes the VPN
// log, any other the system log.
void JXVPNTunnelLog(platform::netext::VPNTunnelRef tunnel, int level, const std::string &text);
// {"MTU": n} of the interface a socket goes out on; null when the socket
// has none.
platform::Value JXVPNTunnelCopySocketInfo(platform::netext::VPNTunnelRef tunnel, int socket);
platform::Value JXVPNTunnelCopyConfiguration(platform::netext::VPNTunnelRef tunnel);
platform::Value JXVPNTunnelCopyVendorData(platform::netext::VPNTunnelRef tunnel);
platform::Value JXVPNTunnelCopyConfigurationName(platform::netext::VPNTunnelRef tunnel);
void JXVPNTunnelIncrementDataSent(platform::netext::VPNTunnelRef tunnel, uint64_t packets, uint64_t bytes,
                                  uint64_t errors);
void JXVPNTunnelIncrementDataReceived(platform::netext::VPNTunnelRef tunnel, uint64_t packets, uint64_t bytes,
                                      uint64_t errors);
bool JXVPNTunnelOpenVirtualInterface(platform::netext::VPNTunnelRef tunnel, int type, uint64_t maxPendingPackets,
                                     TunnelInterfaceHandler handler);

// An interface's MTU, 1500 when it cannot be read.
int interface_mtu(const std::string &name);

}  // namespace network

extern "C" {
// The process-wide record, filled once: its services are the adapter's, its
// agent is the host's to set.
platform::netext::VPNTunnelRef JXVPNTunnelGetGlobalTunnelRef();
}
