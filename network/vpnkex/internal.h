#pragma once
// What the plug-in's parts share among themselves; all of it runs on the
// plug-in queue.

#include <string>
#include <string_view>

#include "network/vpnkex/plugin.h"
#include "platform/log/log.h"
#include "platform/netext/vpn_tunnel.h"

namespace network {

const platform::log::Handle &pluginLog();

template <class... A>
void plog(const IKEv2Session &session, int level, std::string_view fmt, const A &...args) {
    platform::netext::VPNTunnelLog(session.tunnel_ref, level, fmt, args...);
}

// The record when it is still live, else null.
IKEv2Session *live_session(void *record);
IKEv2Session *live_session(const IKEv2SessionKey &key);
inline IKEv2SessionKey session_key(IKEv2Session &session) { return {&session, session.generation}; }
void set_disconnected_status(IKEv2Session &session, int code);
void report_status(IKEv2Session &session, int status);
// Flags cleared, the received configurations dropped.
void clear_configurations(IKEv2Session &session);
void start_tunnel(IKEv2Session &session);
void connect_sequence(IKEv2Session &session, const Value &options);
void disconnect_sequence(IKEv2Session &session);
void dispose_sequence(IKEv2Session &session);
void environment_event(IKEv2Session &session, int type, const Value &data);
void cancel_mobike_timer(IKEv2Session &session);

// Name resolution.
bool ikev2_resolve_server_name(IKEv2Session &session, bool *resolving);
void cancel_dns_query(IKEv2Session &session);

// Paths, wake and MOBIKE.
bool check_network_path(IKEv2Session &session);
void handle_wake_up(IKEv2Session &session);
void transport_unavailable(IKEv2Session &session, bool forced, const std::string &interfaceName);
void transport_available(IKEv2Session &session);
void saved_configuration_change(IKEv2Session &session, const Value &data);
void enter_reasserting(IKEv2Session &session);
// The scoped path: watched when the tunnel comes up, stopped at teardown.
void watch_scoped_path(IKEv2Session &session);
void stop_scoped_path_watch(IKEv2Session &session);

}  // namespace network
