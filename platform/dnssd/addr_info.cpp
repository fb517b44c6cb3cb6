#include "platform/dnssd/addr_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace platform::dnssd {

class AddrInfoQuery : public std::enable_shared_from_this<AddrInfoQuery> {
  public:
    std::string hostname;
    uint32_t interfaceIndex = 0;
    uint32_t protocols = 0;
    DNSServiceGetAddrInfoReply reply;
    std::shared_ptr<dispatch::Queue> queue;
    std::atomic<bool> cancelled{false};
    bool started = false;
};

namespace {

constexpr uint32_t kScriptedTTL = 60;
// Host names are at most 253 characters.
constexpr size_t kMaxHostname = 253;

std::mutex gScriptMutex;
std::map<std::pair<std::string, int>, ScriptedAnswer> &script() {
    static auto *answers = new std::map<std::pair<std::string, int>, ScriptedAnswer>;
    return *answers;
}

std::optional<sockaddr_storage> parseAddress(const std::string &text, int family) {
    sockaddr_storage out{};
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

void deliver(const DNSServiceRef &query, int32_t error, std::optional<sockaddr_storage> address, uint32_t ttl) {
    query->queue->async([query, error, address, ttl] {
        if (query->cancelled) return;
        const sockaddr *sa = address ? reinterpret_cast<const sockaddr *>(&*address) : nullptr;
        query->reply(query, error == kDNSServiceErr_NoError ? kDNSServiceFlagsAdd : 0u, query->interfaceIndex, error,
                     query->hostname, sa, ttl);
    });
}

void answerFamily(const DNSServiceRef &query, int family) {
    std::optional<ScriptedAnswer> scripted;
    {
        std::lock_guard lock(gScriptMutex);
        auto it = script().find({query->hostname, family});
        if (it != script().end()) scripted = it->second;
    }
    if (scripted) {
        auto send = [query, family, answer = *scripted] {
            if (answer.error != kDNSServiceErr_NoError || answer.addresses.empty()) {
                deliver(query, answer.error ? answer.error : kDNSServiceErr_NoSuchRecord, std::nullopt, 0);
                return;
            }
            for (const std::string &text : answer.addresses) {
                auto address = parseAddress(text, family);
                if (address) deliver(query, kDNSServiceErr_NoError, address, kScriptedTTL);
                else deliver(query, kDNSServiceErr_Unknown, std::nullopt, 0);
            }
        };
        if (scripted->delay.count() > 0) query->queue->after(scripted->delay, send);
        else send();
        return;
    }
    // The system resolver blocks: ask it off the query's queue.
    dispatch::Queue::global()->async([query, family] {
        if (query->cancelled) return;
        addrinfo hints{};
        hints.ai_family = family == 4 ? AF_INET : AF_INET6;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *result = nullptr;
        const int status = getaddrinfo(query->hostname.c_str(), nullptr, &hints, &result);
        if (status != 0 || !result) {
            deliver(query, kDNSServiceErr_NoSuchRecord, std::nullopt, 0);
            return;
        }
        sockaddr_storage address{};
        std::memcpy(&address, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof address));
        freeaddrinfo(result);
        deliver(query, kDNSServiceErr_NoError, address, 0);
    });
}

}  // namespace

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

int32_t DNSServiceSetDispatchQueue(const DNSServiceRef &query, std::shared_ptr<dispatch::Queue> queue) {
    if (!query || !queue || query->started) return kDNSServiceErr_BadParam;
    query->queue = std::move(queue);
    query->started = true;
    if (query->protocols & kDNSServiceProtocol_IPv4) answerFamily(query, 4);
    if (query->protocols & kDNSServiceProtocol_IPv6) answerFamily(query, 6);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(const DNSServiceRef &query) {
    if (query) query->cancelled = true;
}

void setScriptedAnswer(const std::string &hostname, int family, ScriptedAnswer answer) {
    std::lock_guard lock(gScriptMutex);
    script()[{hostname, family}] = std::move(answer);
}

void clearScriptedAnswers() {
    std::lock_guard lock(gScriptMutex);
    script().clear();
}

}  // namespace platform::dnssd
