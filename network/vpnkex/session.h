#pragma once
// The IKEv2 plug-in's record of one tunnel. Every field is touched only on
// the plug-in queue ("IKEv2 Plugin queue").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/vpnkex/utilities.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/timer.h"
#include "platform/dnssd/addr_info.h"
#include "platform/netext/ike.h"
#include "platform/netext/protocol.h"
#include "platform/netext/vpn_tunnel.h"
#include "platform/urlload/network_paths.h"
#include "platform/value/value.h"

namespace network {

using platform::netext::JXIPSecIKERef;
using platform::netext::JXVPNProtocolIKEv2;
using platform::netext::VPNTunnelRef;

// Connection flags: all four set is a tunnel that is up.
enum : uint32_t {
    kIKEv2FlagIKEUp = 1,
    kIKEv2FlagChildUp = 2,
    kIKEv2FlagIKEConfig = 4,
    kIKEv2FlagChildConfig = 8,
    kIKEv2FlagsComplete = 15,
};

inline constexpr const char *kIKEv2ErrorDomain = "PluginIKEv2";
enum IKEv2ErrorCode : int {
    kIKEv2ErrorGeneric = 1,
    kIKEv2ErrorConfiguration = 100,
    kIKEv2ErrorResolution = 103,
    kIKEv2ErrorRedirectDisabled = 104,
    kIKEv2ErrorRedirect = 107,
};

struct IKEv2Session {
    // Tells this tunnel from a later one made at the same address.
    uint64_t generation = 0;
    VPNTunnelRef tunnel_ref = nullptr;
    JXIPSecIKERef ike_ref;
    uint32_t child_id = 0;
    std::optional<bool> on_demand_enabled;
    std::shared_ptr<JXVPNProtocolIKEv2> protocol;
    std::string server_address;
    std::string redirect_server;
    std::string redirect_address;
    std::string redirected_from;
    Value ike_config;   // an array once received
    Value child_config; // a dictionary once received
    uint32_t flags = 0;
    std::shared_ptr<platform::netext::VirtualInterface> virtual_interface;
    std::string account_name;
    std::string password;  // wiped whenever it is replaced or dropped
    std::unique_ptr<platform::dispatch::PersistentTimer> ike_timer, child_timer;
    uint32_t if_index = 0;
    uint32_t path_status = 0;
    bool force_recheck = false, path_has_ipv4 = false, path_has_ipv6 = false, path_has_dns = false;
    bool nat_detected = false;
    bool is_mobile = false;
    uint32_t redirect_count = 0;
    std::shared_ptr<JXRepeatingEvent> redirect_window;
    std::shared_ptr<platform::dispatch::TimerSource> mobike_timer;
    uint32_t mobike_attempt = 0;
    bool scoped_path_lost = false;
    // The path over the tunnel's interface, watched while the tunnel is up.
    std::shared_ptr<platform::urlload::NetworkPathWatch> scoped_path_watch;
    // The running name query and its retries.
    platform::dnssd::DNSServiceRef dns_query;
    uint32_t dns_retries = 0;
    bool dns_got_ipv4 = false, dns_got_ipv6 = false;
    // Moves on whenever the query ends: a retry due later runs only if
    // nothing (a disconnect, a new resolution, transport loss) ended it since.
    uint64_t dns_round = 0;

    IKEv2Session() = default;
    IKEv2Session(IKEv2Session &&) = default;
    IKEv2Session &operator=(IKEv2Session &&) = delete;
    ~IKEv2Session() { JXWipeString(password); }
};

// What closures keep of a record: it finds the record only while that very
// tunnel lives.
struct IKEv2SessionKey {
    IKEv2Session *record = nullptr;
    uint64_t generation = 0;
};

}  // namespace network
