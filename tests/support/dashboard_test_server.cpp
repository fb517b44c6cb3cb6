/*
 * Runs a UDP socket on the loopback address with one background thread that records what arrives
 * and answers according to the mode. The test's thread and the loop share the mode, the recorded
 * datagrams, the last peer and the stop flag, all under one mutex. A pipe wakes the loop when the
 * server is destroyed, and a condition variable tells waiting tests of each arrival.
 */
#include "tests/support/dashboard_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace corvel::testing {

std::unique_ptr<DashboardTestServer> DashboardTestServer::start(Mode mode) {
    std::unique_ptr<DashboardTestServer> server(new DashboardTestServer());
    server->mode_ = mode;
    server->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On an early return the destructor closes whatever was opened, as descriptors not yet made
    // are still -1.
    if (server->fd_ < 0 || ::pipe2(server->wake_, O_CLOEXEC) != 0) return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0, so the system picks a free one and getsockname tells which.
    if (::bind(server->fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(server->fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return nullptr;
    server->port_ = ntohs(address.sin_port);
    // The thread starts last, when the descriptors and port are set. It may hold a bare pointer
    // because the destructor joins it before the members go.
    server->thread_ = std::thread([s = server.get()] { s->loop(); });
    return server;
}

DashboardTestServer::~DashboardTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before this byte is written, so the loop finds it once poll wakes. Without
    // the byte, a poll with no time-out could keep the join waiting.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void DashboardTestServer::setMode(Mode mode, std::chrono::milliseconds lateBy) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    lateBy_ = lateBy;
}

void DashboardTestServer::loop() {
    using Clock = std::chrono::steady_clock;
    struct Late {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        sockaddr_in to;
    };
    std::deque<Late> late;
    for (;;) {
        int timeout = -1;
        // An overdue echo would give a negative time-out, which poll takes as waiting forever, so
        // it is raised to 0.
        if (!late.empty())
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(late.front().due - Clock::now()).count()));
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        while (!late.empty() && late.front().due <= Clock::now()) {
            ::sendto(fd_, late.front().bytes.data(), late.front().bytes.size(), 0,
                     reinterpret_cast<const sockaddr *>(&late.front().to), sizeof late.front().to);
            late.pop_front();
        }
        // A time-out, an interrupted poll or a wake-up leaves nothing to receive.
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (got < 0) continue;
        std::vector<uint8_t> datagram(buffer, buffer + got);
        // Mode and delay are copied under the lock, so a setMode during the sending below affects
        // only later datagrams.
        Mode mode;
        std::chrono::milliseconds lateBy;
        {
            std::lock_guard lock(mutex_);
            datagrams_.push_back(datagram);
            lastPeer_.assign(reinterpret_cast<uint8_t *>(&from), reinterpret_cast<uint8_t *>(&from) + sizeof from);
            mode = mode_;
            lateBy = lateBy_;
        }
        arrived_.notify_all();
        // A datagram under 64 bytes is still recorded and counted, but gets no echo.
        if (datagram.size() < 64 || mode == Mode::Silent) continue;
        std::vector<uint8_t> echo(datagram.begin(), datagram.begin() + 64);
        if (mode == Mode::Echo)
            ::sendto(fd_, echo.data(), echo.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
        else
            late.push_back({Clock::now() + lateBy, std::move(echo), from});
    }
}

std::vector<std::vector<uint8_t>> DashboardTestServer::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

size_t DashboardTestServer::count() const {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
}

size_t DashboardTestServer::countOfEvent(uint16_t eventNumber) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // The number is big-endian: bytes 1 and 2 at offsets 60 and 61 make 258. A datagram needs 62
    // bytes to hold it.
    for (const auto &d : datagrams_)
        if (d.size() >= 62 && ((d[60] << 8) | d[61]) == eventNumber) ++n;
    return n;
}

bool DashboardTestServer::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count covers everything since the start, so datagrams that came before this call satisfy
    // it too.
    return arrived_.wait_for(lock, timeout, [&] { return datagrams_.size() >= count; });
}

bool DashboardTestServer::sendToLastPeer(const std::vector<uint8_t> &bytes) {
    sockaddr_in to{};
    {
        std::lock_guard lock(mutex_);
        // Empty until the first datagram has been received, so the size tells whether there is a
        // peer.
        if (lastPeer_.size() != sizeof to) return false;
        std::memcpy(&to, lastPeer_.data(), sizeof to);
    }
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

}  // namespace corvel::testing
