#include "system/hostgate/lockconn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log/log.h"
#include "platform/trust/policy.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pem.h"

namespace sys {

using platform::Bytes;
using platform::Value;
namespace tls = platform::tls;

void lockconn_create(lockconn *conn, int socket, int type) {
    int timeout = conn->readTimeoutMs;
    bool obsolete = conn->allowObsoleteTLS;
    *conn = lockconn{};
    conn->socket = socket;
    conn->type = type;
    conn->readTimeoutMs = timeout;
    conn->allowObsoleteTLS = obsolete;
}

int lockconn_close(lockconn *conn) {
    if (!conn) return -1;
    // A session given up here sends no closing alert later: the descriptor's
    // number may by then belong to another connection.
    conn->sslEnabled = false;
    conn->sslContext.reset();
    if (conn->socket != -1) {
        ::close(conn->socket);
        conn->socket = -1;
    }
    return -1;
}

int lockconn_get_socket(const lockconn *conn) { return conn ? conn->socket : -1; }
int lockconn_get_type(const lockconn *conn) { return conn ? conn->type : CONN_TYPE_APPLICATION; }
int lockconn_get_protocol_version(const lockconn *conn) {
    if (!conn || conn->protocolVersion == 0) return 1;
    return conn->protocolVersion;
}
bool lockconn_ssl_enabled(const lockconn *conn) { return conn && conn->sslEnabled; }

namespace {

constexpr int kPollAttempts = 20;
enum class Readiness { Ready, TimedOut, Failed, Interrupted };

// One wait for the socket to be ready for events, tried again through
// interruptions up to kPollAttempts times; errno tells a failure.
Readiness pollFor(int socket, short events, int timeoutMs) {
    for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
        struct pollfd p {};
        p.fd = socket;
        p.events = events;
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc > 0) return Readiness::Ready;
        if (rc == 0) return Readiness::TimedOut;
        if (errno != EINTR) return Readiness::Failed;
    }
    return Readiness::Interrupted;
}

}  // namespace

int _select_socket(int socket, int timeoutMs) {
    // poll, unlike select, serves descriptors of any number.
    if (socket < 0) {
        platform::log::syslog(platform::log::kPriorityError, "failed to get host service connection - invalid socket");
        return -1;
    }
    int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) return 0;
    switch (pollFor(socket, POLLIN, timeoutMs)) {
    case Readiness::Ready:
        return 0;
    case Readiness::TimedOut:
        LOCKLOG("receive secure message timeout!\n");
        return -1;
    case Readiness::Failed:
        LOCKLOG("select error receiving message: %s", std::strerror(errno));
        return -1;
    case Readiness::Interrupted:
        break;
    }
    LOCKLOG("could not select socket after %d attempts", kPollAttempts);
    return -1;
}

