/*
 * Forwards a VPN plug-in's calls on a tunnel record to the agent that record holds, and builds the
 * one record the whole process shares. A forwarder first resolves its record through
 * tunnel_ref_to_agent, which turns null into the shared record, and falls back to a fixed answer
 * when no agent is set. Apart from authentication, the shared record's service callbacks lead back
 * into these same functions, so a call through the record and a direct call end at the same agent.
 * The socket and MTU helpers stand apart: they ask the kernel and use no agent.
 */
#include "network/vpnkex/tunnel_adapter.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/vpnkex/prompts.h"
#include "platform/log/log.h"

// Keeps the marked functions in the dynamic symbol table even in a build whose default visibility
// is hidden, so separately loaded code can still link to them.
#define VPNKEX_EXPORT __attribute__((visibility("default")))

namespace network {

namespace netext = platform::netext;
using platform::Value;

namespace {

constexpr int kDefaultMTU = 1500;

// Callers pass their own __LINE__ and __func__, since expanding them in here would name this
// helper instead. The format cuts the function name at 30 characters and pads the line number to
// four.
void log_line(platform::log::Level level, int line, const char *function, const std::string &text) {
    netext::vpnLog().log(level, "%.30s:%-4d %s", function, line, text);
}

// The index of the interface a socket is bound to, else of the one holding
// its local address; 0 when neither is known.
unsigned socket_interface_index(int socket) {
    int bound = 0;
    socklen_t length = sizeof(bound);
    // The kernel reports 0 for a socket with no interface binding, so that case and a failed call
    // both fall through to the search by address.
    if (getsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length) == 0 && bound > 0)
        return static_cast<unsigned>(bound);
    // sockaddr_storage is large enough for either family, so one getsockname call serves IPv4 and
    // IPv6, and ss_family then tells which layout to read.
    sockaddr_storage local;
    std::memset(&local, 0, sizeof(local));
    socklen_t localLength = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &localLength) != 0) return 0;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    // The loop ends at the first match because index turns nonzero; real interface indexes start
    // at 1, which leaves 0 free to mean not found. If a matching name no longer resolves,
    // if_nametoindex gives 0 and the search goes on.
    for (ifaddrs *a = list; a && !index; a = a->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read. The family check also makes the casts below valid.
        if (!a->ifa_addr || a->ifa_addr->sa_family != local.ss_family) continue;
        bool same = false;
        if (local.ss_family == AF_INET) {
            same = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr ==
                   reinterpret_cast<const sockaddr_in *>(&local)->sin_addr.s_addr;
        } else {
            // Just the 16 address bytes are compared: the socket's own sockaddr also carries a
            // port, which an interface entry has no counterpart for.
            same = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr)->sin6_addr,
                               &reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_addr, sizeof(in6_addr)) == 0;
        }
        if (same) index = if_nametoindex(a->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

}  // namespace

// The returned shared_ptr keeps the agent alive for the length of the caller's work. It is empty
// when the record has no agent set, which is why callers test it. The caller argument serves the
// log alone and names the service that was handed the null.
VPNKEX_EXPORT std::shared_ptr<netext::VPNTunnelAgent> tunnel_ref_to_agent(netext::VPNTunnelRef tunnel,
                                                                          const char *caller) {
    if (!tunnel) {
        netext::vpnLog().notice("%.30s:%-4d Bug in VPN plugin: NULL VPNTunnelRef passed to %s", __FILE_NAME__, __LINE__,
                                caller);
        // The getter builds the record on first use and does not return null, so the dereference
        // below holds.
        tunnel = JXVPNTunnelGetGlobalTunnelRef();
    }
    return tunnel->agent;
}

// A null error is sent as code 0, so the agent cannot tell it from an error whose code is 0.
// Nothing of the error but its code is passed on.
VPNKEX_EXPORT void JXVPNTunnelSetStatus(netext::VPNTunnelRef tunnel, int status, const platform::Error *error) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__))
        agent->sendStatusWithDisconnectError(status, error ? error->code() : 0);
}

// The agent takes the data first and the type second, the reverse of this signature. False covers
// both a missing agent and a false from the agent.
VPNKEX_EXPORT bool JXVPNTunnelSetPersistentData(netext::VPNTunnelRef tunnel, int type, const Value &data) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent && agent->sendSetPersistentDataOfType(data, type);
}

VPNKEX_EXPORT Value JXVPNTunnelCopyPersistentData(netext::VPNTunnelRef tunnel, int type) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent ? agent->copyPersistentDataOfType(type) : Value();
}

