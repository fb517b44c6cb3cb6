/*
 * Answers queries on a thread of its own from a table the test fills with add(). serve() receives
 * each datagram and answer() turns it into a reply, or into nothing if the question is cut short.
 * The test thread writes the tables while the server thread reads them, both under mutex_; stop_
 * and queries_ are atomic and need no lock.
 */
#pragma once
// A name server on a loopback UDP port for one test: A and AAAA answers by
// name, any other name answered "no such name". Replies are built from the
// query's own question, as a server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::dnssd::test {

class DnsServer {
  public:
    DnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one; getsockname() reads it back for
        // servers().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since serve() uses the bound socket.
        thread_ = std::thread([this] { serve(); });
    }
    ~DnsServer() {
        // Stop, join, then close: the thread must be done with fd_ before the descriptor is
        // released. The join waits for at most about one 50 ms poll.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
    // Addresses of a name for type 1 (A) or 28 (AAAA); the name exists
    // once it has any entry, even an empty one.
    void add(const std::string &name, uint16_t type, std::vector<std::string> addresses, uint32_t ttl) {
        std::lock_guard lock(mutex_);
        // Replaces an earlier entry for the same name and type; addresses do not add up over
        // calls.
        records_[{name, type}] = {std::move(addresses), ttl};
        names_[name] = true;
    }
    int queries() const { return queries_; }

  private:
    struct Entry {
        std::vector<std::string> addresses;
        uint32_t ttl = 0;
    };

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout lets the loop look at stop_ again even when no query comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t query[512];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n =
                ::recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            // Shorter than a DNS header: neither counted nor answered.
            if (n < 12) continue;
            // Counted before the reply goes out, so a client that has its answer is already
            // included.
            ++queries_;
            const std::vector<uint8_t> reply = answer(query, static_cast<size_t>(n));
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
    }

    std::vector<uint8_t> answer(const uint8_t *query, size_t length) {
        // The question's name, then its type and class.
        size_t at = 12;
        std::string name;
        // Each label is a length byte and its text: 3 "vpn", 6 "corvel", 4 "test", 0 gives
        // "vpn.corvel.test".
        while (at < length && query[at] != 0) {
            const size_t label = query[at];
            if (at + 1 + label > length) return {};
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char *>(query + at + 1), label);
            at += 1 + label;
        }
        // Five bytes must remain: the closing zero, two of type and two of class. This also
        // catches a name without its closing zero.
        if (at + 5 > length) return {};
        const size_t questionEnd = at + 5;
        const uint16_t type = static_cast<uint16_t>(query[at + 1] << 8 | query[at + 2]);
        // Keeps the query's ID and question but drops whatever followed, so the record counts are
        // rewritten below.
        std::vector<uint8_t> reply(query, query + questionEnd);
        Entry entry;
        bool exists = false;
        {
            // The entry is copied out, so the reply is built without the lock.
            std::lock_guard lock(mutex_);
            exists = names_.count(name) > 0;
            auto it = records_.find({name, type});
            if (it != records_.end()) entry = it->second;
        }
        reply[2] = 0x81;                           // a response, recursion desired
        // A name known only under the other type gets 0x80 and no answers, which tells "no such
        // record" from "no such name".
        reply[3] = exists ? 0x80 : 0x83;           // recursion available; no such name
        reply[6] = 0;
        reply[7] = static_cast<uint8_t>(entry.addresses.size());
        reply[8] = reply[9] = reply[10] = reply[11] = 0;  // no authority, no additional records
        for (const std::string &text : entry.addresses) {
            uint8_t data[16];
            const bool v6 = type == 28;
            inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), data);
            const uint8_t size = v6 ? 16 : 4;
            // 0xc0 0x0c points to the question's name at offset 12. The TTL goes high byte first:
            // 300 becomes 0, 0, 1, 44.
            const uint8_t header[] = {0xc0, 0x0c, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1,
                                      static_cast<uint8_t>(entry.ttl >> 24), static_cast<uint8_t>(entry.ttl >> 16),
                                      static_cast<uint8_t>(entry.ttl >> 8), static_cast<uint8_t>(entry.ttl), 0, size};
            reply.insert(reply.end(), header, header + sizeof(header));
            reply.insert(reply.end(), data, data + size);
        }
        return reply;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::pair<std::string, uint16_t>, Entry> records_;
    // Names added under any type, looked up apart from records_, whose key includes the type.
    std::map<std::string, bool> names_;
};

}  // namespace platform::dnssd::test
