#include <arpa/inet.h>

#include <chrono>

#include "network/vpnkex/ike_config.h"
#include "network/vpnkex/internal.h"

namespace network {

namespace netext = platform::netext;

namespace {

constexpr uint32_t kDNSRetries = 3;
constexpr auto kDNSRetryDelay = std::chrono::seconds(2);

}  // namespace

void cancel_dns_query(IKEv2Session &session) {
    if (session.dns_query) platform::dnssd::DNSServiceRefDeallocate(session.dns_query);
    session.dns_query.reset();
    session.dns_got_ipv4 = session.dns_got_ipv6 = false;
    ++session.dns_round;
}

void ikev2_dns_callback(const platform::dnssd::DNSServiceRef &query, uint32_t flags, uint32_t ifIndex, int32_t error,
                        const std::string &hostname, const sockaddr *address, uint32_t ttl, const IKEv2SessionKey &context);

// The name to reach: a redirect target, else the configured server.
bool ikev2_resolve_server_name(IKEv2Session &session, bool *resolving) {
    *resolving = false;
    if (!session.protocol) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: null connect data", __func__);
        return false;
    }
    const std::string server =
        !session.redirect_server.empty() ? session.redirect_server : session.protocol->serverAddress;
    if (server.empty()) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: invalid VPN server in connect data", __func__);
        return false;
    }
    const char *type = ikev2_identifier_type(server);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: server %@, type %@", __func__, server, type);
    const bool redirecting = !session.redirect_server.empty();
    if (std::string_view(type) == "IDAddress" && JXGetAddressFamilyFromString(server) != 0) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: server IP address available", __func__);
        (redirecting ? session.redirect_address : session.server_address) = server;
        return true;
    }
    if (session.if_index) plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: Outgoing ifIndex %d", __func__,
                               session.if_index);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: Resolving domain name %@ via ifIndex %d", __func__,
         server, session.if_index);
    cancel_dns_query(session);
    namespace dnssd = platform::dnssd;
    const IKEv2SessionKey record = session_key(session);
    dnssd::DNSServiceRef query;
    if (dnssd::DNSServiceGetAddrInfo(&query, dnssd::kDNSServiceFlagsSuppressUnusable, session.if_index,
                                     dnssd::kDNSServiceProtocol_IPv4 | dnssd::kDNSServiceProtocol_IPv6, server,
                                     [record](const dnssd::DNSServiceRef &q, uint32_t flags, uint32_t ifIndex,
                                              int32_t error, const std::string &hostname, const sockaddr *address,
                                              uint32_t ttl) {
                                         ikev2_dns_callback(q, flags, ifIndex, error, hostname, address, ttl, record);
                                     }) != dnssd::kDNSServiceErr_NoError) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: failed to query DNS", __func__);
        return false;
    }
    session.dns_query = query;
    if (dnssd::DNSServiceSetDispatchQueue(query, ikev2_plugin_queue()) != dnssd::kDNSServiceErr_NoError) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: failed to dispatch DNS query", __func__);
        cancel_dns_query(session);
        return false;
    }
    *resolving = true;
    return true;
}

void ikev2_dns_callback(const platform::dnssd::DNSServiceRef &query, uint32_t flags, uint32_t ifIndex, int32_t error,
                        const std::string &hostname, const sockaddr *address, uint32_t ttl, const IKEv2SessionKey &context) {
    IKEv2Session *found = live_session(context);
    if (!found) return;
    IKEv2Session &session = *found;
    plog(session, netext::kVPNLogProgress,
         "IKEv2 Plugin: ikev2_dns_callback: sdRef %X, flags %X, ifIndex %d, error %d, hostname %s, addr %X, ttl=%d",
         reinterpret_cast<uintptr_t>(query.get()), flags, ifIndex, error, hostname,
         reinterpret_cast<uintptr_t>(address), ttl);
    if (query != session.dns_query) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: waiting for reply for query %X, but got %X",
             __func__, reinterpret_cast<uintptr_t>(session.dns_query.get()), reinterpret_cast<uintptr_t>(query.get()));
        return;
    }
    if (error == platform::dnssd::kDNSServiceErr_NoError && !(flags & platform::dnssd::kDNSServiceFlagsAdd)) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: ignore non-Add record", __func__);
        return;
    }
    // An error reply carries no address; its family is the one not yet heard.
    int family = address ? address->sa_family : (session.dns_got_ipv4 ? AF_INET6 : AF_INET);
    if (error == platform::dnssd::kDNSServiceErr_NoError) {
        if (!address) {
            plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: Null address", __func__);
            cancel_dns_query(session);
            set_disconnected_status(session, kIKEv2ErrorResolution);
            return;
        }
        if (family != AF_INET && family != AF_INET6) {
            plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: invalid address family %d", __func__, family);
            cancel_dns_query(session);
            set_disconnected_status(session, kIKEv2ErrorResolution);
            return;
        }
    }
    if (family == AF_INET) {
        session.dns_got_ipv4 = true;
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: got IPv4 result", __func__);
    } else {
        session.dns_got_ipv6 = true;
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: got IPv6 result", __func__);
    }
    if (error != platform::dnssd::kDNSServiceErr_NoError) {
        if (!(session.dns_got_ipv4 && session.dns_got_ipv6)) {
            plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: wait for more", __func__);
            return;
        }
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: We got error for both IPv4 and IPv6: Error %d",
             __func__, error);
        cancel_dns_query(session);
        if (session.dns_retries < kDNSRetries) {
            plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Retry DNS Query (retry %d)", session.dns_retries);
            ++session.dns_retries;
            const IKEv2SessionKey record = session_key(session);
            const uint64_t round = session.dns_round;
            ikev2_plugin_queue()->after(kDNSRetryDelay, [record, round] {
                IKEv2Session *s = live_session(record);
                if (!s || s->dns_round != round) return;
                bool resolving = false;
                if (!ikev2_resolve_server_name(*s, &resolving))
                    plog(*s, netext::kVPNLogFailure, "IKEv2 Plugin: Attempt to query DNS failed");
                else if (!resolving && s->redirect_server.empty()) start_tunnel(*s);
            });
            return;
        }
        session.dns_retries = 0;
        set_disconnected_status(session, kIKEv2ErrorResolution);
        return;
    }
    auto text = JXCreateAddressString(address, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (!text) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %s: failed to convert IP address to string", __func__);
        cancel_dns_query(session);
        set_disconnected_status(session, kIKEv2ErrorResolution);
        return;
    }
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: %s: got IP address %s: %@", __func__,
         family == AF_INET ? "IPv4" : "IPv6", *text);
    cancel_dns_query(session);
    session.dns_retries = 0;
    if (session.redirect_server.empty()) {
        session.server_address = *text;
        start_tunnel(session);
        return;
    }
    session.redirect_address = *text;
    int code = 0;
    if (!ikev2_tunnel_bringup(session, &code)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: dns callback: fail to bringup tunnel after redirect");
        set_disconnected_status(session, code);
        return;
    }
    clear_configurations(session);
    report_status(session, netext::kVPNTunnelStatusConnecting);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: dns callback:: bringing up tunnel after redirect");
}

}  // namespace network
