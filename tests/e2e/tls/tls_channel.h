#pragma once
// Both ends of the end-to-end TLS test: a TLS session over a blocking socket
// whose callbacks fill and send whole buffers (waiting for the socket before
// each read, as the device-services daemon does), and messages framed as a
// 4-byte big-endian length and a body, in TLS or in plain text.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/tls/tls.h"

namespace tlstest {

using namespace platform::tls;

// Each read waits at most this long for the peer.
constexpr int kWaitMillis = 20000;

inline IOCallbacks socketCallbacks(int fd) {
    IOCallbacks io;
    io.read = [fd](uint8_t *buf, size_t size, size_t *processed) {
        *processed = 0;
        while (*processed < size) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, kWaitMillis);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return kStatusClosedAbort;
            ssize_t n = ::recv(fd, buf + *processed, size - *processed, 0);
            if (n == 0) return kStatusClosedGraceful;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == ECONNRESET ? kStatusClosedAbort : kStatusIOError;
            }
            *processed += static_cast<size_t>(n);
        }
        return kStatusSuccess;
    };
    io.write = [fd](const uint8_t *buf, size_t size, size_t *processed) {
        *processed = 0;
        while (*processed < size) {
            ssize_t n = ::send(fd, buf + *processed, size - *processed, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EPIPE ? kStatusClosedAbort : kStatusIOError;
            }
            *processed += static_cast<size_t>(n);
        }
        return kStatusSuccess;
    };
    return io;
}

// Exactly n bytes through the session, or through the plain socket when tls is null.
inline bool readExactly(Context *tls, int fd, uint8_t *buf, size_t n, Status *end = nullptr) {
    size_t got = 0;
    while (got < n) {
        size_t k = 0;
        Status s = kStatusSuccess;
        if (tls) {
            s = tls->read(buf + got, n - got, &k);
        } else {
            ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r > 0) k = static_cast<size_t>(r);
            else s = r == 0 ? kStatusClosedGraceful : kStatusIOError;
        }
        got += k;
        if (s != kStatusSuccess) {
            if (end) *end = s;
            return false;
        }
    }
    return true;
}

inline bool sendMessage(Context *tls, int fd, const std::string &body) {
    std::string frame(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    frame[0] = static_cast<char>(n >> 24), frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8), frame[3] = static_cast<char>(n);
    frame += body;
    if (tls) {
        size_t done = 0;
        return tls->write(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &done) == kStatusSuccess;
    }
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// A message, or nothing; *end says why when nothing came.
inline std::optional<std::string> receiveMessage(Context *tls, int fd, Status *end = nullptr) {
    uint8_t header[4];
    if (!readExactly(tls, fd, header, 4, end)) return std::nullopt;
    uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    if (n > (1u << 20)) return std::nullopt;
    std::string body(n, '\0');
    if (!readExactly(tls, fd, reinterpret_cast<uint8_t *>(body.data()), n, end)) return std::nullopt;
    return body;
}

}  // namespace tlstest
