#pragma once
// The IKEv2 VPN plug-in: the entry points a VPN host finds by name, and the
// tunnel machinery behind them. One session record per tunnel; all of its
// work runs on the serial queue "IKEv2 Plugin queue", where engine
// notifications, name answers and timers arrive too. A callback finds its
// record among the live records, so nothing reaches a disposed one.

#include <cstdint>
#include <memory>

#include "network/vpnkex/session.h"
#include "platform/dispatch/queue.h"
#include "platform/netext/vpn_tunnel.h"
#include "platform/value/value.h"

// Exported under these names; the host resolves them in the bundle.
extern "C" {
bool Plugin_VPNTunnelInit(platform::netext::VPNTunnelRef tunnel, const platform::Value *object, void **pluginData);
void Plugin_VPNTunnelConnect(platform::netext::VPNTunnelRef tunnel, void *pluginData,
                             const platform::Value *options);
void Plugin_VPNTunnelDisconnect(platform::netext::VPNTunnelRef tunnel, void *pluginData);
void Plugin_VPNTunnelAuthenticateComplete(platform::netext::VPNTunnelRef tunnel, void *pluginData, int status,
                                          const platform::Value *answer);
void Plugin_VPNTunnelEnvironmentEvent(platform::netext::VPNTunnelRef tunnel, void *pluginData, int type,
                                      const platform::Value *data);
void Plugin_VPNTunnelDispose(platform::netext::VPNTunnelRef tunnel, void *pluginData);
}

namespace network {

inline constexpr const char *kIKEv2PluginQueueLabel = "IKEv2 Plugin queue";
std::shared_ptr<platform::dispatch::Queue> ikev2_plugin_queue();

// Connect options and their keys.
inline constexpr const char *kIKEv2OptionsKey = "IKEv2";
inline constexpr const char *kIKEv2ConfigurationKey = "Configuration";
inline constexpr const char *kIKEv2OnDemandEnabledKey = "OnDemandEnabled";
inline constexpr const char *kIKEv2AccountNameKey = "AccountName";
inline constexpr const char *kIKEv2PasswordKey = "Password";

// On the plug-in queue.
bool ikev2_tunnel_bringup(IKEv2Session &session, int *error);
bool ikev2_tunnel_teardown(IKEv2Session &session, int *error);
void ikev2_callback(const JXIPSecIKERef &ike, uint32_t childID, uint32_t code, const Value *data, void *context);
// The entities pushed when the tunnel comes up; null without the
// configurations or the protocol.
Value ikev2_create_network_entities(const IKEv2Session &session);
// Included routes of one family (ipv6 false: IPv4); null for none.
Value create_included_routes(const IKEv2Session &session, const std::string &gateway, bool ipv6,
                             bool *defaultRoute);
void set_ike_lifetime_timer(IKEv2Session &session);
void set_child_lifetime_timer(IKEv2Session &session);
void cancel_rekey_timers(IKEv2Session &session);

}  // namespace network
