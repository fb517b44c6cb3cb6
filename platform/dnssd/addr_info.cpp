/*
 * Looks up the IPv4 and IPv6 addresses of a host name and hands them to a reply callback on a
 * queue the caller picks. A query does nothing until it is given that queue; then each requested
 * family is answered separately, from a scripted table if it has an entry, otherwise by a blocking
 * lookup on the global queue. That lookup tries a literal address, then the hosts file, then the
 * name servers through c-ares. Results and errors alike go through deliver, which drops them once
 * the query is cancelled. One mutex guards the scripted table and the name server list, which all
 * queries share.
 */
#include "platform/dnssd/addr_info.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dnssd/dns_reply.h"

namespace platform::dnssd {

// State of one query. Blocks that still have to work on it hold a shared pointer, so it outlives
// the caller's own reference until the last of them has run.
class AddrInfoQuery : public std::enable_shared_from_this<AddrInfoQuery> {
  public:
    std::string hostname;
    uint32_t interfaceIndex = 0;
    uint32_t protocols = 0;
    DNSServiceGetAddrInfoReply reply;
    // Null until DNSServiceSetDispatchQueue; deliver uses it unchecked, so it must be set before
    // any answer starts.
    std::shared_ptr<dispatch::Queue> queue;
    // Atomic because the resolving thread polls it while another thread may set it. It is never
    // reset.
    std::atomic<bool> cancelled{false};
    bool started = false;
};

namespace {

constexpr uint32_t kScriptedTTL = 60;
// Host names are at most 253 characters.
constexpr size_t kMaxHostname = 253;

// Guards both script() and nameServers(). They return references to shared objects, so hold it for
// as long as the reference is used, not just for the call.
std::mutex gScriptMutex;
std::map<std::pair<std::string, int>, ScriptedAnswer> &script() {
    // Never freed, so a lookup still running while the process exits does not touch a destroyed
    // map.
    static auto *answers = new std::map<std::pair<std::string, int>, ScriptedAnswer>;
    return *answers;
}

std::string &nameServers() {
    static auto *servers = new std::string;
    return *servers;
}

// Any family other than 4 is parsed as IPv6. The storage is zeroed first, so the port and, for
// IPv6, the scope id are 0 in the result.
std::optional<sockaddr_storage> parseAddress(const std::string &text, int family) {
    sockaddr_storage out;
    std::memset(&out, 0, sizeof(out));
    if (family == 4) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
        v4->sin_family = AF_INET;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
        if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
        v6->sin6_family = AF_INET6;
    }
    return out;
}

// The block owns a copy of the address, and the pointer passed to the reply points into that copy:
// it is valid only during the callback. Errors carry a null address and no Add flag.
void deliver(const DNSServiceRef &query, int32_t error, std::optional<sockaddr_storage> address, uint32_t ttl) {
    query->queue->async([query, error, address, ttl] {
        // Tested when the block runs, not when it is queued, so answers already waiting at the
        // time of a cancel are dropped too.
        if (query->cancelled) return;
        const sockaddr *sa = address ? reinterpret_cast<const sockaddr *>(&*address) : nullptr;
        query->reply(query, error == kDNSServiceErr_NoError ? kDNSServiceFlagsAdd : 0u, query->interfaceIndex, error,
                     query->hostname, sa, ttl);
    });
}

// Timeouts, refusals and cancelled lookups all fall into the default and are reported as unknown
// errors.
int32_t errorOf(int aresStatus) {
    switch (aresStatus) {
    case ARES_SUCCESS: return kDNSServiceErr_NoError;
    case ARES_ENOTFOUND: return kDNSServiceErr_NoSuchName;
    case ARES_ENODATA: return kDNSServiceErr_NoSuchRecord;
    default: return kDNSServiceErr_Unknown;
    }
}

void initLibrary() {
    // The two families of one query may resolve at the same time on different threads, and the
    // library's global setup must run once, before any channel is made.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Shared between resolve and its c-ares callback. It lives on resolve's stack, so the channel must
// be finished with it before resolve returns.
struct Lookup {
    int family = 4;
    bool done = false;
    int32_t error = kDNSServiceErr_Unknown;
    std::vector<ResolvedAddress> *addresses = nullptr;
};

void lookupDone(void *arg, int status, int, unsigned char *reply, int length) {
    auto *lookup = static_cast<Lookup *>(arg);
    if (lookup->done) return;
    lookup->done = true;
    // The sign of length is checked before the cast, as a negative value would become a huge size.
    lookup->error = status == ARES_SUCCESS && length >= 0
                        ? addressesFromReply(reply, static_cast<size_t>(length), lookup->family, lookup->addresses)
                        : errorOf(status);
}

// Answers from the hosts file; false when it has no entry of the family.
bool fromHostsFile(ares_channel channel, const std::string &hostname, int family,
                   std::vector<ResolvedAddress> *addresses) {
    hostent *entry = nullptr;
    if (ares_gethostbyname_file(channel, hostname.c_str(), family == 4 ? AF_INET : AF_INET6, &entry) != ARES_SUCCESS ||
        !entry)
        return false;
    // The list ends with a null pointer. Entries are copied out because the hostent is freed
    // below.
    for (char **a = entry->h_addr_list; a && *a; ++a) {
        ResolvedAddress resolved;
        std::memset(&resolved.address, 0, sizeof(resolved.address));
        if (family == 4 && entry->h_addrtype == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&resolved.address);
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_addr, *a, sizeof(in_addr));
        } else if (family == 6 && entry->h_addrtype == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&resolved.address);
            v6->sin6_family = AF_INET6;
            std::memcpy(&v6->sin6_addr, *a, sizeof(in6_addr));
        } else {
            continue;
        }
        addresses->push_back(resolved);
    }
    ares_free_hostent(entry);
    // Right only if the vector was empty on entry, as it is when resolve calls this.
    return !addresses->empty();
}