// True with or without an agent, so the result does not tell whether the credential was passed on.
VPNKEX_EXPORT bool JXVPNTunnelFetchCredentialComplete(netext::VPNTunnelRef tunnel, int status,
                                                      const Value &credential) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__))
        agent->sendFetchCredentialCompleteWithStatusCredential(status, credential);
    return true;
}

VPNKEX_EXPORT bool JXVPNTunnelSetConfigurationEntities(netext::VPNTunnelRef tunnel, const Value &entities) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent && agent->sendSetConfigurationEntities(entities);
}

VPNKEX_EXPORT bool JXVPNTunnelSetTunnelSocket(netext::VPNTunnelRef tunnel, int socket) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent && agent->sendSetDelegateInterface(socket);
}

// The record goes unnamed in this group because it is not read, so a null one is neither logged
// nor replaced here.
VPNKEX_EXPORT int JXVPNTunnelCryptoEnable(netext::VPNTunnelRef) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoDisable(netext::VPNTunnelRef) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoAddConfigurations(netext::VPNTunnelRef, const Value &) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoRemoveConfigurations(netext::VPNTunnelRef, const Value &) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoGenerateIndex(netext::VPNTunnelRef) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoStopDataTraffic(netext::VPNTunnelRef) {
    return 0;
}
VPNKEX_EXPORT int JXVPNTunnelCryptoStartDataTraffic(netext::VPNTunnelRef) {
    return 0;
}

VPNKEX_EXPORT bool JXVPNTunnelClearConfiguration(netext::VPNTunnelRef tunnel) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__)) agent->sendClearConfiguration();
    return true;
}

// The unnamed int is dropped: the message and its type are all that reach the agent.
VPNKEX_EXPORT bool JXVPNTunnelIPCSendMessage(netext::VPNTunnelRef tunnel, int, int type, const Value &message) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent && agent->sendIPCMessageWithType(message, type);
}

VPNKEX_EXPORT int JXVPNTunnelUpdatePlugin(netext::VPNTunnelRef) {
    return 0;
}

VPNKEX_EXPORT void JXVPNTunnelEnvironmentEventComplete(netext::VPNTunnelRef tunnel, int result) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__)) agent->sendEnvironmentEventComplete(result);
}

VPNKEX_EXPORT void JXVPNTunnelLog(netext::VPNTunnelRef tunnel, int level, const std::string &text) {
    namespace log = platform::log;
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    // A record without an agent takes the system log route, since there is no agent to say that
    // the plug-in is built in.
    if (agent && agent->builtInPlugin()) {
        if (level == 2 || level == 3)
            log_line(log::Level::Error, __LINE__, __func__, text);
        else if (level == 4)
            log_line(log::Level::Debug, __LINE__, __func__, text);
        else
            log_line(log::Level::Info, __LINE__, __func__, text);
        return;
    }
    const int priority = level == 2 || level == 4 ? log::kPriorityError
                         : level == 3             ? log::kPriorityWarning
                                                  : log::kPriorityInfo;
    // The text is an argument to "%s" and not the format itself, so percent signs in a plug-in's
    // message are printed as they are.
    log::syslog(priority, "%s", text);
}

VPNKEX_EXPORT int interface_mtu(const std::string &name) {
    int mtu = kDefaultMTU;
    // The socket is just a handle for the ioctl and is neither bound nor connected. Its family
    // need not match the traffic, because the MTU belongs to the interface.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return mtu;
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    // The strict comparison leaves at least one zero byte of the memset as terminator: with a
    // 16-byte ifr_name, up to 15 characters fit. A longer name keeps the default without a query.
    if (name.size() < sizeof(request.ifr_name)) {
        std::memcpy(request.ifr_name, name.data(), name.size());
        if (ioctl(probe, SIOCGIFMTU, &request) == 0) {
            mtu = request.ifr_mtu;
        } else {
            log_line(platform::log::Level::Error, __LINE__, __func__,
                     platform::format("%s: ioctl(SIOCGIFMTU, %s) failed: %s", __func__, name, std::strerror(errno)));
        }
    }
    ::close(probe);
    return mtu;
}

// Goes from socket to index, index to name, and name to MTU. Failure in either of the first two
// steps gives a null Value, while a failed MTU read still gives a dictionary, holding 1500.
VPNKEX_EXPORT Value JXVPNTunnelCopySocketInfo(netext::VPNTunnelRef, int socket) {
    const unsigned index = socket_interface_index(socket);
    if (!index) {
        log_line(platform::log::Level::Error, __LINE__, __func__,
                 platform::format("%s: unable to get interface for socket", __func__));
        return {};
    }
    char name[IF_NAMESIZE + 1] = {};
    if (!if_indextoname(index, name)) {
        log_line(platform::log::Level::Error, __LINE__, __func__,
                 platform::format("%s: ifindextoname(%d) failed: %s", __func__, index, std::strerror(errno)));
        return {};
    }
    Value info = Value::dictionary();
    info.set("MTU", interface_mtu(name));
    return info;
}

