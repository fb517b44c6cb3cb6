#pragma once
// A peer that writes whatever bytes a test gives it onto a service's socket,
// as a hostile or broken peer would.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/ipc/wire.h"
#include "platform/value/value.h"

namespace ipc_test {

// A frame holding body; the header's length is the body's unless given.
inline platform::Bytes frame(const platform::Value &body,
                             platform::ipc::wire::Header h = {0, 0, 0, 1, 0}) {
    namespace wire = platform::ipc::wire;
    platform::Bytes out(wire::kHeaderSize);
    wire::Descriptors fds;
    EXPECT_TRUE(wire::encodeValue(body, out, fds));
    if (h.length == 0) h.length = static_cast<uint32_t>(out.size() - wire::kHeaderSize);
    wire::writeHeader(h, out.data());
    return out;
}

// Raw bytes on a service's socket, as a hostile or broken peer sends them.
class RawPeer {
  public:
    explicit RawPeer(const std::string &service) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = platform::ipc::serviceSocketPath(service);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    int fd() const { return fd_; }
    bool connected() const { return connected_; }
    void write(const platform::Bytes &b) {
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Writes the bytes, or as many as the peer takes before it closes (a
    // peer refusing a frame may close while the rest is still being sent).
    void writeUntilClosed(const platform::Bytes &b) {
        for (size_t at = 0; at < b.size();) {
            const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Writes what the socket takes without blocking; the count written.
    size_t writeSome(const platform::Bytes &b, size_t from = 0) {
        ssize_t n = ::send(fd_, b.data() + from, b.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Sends the bytes with descriptors attached.
    bool writeWithFds(const platform::Bytes &b, const std::vector<int> &fds) {
        iovec iov{const_cast<uint8_t *>(b.data()), b.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        return ::sendmsg(fd_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    void endWriting() { shutdown(fd_, SHUT_WR); }
    // Bytes written that the other end has not read yet.
    int unread() const {
        int n = -1;
        return ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
    }
    // The next whole frame the other end sent, decoded (its header in
    // *header when given); empty on time-out, end of stream or a frame that
    // does not decode.
    std::optional<platform::Value> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                             platform::ipc::wire::Header *header = nullptr) {
        namespace wire = platform::ipc::wire;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (in_.size() >= wire::kHeaderSize) {
                auto h = wire::readHeader({in_.data(), wire::kHeaderSize});
                if (!h) return std::nullopt;
                size_t total = wire::kHeaderSize + h->length;
                if (in_.size() >= total) {
                    if (header) *header = *h;
                    auto v = wire::decodeValue({in_.data() + wire::kHeaderSize, h->length}, {});
                    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(total));
                    return v;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            uint8_t buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return std::nullopt;
            if (n > 0) in_.insert(in_.end(), buf, buf + n);
        }
    }
    // True when the other end closed the connection (whatever it sent first
    // is read and dropped).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }
    // True while the other end keeps the connection open this long.
    bool staysOpen(std::chrono::milliseconds span) {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        return poll(&p, 1, static_cast<int>(span.count())) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    platform::Bytes in_;
};

}  // namespace ipc_test