// How long one wait for the name servers lasts at most, so a cancelled
// query lets its thread go soon.
constexpr int kCancelCheckMs = 100;

// Blocks until there is an answer, an error or a cancel. From the moment the channel exists, each
// return path must destroy it.
int32_t resolve(const AddrInfoQuery &query, int family, std::vector<ResolvedAddress> *addresses) {
    if (auto literal = parseAddress(query.hostname, family)) {
        addresses->push_back({*literal, 0});
        return kDNSServiceErr_NoError;
    }
    if (parseAddress(query.hostname, family == 4 ? 6 : 4)) return kDNSServiceErr_NoSuchRecord;
    initLibrary();
    ares_channel channel = nullptr;
    ares_options options;
    std::memset(&options, 0, sizeof(options));
    options.timeout = 2000;
    options.tries = 2;
    // Only the fields named in the mask are read. ARES_OPT_TIMEOUTMS makes the 2000 milliseconds
    // rather than seconds.
    if (ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
        return kDNSServiceErr_Unknown;
    {
        std::lock_guard lock(gScriptMutex);
        if (!nameServers().empty() && ares_set_servers_ports_csv(channel, nameServers().c_str()) != ARES_SUCCESS) {
            ares_destroy(channel);
            return kDNSServiceErr_Unknown;
        }
    }
    // Index 0 leaves the lookup unbound. An unknown index is noticed only here, so BadParam then
    // arrives through the reply callback.
    if (query.interfaceIndex) {
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(query.interfaceIndex, name)) {
            ares_destroy(channel);
            return kDNSServiceErr_BadParam;
        }
        ares_set_local_dev(channel, name);
    }
    if (fromHostsFile(channel, query.hostname, family, addresses)) {
        ares_destroy(channel);
        return kDNSServiceErr_NoError;
    }
    Lookup lookup;
    lookup.family = family;
    lookup.addresses = addresses;
    // The callback may run before this call returns, so lookup has to be filled in first; the loop
    // below is then skipped.
    ares_search(channel, query.hostname.c_str(), ns_c_in, family == 4 ? ns_t_a : ns_t_aaaa, lookupDone, &lookup);
    while (!lookup.done) {
        if (query.cancelled) {
            // Runs lookupDone for the pending query while lookup still exists, which sets done and
            // an unknown error.
            ares_cancel(channel);
            break;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i), writable = ARES_GETSOCK_WRITABLE(bits, i);
            if (!readable && !writable) continue;
            fds[count].fd = sockets[i];
            fds[count].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
            fds[count].revents = 0;
            ++count;
        }
        timeval cap{0, kCancelCheckMs * 1000};
        timeval wait{};
        timeval *next = ares_timeout(channel, &cap, &wait);
        // Rounded up to whole milliseconds: 1500 microseconds gives (1500 + 999) / 1000 = 2.
        // Rounding down would turn waits below one millisecond into 0 and spin until the deadline.
        const long long ms = next ? next->tv_sec * 1000LL + (next->tv_usec + 999) / 1000 : kCancelCheckMs;
        const int ready = poll(fds, count, static_cast<int>(std::clamp(ms, 0LL, static_cast<long long>(INT_MAX))));
        if (ready <= 0) {
            // With no socket ready, c-ares still has to be called so that it can notice expired
            // tries, resend or give up; otherwise the lookup would never end.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            // Errors and hang-ups are passed on as readable, so c-ares meets the failure when it
            // reads. Ignored, they would make poll return at once again and again.
            const bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                            fds[i].revents & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    ares_destroy(channel);
    return lookup.done ? lookup.error : kDNSServiceErr_Unknown;
}

void answerFamily(const DNSServiceRef &query, int family) {
    std::optional<ScriptedAnswer> scripted;
    {
        std::lock_guard lock(gScriptMutex);
        auto it = script().find({query->hostname, family});
        // Copied so the lock is released before anything is sent, and a later change to the table
        // does not affect this answer.
        if (it != script().end()) scripted = it->second;
    }
    if (scripted) {
        auto send = [query, family, answer = *scripted] {
            if (answer.error != kDNSServiceErr_NoError || answer.addresses.empty()) {
                // A script with neither error nor addresses counts as no such record, so the
                // caller still gets a reply.
                deliver(query, answer.error ? answer.error : kDNSServiceErr_NoSuchRecord, std::nullopt, 0);
                return;
            }
            for (const std::string &text : answer.addresses) {
                auto address = parseAddress(text, family);
                if (address) deliver(query, kDNSServiceErr_NoError, address, kScriptedTTL);
                else deliver(query, kDNSServiceErr_Unknown, std::nullopt, 0);
            }
        };
        // A delay of ages (from a test script) waits for ever: its
        // nanoseconds would overflow.
        constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
        // The largest delay that fits is 9223372036854 ms; one more, times 1000000, would exceed
        // 64-bit nanoseconds. A zero or negative delay sends straight away.
        if (scripted->delay.count() > 0)
            query->queue->after(scripted->delay >= kLongest ? std::chrono::nanoseconds::max()
                                                            : std::chrono::nanoseconds(scripted->delay),
                                send);
        else send();
        return;
    }
    // Resolving blocks: off the query's queue.
    dispatch::Queue::global()->async([query, family] {
        if (query->cancelled) return;
        std::vector<ResolvedAddress> addresses;
        const int32_t error = resolve(*query, family, &addresses);
        if (error != kDNSServiceErr_NoError) {
            deliver(query, error, std::nullopt, 0);
            return;
        }
        for (const ResolvedAddress &a : addresses) deliver(query, kDNSServiceErr_NoError, a.address, a.ttl);
    });
}

}  // namespace