namespace {

// Waits at most timeoutMs for room to send: a host that reads nothing holds
// its connection no longer than one that sends nothing.
int waitWritable(int socket, int timeoutMs) {
    switch (pollFor(socket, POLLOUT, timeoutMs)) {
    case Readiness::Ready:
        return 0;
    case Readiness::TimedOut:
        LOCKLOG("send message timeout!\n");
        errno = ETIMEDOUT;
        return -1;
    case Readiness::Failed:
    case Readiness::Interrupted:
        break;
    }
    return -1;
}

// One send of what fits once there is room; -1 with errno when none came.
ssize_t sendWithin(int socket, const uint8_t *bytes, size_t length, int timeoutMs) {
    for (;;) {
        if (waitWritable(socket, timeoutMs) != 0) return -1;
        ssize_t n = ::send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

tls::IOCallbacks socketCallbacks(int socket, int timeoutMs) {
    tls::IOCallbacks io;
    io.read = [socket, timeoutMs](uint8_t *buffer, size_t size, size_t *processed) {
        size_t got = 0;
        *processed = 0;
        while (got < size) {
            if (_select_socket(socket, timeoutMs) != 0) {
                LOCKLOG("walk away");
                *processed = got;
                return tls::kStatusClosedAbort;
            }
            ssize_t n = ::recv(socket, buffer + got, size - got, 0);
            if (n == 0) {
                *processed = got;
                return tls::kStatusClosedGraceful;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                *processed = got;
                if (errno == ENOENT || errno == EAGAIN) return tls::kStatusWouldBlock;
                if (errno == ECONNRESET) return tls::kStatusClosedAbort;
                return tls::kStatusIOError;
            }
            got += static_cast<size_t>(n);
        }
        *processed = got;
        return tls::kStatusSuccess;
    };
    io.write = [socket, timeoutMs](const uint8_t *buffer, size_t size, size_t *processed) {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = sendWithin(socket, buffer + sent, size - sent, timeoutMs);
            if (n < 0) {
                *processed = sent;
                if (errno == EPIPE || errno == ETIMEDOUT) return tls::kStatusClosedAbort;
                return tls::kStatusIOError;
            }
            sent += static_cast<size_t>(n);
        }
        *processed = sent;
        return tls::kStatusSuccess;
    };
    return io;
}

}  // namespace

std::shared_ptr<tls::Context> lockssl_create_context(int socket, const Bytes &certificate, const Bytes &privateKey,
                                                     const Bytes &rootCertificate, bool allowObsolete,
                                                     int readTimeoutMs) {
    auto cert = decode_pem_certificate(certificate);
    if (!cert) {
        LOCKLOG("Could not decode certificate");
        return nullptr;
    }
    auto key = lockcrypto_private_key_from_pem_data(privateKey);
    if (!key) {
        LOCKLOG("Could not decode private key");
        return nullptr;
    }
    platform::Error error;
    auto ctx = tls::Context::create(tls::Side::Server, &error);
    if (!ctx) {
        LOCKLOG("Could not create SSL context");
        return nullptr;
    }
    ctx->setIOCallbacks(socketCallbacks(socket, readTimeoutMs));
    ctx->setClientCertificateRequired(true);
    auto identity = tls::Identity::create({cert}, key, &error);
    if (!identity || !ctx->setIdentity(identity, &error)) {
        LOCKLOG("Could not set identity");
        return nullptr;
    }
    // TLS 1.2 at least; older hosts only where the daemon is told to allow them.
    ctx->setAllowObsoleteProtocolVersions(allowObsolete);
    if (!ctx->setMinimumProtocolVersion(allowObsolete ? tls::ProtocolVersion::TLS1_0 : tls::ProtocolVersion::TLS1_2,
                                        &error)) {
        LOCKLOG("Could Not Set Minimum Protocol Version");
        return nullptr;
    }
    ctx->setBreakOnPeerAuthentication(true);

    auto root = decode_pem_certificate(rootCertificate);
    for (;;) {
        tls::Status status = ctx->handshake(&error);
        if (status == tls::kStatusSuccess) return ctx;
        if (status == tls::kStatusWouldBlock) continue;
        if (status == tls::kStatusPeerAuthCompleted) {
            auto chain = ctx->peerCertificateChain();
            if (chain.empty()) {
                LOCKLOG("SSLCopyPeerCertificates failed");
                return nullptr;
            }
            auto trust = platform::trust::Trust::create(chain, {platform::trust::Policy::hostPairing()}, &error);
            if (!trust || !root) {
                LOCKLOG("SecTrustCreateWithCertificates failed");
                return nullptr;
            }
            trust->setAnchorCertificates({root});
            trust->evaluate();
            if (trust->result() == platform::trust::kSecTrustResultInvalid) {
                LOCKLOG("SecTrustEvalute failed");
                return nullptr;
            }
            if (trust->result() != platform::trust::kSecTrustResultUnspecified) {
                LOCKLOG("Untrusted peer");
                return nullptr;
            }
            continue;
        }
        LOCKLOG("SSLHandshake returned %ld", static_cast<long>(status));
        return nullptr;
    }
}

int lockconn_enable_ssl(lockconn *conn, const Bytes &deviceCertificate, const Bytes &devicePrivateKey,
                        const Bytes &hostRootCertificate) {
    if (!conn || conn->socket < 0) return -1;
    auto ctx = lockssl_create_context(conn->socket, deviceCertificate, devicePrivateKey, hostRootCertificate,
                                      conn->allowObsoleteTLS, conn->readTimeoutMs);
    if (!ctx) return -1;
    conn->sslContext = std::move(ctx);
    conn->sslEnabled = true;
    return 0;
}

int lockconn_disable_ssl(lockconn *conn) {
    if (!conn) return 0;
    if (conn->sslEnabled) {
        if (conn->sslContext) {
            tls::Status s = conn->sslContext->close();
            if (s != tls::kStatusSuccess) LOCKLOG("Could not shutdown SSL connection: %d\n", static_cast<int>(s));
        }
        conn->sslEnabled = false;
    }
    conn->sslContext.reset();
    return 0;
}

ssize_t lockconn_send(lockconn *conn, const uint8_t *bytes, size_t length) {
    if (!conn || conn->socket < 0) {
        errno = EBADF;
        return -1;
    }
    if (!conn->sslEnabled) return sendWithin(conn->socket, bytes, length, conn->readTimeoutMs);
    size_t written = 0;
    tls::Status s = conn->sslContext->write(bytes, length, &written);
    if (s != tls::kStatusSuccess) {
        errno = s == tls::kStatusClosedAbort ? EPIPE : s == tls::kStatusWouldBlock ? EAGAIN : EIO;
        return written > 0 ? static_cast<ssize_t>(written) : -1;
    }
    return static_cast<ssize_t>(written);
}

ssize_t lockconn_recv(lockconn *conn, uint8_t *buffer, size_t size) {
    if (!conn || conn->socket < 0) {
        errno = EBADF;
        return -1;
    }
    if (!conn->sslEnabled) {
        if (_select_socket(conn->socket, conn->readTimeoutMs) != 0) {
            LOCKLOG("walk away");
            errno = ECONNRESET;
            return -1;
        }
        for (;;) {
            ssize_t n = ::recv(conn->socket, buffer, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    size_t got = 0;
    tls::Status s = conn->sslContext->read(buffer, size, &got);
    if (got > 0) return static_cast<ssize_t>(got);
    if (s == tls::kStatusClosedGraceful) return 0;
    errno = s == tls::kStatusClosedAbort ? ECONNRESET : s == tls::kStatusWouldBlock ? ENOENT : EIO;
    return -1;
}

namespace {

int _send_message(lockconn *conn, const Value &message, platform::plist::Format format) {
    if (!conn) {
        LOCKLOG("no connection");
        return -1;
    }
    if (conn->socket == -1) {
        LOCKLOG("no socket");
        return -1;
    }
    if (conn->sslEnabled && !conn->sslContext) return -1;
    auto body = platform::plist::serialize(message, format);
    if (!body) {
        LOCKLOG("Could not encode message as XML");
        return -1;
    }
    // The length and the body leave in one write (one TLS record), so the
    // host never waits on a lone length word.
    uint32_t n = static_cast<uint32_t>(body->size());
    Bytes frame(4 + body->size());
    frame[0] = static_cast<uint8_t>(n >> 24);
    frame[1] = static_cast<uint8_t>(n >> 16);
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
    std::memcpy(frame.data() + 4, body->data(), body->size());
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t w = lockconn_send(conn, frame.data() + off, frame.size() - off);
        if (w <= 0) {
            if (off < 4)
                LOCKLOG("Could not send message size %ld: %s\n", static_cast<long>(n), std::strerror(errno));
            else
                LOCKLOG("Could not send secure message.\n");
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    return 0;
}

// Reads the length word in plain text, waiting for the host before every
// recv; the count read (short at a close or an error).
ssize_t readPlain(lockconn *conn, uint8_t *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        if (got > 0 && _select_socket(conn->socket, conn->readTimeoutMs) != 0) break;
        ssize_t n = ::recv(conn->socket, buffer + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got > 0 ? static_cast<ssize_t>(got) : n;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

int lockconn_send_message(lockconn *conn, const Value &message) {
    return _send_message(conn, message, platform::plist::Format::Xml);
}

std::optional<Value> _receive_message(lockconn *conn) {
    if (!conn || conn->socket == -1) return std::nullopt;
    uint8_t size[4];
    ssize_t got = 0;
    if (conn->sslEnabled && conn->sslContext) {
        size_t have = 0;
        tls::Status s = tls::kStatusSuccess;
        while (have < 4) {
            size_t n = 0;
            s = conn->sslContext->read(size + have, 4 - have, &n);
            have += n;
            if (n == 0) break;
        }
        if (have == 0 && s == tls::kStatusClosedGraceful) {
            // The host left TLS at a message boundary; the session goes on
            // in plain text on the same socket.
            conn->sslEnabled = false;
            conn->sslContext.reset();
            if (_select_socket(conn->socket, conn->readTimeoutMs) != 0) {
                LOCKLOG("walk away - non-SSL 1");
                return std::nullopt;
            }
            got = readPlain(conn, size, 4);
        } else {
            got = static_cast<ssize_t>(have);
        }
    } else {
        if (_select_socket(conn->socket, conn->readTimeoutMs) != 0) {
            LOCKLOG("walk away - non-SSL 2");
            return std::nullopt;
        }
        got = readPlain(conn, size, 4);
    }
    if (got == 0) return std::nullopt;
    if (got != 4) {
        int e = errno;
        LOCKLOG("Could not receive size of message, expected %d bytes, got %ld bytes: (%d, %s)", 4,
                static_cast<long>(got), e, std::strerror(e));
        return std::nullopt;
    }
    uint32_t raw;
    std::memcpy(&raw, size, 4);
    uint32_t length = (uint32_t{size[0]} << 24) | (uint32_t{size[1]} << 16) | (uint32_t{size[2]} << 8) | size[3];
    if (length == 0) {
        LOCKLOG("msize is zero");
        return std::nullopt;
    }
    if (length > kLockconnMaxMessage) {
        LOCKLOG("swapped %d message size %d exceeds %d limit", raw, length, kLockconnMaxMessage);
        return std::nullopt;
    }
    Bytes body(length);
    size_t have = 0;
    while (have < length) {
        ssize_t n = lockconn_recv(conn, body.data() + have, length - have);
        if (n < 1) {
            LOCKLOG("Could not receive message: %ld.\n", static_cast<long>(n));
            return std::nullopt;
        }
        have += static_cast<size_t>(n);
    }
    auto value = platform::plist::parse(body);
    if (!value) {
        // Nothing of a list that did not parse is passed on.
        LOCKLOG("there was an err.");
        return std::nullopt;
    }
    return value;
}

namespace {

void hostgate_warning_break(const std::string &text) {
    std::string t = text.size() > 1023 ? text.substr(0, 1023) : text;
    platform::log::syslog(platform::log::kPriorityNotice, "%s", t);
    platform::log::syslog(platform::log::kPriorityNotice,
                          "*** this is a CLIENT bug, NOT a hostgate bug; set a breakpoint in hostgate_warning_break "
                          "to debug");
}

}  // namespace

std::optional<Value> lockconn_receive_message(lockconn *conn) {
    auto message = _receive_message(conn);
    if (!message) return std::nullopt;
    if (!message->isDictionary()) {
        LOCKLOG("Ignoring message that is not the right type.\n");
        return std::nullopt;
    }
    if (conn->protocolVersion == 0) {
        if (const Value *v = message->get("ProtocolVersion"); v && v->isString()) {
            long parsed = std::strtol(v->asString()->c_str(), nullptr, 10);
            if (parsed > 0 && parsed < 1000000) conn->protocolVersion = static_cast<int>(parsed);
        }
    }
    if (const Value *w = message->get("Warning"); w && w->isString()) hostgate_warning_break(*w->asString());
    return message;
}

Value create_response(const char *request) {
    Value reply = Value::dictionary();
    reply.set("Request", Value(request ? request : ""));
    return reply;
}

void set_response_error(bool log, const char *caller, Value &reply, const char *error) {
    if (error) reply.set("Error", Value(error));
    if (log) locklog(false, caller, "%s %s", caller ? caller : " ", error ? error : "NULL");
}

namespace {

// The errors hosts before protocol version 2 know; others are translated.
constexpr const char *kLegacyErrors[] = {
    "InvalidResponse", "MissingKey",       "MissingValue",    "GetProhibited",    "SetProhibited",
    "RemoveProhibited", "ImmutableValue",  "PasswordProtected", "MissingHostID",  "InvalidHostID",
    "SessionActive",   "SessionInactive",  "MissingSessionID", "InvalidSessionID", "MissingService",
    "InvalidService",  "InvalidCheckin",   "CheckinTimeout",  "MissingPairRecord",
};

}  // namespace

void send_response(lockconn *conn, Value reply) {
    if (reply.isNull()) {
        LOCKLOG("No response to send");
        return;
    }
    if (lockconn_get_protocol_version(conn) < 2) {
        if (const Value *e = reply.get("Error"); e && e->isString()) {
            const std::string &err = *e->asString();
            bool known = false;
            for (const char *k : kLegacyErrors) known = known || err == k;
            if (!known) reply.set("Error", Value(err == "ServiceProhibited" ? "InvalidService" : "MissingValue"));
        }
    }
    if (lockconn_send_message(conn, reply) != 0) lockconn_close(conn);
}

}  // namespace sys
