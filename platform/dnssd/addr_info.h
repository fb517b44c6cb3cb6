#pragma once
// Address queries in the manner of the DNS service discovery interface: a
// query for a host name's IPv4 and IPv6 addresses, bound to an interface
// (0: any), answered on a dispatch queue with one reply per family (an
// address with kDNSServiceFlagsAdd, or an error).
//
// Answers come from the process's script when it has one for the name and
// family (addresses or an error, after a delay); an address literal answers
// itself; else the hosts file, then the name servers (c-ares, on the query's
// interface when it names one, with the system's resolver settings). Tests
// and the VPN host's control script names; nothing else needs the network.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::dnssd {

class AddrInfoQuery;
using DNSServiceRef = std::shared_ptr<AddrInfoQuery>;

enum : uint32_t {
    kDNSServiceFlagsAdd = 0x2,
    kDNSServiceFlagsSuppressUnusable = 0x8000,
};
enum : uint32_t {
    kDNSServiceProtocol_IPv4 = 0x1,
    kDNSServiceProtocol_IPv6 = 0x2,
};
enum : int32_t {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_NoSuchRecord = -65554,
};

using DNSServiceGetAddrInfoReply =
    std::function<void(const DNSServiceRef &query, uint32_t flags, uint32_t interfaceIndex, int32_t error,
                       const std::string &hostname, const sockaddr *address, uint32_t ttl)>;

// Made, not started: replies begin once a queue is set.
int32_t DNSServiceGetAddrInfo(DNSServiceRef *query, uint32_t flags, uint32_t interfaceIndex, uint32_t protocols,
                              const std::string &hostname, DNSServiceGetAddrInfoReply reply);
int32_t DNSServiceSetDispatchQueue(const DNSServiceRef &query, std::shared_ptr<dispatch::Queue> queue);
// No reply is delivered once it returns on the query's queue.
void DNSServiceRefDeallocate(const DNSServiceRef &query);

// The script: family 4 or 6.
struct ScriptedAnswer {
    std::vector<std::string> addresses;
    int32_t error = kDNSServiceErr_NoError;
    std::chrono::milliseconds delay{0};
};
void setScriptedAnswer(const std::string &hostname, int family, ScriptedAnswer answer);
void clearScriptedAnswers();
// Name servers asked in place of the system's ("127.0.0.1:5300,…"); empty:
// the system's again. For tests with a server of their own.
void setNameServers(const std::string &servers);

}  // namespace platform::dnssd
