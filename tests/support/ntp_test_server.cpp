/*
 * Answers datagrams on loopback UDP sockets from one background thread. start() binds the sockets,
 * opens a wake pipe and only then runs serve(), which records each request, copies the settings
 * and sends what makeReply() builds. The test's threads and the serving thread share settings_ and
 * requests_ under mutex_, and changed_ wakes waitForRequests(). The destructor writes to the pipe
 * to end the thread, joins it, and closes the descriptors last.
 */
#include "tests/support/ntp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace corvel::testing {

namespace {

// Seconds from 1900, where NTP time starts, to 1970: 25567 days of 86400 seconds.
constexpr uint64_t kNtpUnixEpochDelta = 2208988800ull;

// Fixed point with seconds in the high 32 bits and the fraction in the low 32: 1.5 gives
// 2208988801 above and 0x80000000 below.
uint64_t timestamp(double unixSeconds) {
    const double whole = std::floor(unixSeconds);
    const uint64_t fraction = static_cast<uint64_t>((unixSeconds - whole) * 4294967296.0) & 0xffffffffu;
    return (static_cast<uint64_t>(whole) + kNtpUnixEpochDelta) << 32 | fraction;
}

void put(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t get(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Returns -1 when the socket cannot be made or bound. With port 0 the kernel picks the port, so it
// is read back into chosen.
int bound(int family, uint16_t port, uint16_t *chosen) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    if (chosen) {
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        *chosen = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    return fd;
}

}  // namespace

std::unique_ptr<NtpTestServer> NtpTestServer::start(uint16_t port, bool ipv6, Clock clock) {
    std::unique_ptr<NtpTestServer> server(new NtpTestServer);
    server->clock_ = clock ? std::move(clock) : [] {
        struct timeval tv {};
        ::gettimeofday(&tv, nullptr);
        return tv;
    };
    server->fd4_ = bound(AF_INET, port, &server->port_);
    if (server->fd4_ < 0) return nullptr;
    // Takes the port the IPv4 socket got. A failure here is not fatal: fd6_ stays -1 and hasIpv6()
    // tells.
    if (ipv6) server->fd6_ = bound(AF_INET6, server->port_, nullptr);
    if (::pipe2(server->wake_, O_CLOEXEC) != 0) return nullptr;
    // Started last, because serve() reads clock_ and the descriptors without the lock.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

NtpTestServer::~NtpTestServer() {
    if (wake_[1] >= 0) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    // Joined before the descriptors are closed, as serve() may still be polling them.
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd4_, fd6_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void NtpTestServer::setSettings(const NtpReplySettings &settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

NtpReplySettings NtpTestServer::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::vector<NtpRequestRecord> NtpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t NtpTestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Counts all requests since the start, not since the call; false when the time-out passes first.
bool NtpTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<uint8_t> NtpTestServer::makeReply(const uint8_t *request, size_t length, const NtpReplySettings &s,
                                              const struct timeval &now) {
    if (s.silent || length < 48) return {};
    // A length of 0 becomes 1 and 1000 becomes 256. Below 48 the header is cut short, above it
    // zeros follow.
    std::vector<uint8_t> reply(std::clamp<size_t>(s.length, 1, 256), 0);
    uint8_t head[48] = {};
    // Leap 0, version 4 and mode 4 pack to 0x24.
    head[0] = static_cast<uint8_t>((s.leap & 3) << 6 | (s.version & 7) << 3 | (s.mode & 7));
    head[1] = static_cast<uint8_t>(s.stratum);
    head[2] = request[2];
    head[3] = static_cast<uint8_t>(-20);
    // 16.16 fixed point: 0.01 s becomes 655, sent as 00 00 02 8F.
    const uint32_t dispersion = static_cast<uint32_t>(std::max(0.0, s.rootDispersion) * 65536.0);
    head[8] = static_cast<uint8_t>(dispersion >> 24);
    head[9] = static_cast<uint8_t>(dispersion >> 16);
    head[10] = static_cast<uint8_t>(dispersion >> 8);
    head[11] = static_cast<uint8_t>(dispersion);
    // The added spaces guarantee four bytes to copy, even from a shorter code.
    std::memcpy(head + 12, (s.referenceId + "    ").data(), 4);
    const double t = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6 + s.offset;
    put(head + 16, timestamp(t - 1));
    // The client's transmit stamp goes back as the origin, by which it matches reply to request;
    // originError spoils that match.
    put(head + 24, get(request + 40) + static_cast<uint64_t>(s.originError));
    // The stamps show the delay asked for around the server's time.
    put(head + 32, timestamp(t + s.delay / 2));
    // Transmit lies before receive by the delay: with 0.2 s they are t - 0.1 and t + 0.1. The
    // client's round trip grows by 0.2 s, while their midpoint, and so the offset, stays at t.
    put(head + 40, timestamp(t - s.delay / 2));
    std::memcpy(reply.data(), head, std::min(reply.size(), sizeof head));
    return reply;
}

void NtpTestServer::serve() {
    for (;;) {
        struct pollfd fds[3] = {{wake_[0], POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
        // Without IPv6 the third entry is not polled and its revents stays 0, so the loop below
        // skips it.
        const int n = ::poll(fds, fd6_ >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        for (int i = 1; i < 3; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            uint8_t buffer[512];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got =
                ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (got < 0) continue;
            NtpReplySettings s;
            {
                // Record and settings copy share one lock, so a setSettings() made after the
                // request is seen cannot alter its reply. The lock is gone before clock_ runs.
                std::lock_guard lock(mutex_);
                NtpRequestRecord r;
                r.bytes.assign(buffer, buffer + got);
                r.sourcePort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port
                                                                : reinterpret_cast<sockaddr_in *>(&from)->sin_port);
                requests_.push_back(std::move(r));
                s = settings_;
            }
            changed_.notify_all();
            const std::vector<uint8_t> reply = makeReply(buffer, static_cast<size_t>(got), s, clock_());
            if (!reply.empty())
                ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
    }
}

}  // namespace corvel::testing