VPNKEX_EXPORT Value JXVPNTunnelCopyConfiguration(netext::VPNTunnelRef tunnel) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent ? agent->copyConfigurationDictionary() : Value();
}

VPNKEX_EXPORT Value JXVPNTunnelCopyVendorData(netext::VPNTunnelRef tunnel) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent ? agent->copyVendorData() : Value();
}

VPNKEX_EXPORT Value JXVPNTunnelCopyConfigurationName(netext::VPNTunnelRef tunnel) {
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    return agent ? agent->copyConfigurationName() : Value();
}

// Shares one agent method with JXVPNTunnelIncrementDataReceived; the last argument picks the
// direction, true for outbound.
VPNKEX_EXPORT void JXVPNTunnelIncrementDataSent(netext::VPNTunnelRef tunnel, uint64_t packets, uint64_t bytes,
                                                uint64_t errors) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__))
        agent->incrementTransmittedPacketsBytesErrorsOutbound(packets, bytes, errors, true);
}

VPNKEX_EXPORT void JXVPNTunnelIncrementDataReceived(netext::VPNTunnelRef tunnel, uint64_t packets, uint64_t bytes,
                                                    uint64_t errors) {
    if (auto agent = tunnel_ref_to_agent(tunnel, __func__))
        agent->incrementTransmittedPacketsBytesErrorsOutbound(packets, bytes, errors, false);
}

VPNKEX_EXPORT bool JXVPNTunnelOpenVirtualInterface(netext::VPNTunnelRef tunnel, int type, uint64_t maxPendingPackets,
                                                   TunnelInterfaceHandler handler) {
    // tunnel_ref_to_agent replaces a null only in its own copy of the pointer, so the substitution
    // is repeated here for the callback. The original pointer still goes to it below, so that a
    // null gets logged.
    netext::VPNTunnelRef record = tunnel ? tunnel : JXVPNTunnelGetGlobalTunnelRef();
    auto agent = tunnel_ref_to_agent(tunnel, __func__);
    if (!agent) return true;
    agent->sendVirtualInterfaceRequestWithTypeMaxPendingPacketsCompletionHandler(
        type, maxPendingPackets, [record, handler = std::move(handler)](std::shared_ptr<netext::VirtualInterface> i) {
            // pluginData is read when the callback runs, so a value set after the request is the
            // one handed over. When no interface arrives, the handler is not called.
            if (i && handler) handler(record, record->pluginData, std::move(i));
        });
    return true;
}

}  // namespace network

// The first caller builds the record and simultaneous callers wait for it, as for any
// function-local static. The builder must not call this getter, directly or through a service,
// because re-entering a static's own initialisation is undefined; it may store the lambdas, which
// run later.
extern "C" VPNKEX_EXPORT platform::netext::VPNTunnelRef JXVPNTunnelGetGlobalTunnelRef() {
    namespace netext = platform::netext;
    // Never destroyed: the host and late callbacks may reach it during exit.
    static netext::_VPNTunnel *const record = [] {
        auto *r = new netext::_VPNTunnel();
        auto &s = r->services;
        // The services capture r, which is not null, so calls made through the record skip the
        // null fallback and its log entry.
        s.setStatus = [r](int status, const platform::Error *error) {
            network::JXVPNTunnelSetStatus(r, status, error);
        };
        s.log = [r](int level, const std::string &message) { network::JXVPNTunnelLog(r, level, message); };
        s.authenticate = [r](const platform::Value &request) { return JXVPNTunnelAuthenticate(r, &request); };
        s.clearConfiguration = [r] { return network::JXVPNTunnelClearConfiguration(r); };
        s.setConfigurationEntities = [r](const platform::Value &entities) {
            return network::JXVPNTunnelSetConfigurationEntities(r, entities);
        };
        s.environmentEventComplete = [r](int result) { network::JXVPNTunnelEnvironmentEventComplete(r, result); };
        // The record's handler type takes just the interface, so this wrapper drops the record and
        // pluginData that JXVPNTunnelOpenVirtualInterface passes along.
        s.openVirtualInterface = [r](int type, uint64_t maxPending, netext::VirtualInterfaceHandler handler) {
            return network::JXVPNTunnelOpenVirtualInterface(
                r, type, maxPending,
                [handler = std::move(handler)](netext::VPNTunnelRef, void *,
                                               std::shared_ptr<netext::VirtualInterface> interface) {
                    handler(std::move(interface));
                });
        };
        return r;
    }();
    return record;
}