// Only checks and stores the request; *query is written on success alone. A name with an embedded
// NUL is refused because c_str() would silently cut it there. Protocols of 0 asks for both
// families.
int32_t DNSServiceGetAddrInfo(DNSServiceRef *query, uint32_t, uint32_t interfaceIndex, uint32_t protocols,
                              const std::string &hostname, DNSServiceGetAddrInfoReply reply) {
    if (!query || !reply || hostname.empty() || hostname.size() > kMaxHostname ||
        hostname.find('\0') != std::string::npos)
        return kDNSServiceErr_BadParam;
    auto made = std::make_shared<AddrInfoQuery>();
    made->hostname = hostname;
    made->interfaceIndex = interfaceIndex;
    made->protocols = protocols ? protocols : (kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6);
    made->reply = std::move(reply);
    *query = std::move(made);
    return kDNSServiceErr_NoError;
}

// Starts the query, once: a second call gets BadParam. With both families, a host that has only
// IPv4 addresses yields those and a separate error for IPv6.
int32_t DNSServiceSetDispatchQueue(const DNSServiceRef &query, std::shared_ptr<dispatch::Queue> queue) {
    if (!query || !queue || query->started) return kDNSServiceErr_BadParam;
    query->queue = std::move(queue);
    query->started = true;
    if (query->protocols & kDNSServiceProtocol_IPv4) answerFamily(query, 4);
    if (query->protocols & kDNSServiceProtocol_IPv6) answerFamily(query, 6);
    return kDNSServiceErr_NoError;
}

// Frees nothing itself. A lookup waiting in poll sees the flag at its next pass, within about 100
// ms.
void DNSServiceRefDeallocate(const DNSServiceRef &query) {
    if (query) query->cancelled = true;
}

// Replaces an earlier answer for the same key. Names are compared exactly, so "Host" and "host"
// are different entries.
void setScriptedAnswer(const std::string &hostname, int family, ScriptedAnswer answer) {
    std::lock_guard lock(gScriptMutex);
    script()[{hostname, family}] = std::move(answer);
}

void clearScriptedAnswers() {
    std::lock_guard lock(gScriptMutex);
    script().clear();
}

// The list is parsed only when a lookup sets up its channel, so a malformed one shows up there as
// an unknown error. Lookups past that point keep their servers.
void setNameServers(const std::string &servers) {
    std::lock_guard lock(gScriptMutex);
    nameServers() = servers;
}

// Appends to addresses without clearing it, and adds nothing when parsing fails.
int32_t addressesFromReply(const unsigned char *reply, size_t length, int family,
                           std::vector<ResolvedAddress> *addresses) {
    constexpr int kMaxAddresses = 32;
    if (!reply || !addresses || length > INT_MAX || (family != 4 && family != 6)) return kDNSServiceErr_BadParam;
    // In: the room in the array. Out: the number found. Addresses beyond 32 are left out.
    int count = kMaxAddresses;
    int status = ARES_SUCCESS;
    if (family == 4) {
        ares_addrttl found[kMaxAddresses];
        status = ares_parse_a_reply(reply, static_cast<int>(length), nullptr, found, &count);
        for (int i = 0; status == ARES_SUCCESS && i < count; ++i) {
            ResolvedAddress a;
            std::memset(&a.address, 0, sizeof(a.address));
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a.address);
            v4->sin_family = AF_INET;
            v4->sin_addr = found[i].ipaddr;
            // A negative TTL becomes 0; cast directly, -1 would turn into 4294967295 seconds.
            a.ttl = static_cast<uint32_t>(std::max(0, found[i].ttl));
            addresses->push_back(a);
        }
    } else {
        ares_addr6ttl found[kMaxAddresses];
        status = ares_parse_aaaa_reply(reply, static_cast<int>(length), nullptr, found, &count);
        for (int i = 0; status == ARES_SUCCESS && i < count; ++i) {
            ResolvedAddress a;
            std::memset(&a.address, 0, sizeof(a.address));
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.address);
            v6->sin6_family = AF_INET6;
            std::memcpy(&v6->sin6_addr, &found[i].ip6addr, sizeof(in6_addr));
            a.ttl = static_cast<uint32_t>(std::max(0, found[i].ttl));
            addresses->push_back(a);
        }
    }
    if (status != ARES_SUCCESS) return errorOf(status);
    return count > 0 ? kDNSServiceErr_NoError : kDNSServiceErr_NoSuchRecord;
}

}  // namespace platform::dnssd
