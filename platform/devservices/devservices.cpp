#include "platform/devservices/devservices.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/key.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/tls/tls.h"
#include "platform/trust/certificate.h"
#include "platform/trust/policy.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"

namespace platform::devservices {

namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.devservices";

const log::Handle &logger() {
    static const log::Handle h(kErrorDomain, "checkin");
    return h;
}

// How long the end waits for a writer before the closing alert.
constexpr std::chrono::seconds kClosingAlertWait{1};

Error tlsError(const std::string &what) { return Error::make(kErrorDomain, kHostgateE_TLSFailed, what); }

// True once the descriptor is ready (or has failed, which the next call
// reports), false after timeoutMs (-1: no limit).
bool waitFor(int fd, short events, int timeoutMs) {
    struct pollfd p {fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc > 0) return (p.revents & POLLNVAL) == 0;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool checkinInfoHasTLSMaterial(const Value &info) {
    return info.get(kCheckinDeviceCertificateKey) || info.get(kCheckinDevicePrivateKeyKey) ||
           info.get(kCheckinHostRootCertificateKey);
}

std::shared_ptr<const TLSMaterial> TLSMaterial::fromCheckinInfo(const Value &info, Error *error) {
    const char *keys[] = {kCheckinDeviceCertificateKey, kCheckinDevicePrivateKeyKey, kCheckinHostRootCertificateKey};
    const Bytes *data[3] = {};
    for (int i = 0; i < 3; ++i) {
        const Value *v = info.get(keys[i]);
        data[i] = v ? v->asData() : nullptr;
        if (!data[i]) {
            setError(error, tlsError(std::string("the TLS material's ") + keys[i] + (v ? " is not data" : " is missing")));
            return nullptr;
        }
    }
    return create(*data[0], *data[1], *data[2], error);
}

std::shared_ptr<const TLSMaterial> TLSMaterial::create(const Bytes &deviceCertificate, const Bytes &devicePrivateKey,
                                                       const Bytes &hostRootCertificate, Error *error) {
    auto text = [](const Bytes &b) { return std::string_view(reinterpret_cast<const char *>(b.data()), b.size()); };
    auto certificate = trust::Certificate::fromPEM(text(deviceCertificate));
    if (!certificate) {
        setError(error, tlsError(std::string(kCheckinDeviceCertificateKey) + " holds no PEM certificate"));
        return nullptr;
    }
    auto key = crypto::Key::fromPEM(text(devicePrivateKey));
    if (!key || !key->isPrivate()) {
        setError(error, tlsError(std::string(kCheckinDevicePrivateKeyKey) + " holds no PEM private key"));
        return nullptr;
    }
    auto root = trust::Certificate::fromPEM(text(hostRootCertificate));
    if (!root) {
        setError(error, tlsError(std::string(kCheckinHostRootCertificateKey) + " holds no PEM certificate"));
        return nullptr;
    }
    auto identity = tls::Identity::create({certificate}, key);
    if (!identity) {
        setError(error, tlsError(std::string(kCheckinDevicePrivateKeyKey) + " is not the key of " +
                                 kCheckinDeviceCertificateKey));
        return nullptr;
    }
    std::shared_ptr<TLSMaterial> material(new TLSMaterial());
    material->identity_ = std::move(identity);
    material->hostRoot_ = std::move(root);
    return material;
}

Connection::Connection(int socket) : fd_(socket) {}

Connection::~Connection() {
    disconnect();
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

int Connection::socket() const { return open_ ? fd_ : -1; }

bool Connection::startTLS(const TLSMaterial &material, Error *error) {
    if (tls_) {
        setError(error, tlsError("the connection is in TLS already"));
        return false;
    }
    if (handshakeTLS(material, error)) return true;
    disconnect();
    return false;
}

bool Connection::handshakeTLS(const TLSMaterial &material, Error *error) {
    auto fail = [&](const std::string &what, const Error &why) {
        handshaking_ = false;
        setError(error, tlsError(what + ": " + why.localizedDescription()));
        return false;
    };
    if (!open_) return fail("no TLS", Error::make(kErrorDomain, kHostgateE_Disconnected, "disconnected"));
    Error why;
    auto ctx = tls::Context::create(tls::Side::Server, &why);
    if (!ctx) return fail("cannot make the TLS session", why);
    const int fd = fd_;
    tls::IOCallbacks io;
    // Fills the buffer whole, as the session asks for no byte past the
    // record it reads. The handshake waits a bounded time for the host;
    // afterwards a read waits as long as a plain one.
    io.read = [this, fd](uint8_t *buffer, size_t size, size_t *processed) {
        size_t got = 0;
        *processed = 0;
        while (got < size) {
            if (handshaking_ && !waitFor(fd, POLLIN, kHandshakeReadTimeoutMs)) {
                *processed = got;
                return tls::kStatusClosedAbort;
            }
            ssize_t n = ::recv(fd, buffer + got, size - got, 0);
            if (n == 0) {
                *processed = got;
                return tls::kStatusClosedGraceful;
            }
            if (n < 0) {
                const int e = errno;
                if (e == EINTR || (e == EAGAIN && waitFor(fd, POLLIN, -1))) continue;
                *processed = got;
                return e == ECONNRESET ? tls::kStatusClosedAbort : tls::kStatusIOError;
            }
            got += static_cast<size_t>(n);
        }
        *processed = got;
        return tls::kStatusSuccess;
    };
    // Once the connection is ending, a host that reads nothing gets no
    // wait: the closing alert goes if there is room for it.
    io.write = [this, fd](const uint8_t *buffer, size_t size, size_t *processed) {
        size_t sent = 0;
        while (sent < size) {
            const bool ending = !open_;
            ssize_t n = ::send(fd, buffer + sent, size - sent, MSG_NOSIGNAL | (ending ? MSG_DONTWAIT : 0));
            if (n < 0) {
                const int e = errno;
                if (e == EINTR || (e == EAGAIN && !ending && waitFor(fd, POLLOUT, -1))) continue;
                *processed = sent;
                return e == EPIPE || e == ECONNRESET ? tls::kStatusClosedAbort : tls::kStatusIOError;
            }
            sent += static_cast<size_t>(n);
        }
        *processed = sent;
        return tls::kStatusSuccess;
    };
    ctx->setIOCallbacks(std::move(io));
    ctx->setClientCertificateRequired(true);
    if (!ctx->setIdentity(material.identity(), &why)) return fail("cannot use the device identity", why);
    // The host is judged by its own root alone, not the system's anchors.
    ctx->setBreakOnPeerAuthentication(true);
    handshaking_ = true;
    for (;;) {
        tls::Status status = ctx->handshake(&why);
        if (status == tls::kStatusSuccess) break;
        if (status == tls::kStatusWouldBlock) continue;
        if (status != tls::kStatusPeerAuthCompleted) return fail("the TLS handshake with the host failed", why);
        auto trust = trust::Trust::create(ctx->peerCertificateChain(), {trust::Policy::hostPairing()}, &why);
        if (!trust) return fail("the host's certificates cannot be judged", why);
        trust->setAnchorCertificates({material.hostRoot()});
        trust->evaluate();
        if (trust->result() != trust::kSecTrustResultUnspecified) {
            std::string reason = trust::trustResultName(trust->result());
            if (!trust->failure().localizedDescription().empty())
                reason += " (" + trust->failure().localizedDescription() + ")";
            return fail("the host is not trusted", Error::make(kErrorDomain, kHostgateE_TLSFailed, reason));
        }
    }
    handshaking_ = false;
    std::lock_guard<std::mutex> lock(tlsLock_);
    tls_ = std::move(ctx);
    return true;
}

bool Connection::readAll(uint8_t *bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = receive(bytes + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int Connection::receiveMessage(Value *message) {
    if (!message) return kHostgateE_InvalidArgument;
    if (!open_) return kHostgateE_Disconnected;
    uint8_t header[4];
    if (!readAll(header, sizeof header)) return kHostgateE_ReceiveFailed;
    const uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    if (length == 0 || length > kMaxMessageSize) return kHostgateE_BadMessage;
    Bytes body(length);
    if (!readAll(body.data(), body.size())) return kHostgateE_ReceiveFailed;
    auto parsed = plist::parse(body);
    if (!parsed) return kHostgateE_BadMessage;
    *message = std::move(*parsed);
    return kHostgateE_Success;
}

ssize_t Connection::receiveTLS(uint8_t *buffer, size_t size) {
    for (bool waited = false;; waited = true) {
        {
            std::lock_guard<std::mutex> lock(tlsLock_);
            if (!open_) return -1;
            // Once the host has sent something, or the session holds bytes
            // already, the read finishes the record under the lock.
            if (waited || tls_->hasPendingData()) {
                size_t got = 0;
                tls::Status status = tls_->read(buffer, size, &got);
                if (got > 0) return static_cast<ssize_t>(got);
                if (status == tls::kStatusClosedGraceful) return 0;
                return -1;
            }
        }
        // The wait for the host holds no lock, so senders go on meanwhile.
        if (!waitFor(fd_, POLLIN, -1)) return -1;
    }
}

ssize_t Connection::receive(void *buffer, size_t size) {
    if (!open_) return -1;
    if (size == 0) return 0;
    if (tls_) return receiveTLS(static_cast<uint8_t *>(buffer), size);
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t Connection::send(const void *bytes, size_t size) {
    std::lock_guard<std::timed_mutex> lock(sendLock_);
    if (!open_) return -1;
    if (tls_) {
        std::lock_guard<std::mutex> session(tlsLock_);
        size_t written = 0;
        return tls_->write(static_cast<const uint8_t *>(bytes), size, &written) == tls::kStatusSuccess
                   ? static_cast<ssize_t>(written)
                   : -1;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(fd_, static_cast<const uint8_t *>(bytes) + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int Connection::sendMessage(const Value &message) {
    auto body = plist::serialize(message, plist::Format::Binary);
    if (!body || body->empty() || body->size() > kMaxMessageSize) return kHostgateE_BadMessage;
    // One write, so a message never waits on the peer's acknowledgement of
    // its length (and leaves in one TLS record).
    Bytes frame(4 + body->size());
    const uint32_t n = static_cast<uint32_t>(body->size());
    frame[0] = uint8_t(n >> 24), frame[1] = uint8_t(n >> 16), frame[2] = uint8_t(n >> 8), frame[3] = uint8_t(n);
    std::copy(body->begin(), body->end(), frame.begin() + 4);
    return send(frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()) ? kHostgateE_Success
                                                                                   : kHostgateE_SendFailed;
}

void Connection::disconnect() {
    if (fd_ < 0 || !open_.exchange(false)) return;
    // A reader blocked on the host, inside TLS or not, sees the end now and
    // lets the session go; the closing alert still leaves.
    ::shutdown(fd_, SHUT_RD);
    // A writer stuck on a host that reads nothing holds the send lock for
    // good: plain text needs no lock to end, and the closing alert waits
    // for writers only so long, then the end comes without it and the
    // writer fails.
    if (tls_) {
        std::unique_lock<std::timed_mutex> writers(sendLock_, kClosingAlertWait);
        if (writers.owns_lock()) {
            std::lock_guard<std::mutex> session(tlsLock_);
            tls_->close();
        }
    }
    ::shutdown(fd_, SHUT_RDWR);
}

// The thread's own OpenSSL state (its random generators and error queue)
// goes as soon as it is done with TLS, and before a failed host sees the
// end: left to the thread's exit, it is lost when the process exits first
// (OpenSSL cleans up at exit beside threads still running).
void Connection::serve(std::shared_ptr<Connection> connection, std::shared_ptr<const TLSMaterial> material,
                       const Value &information, const CheckinHandler &handler, const std::string &serviceName) {
    const bool inTLS = material != nullptr;
    if (inTLS) {
        Error error;
        const bool ok = connection->handshakeTLS(*material, &error);
        material.reset();
        if (!ok) {
            tls::releaseThreadState();
            connection->disconnect();
            logger().error("no TLS with the host of %s: %s", serviceName, error.description());
            return;
        }
    }
    handler(connection, information);
    if (inTLS) {
        connection.reset();
        tls::releaseThreadState();
    }
}

int checkIn(const std::string &serviceName, CheckinHandler handler, Error *error) {
    if (!handler) return kHostgateE_InvalidArgument;
    auto listener = launch::ServiceListener::create(serviceName, nullptr, error);
    if (!listener) return kHostgateE_CheckinFailed;
    // The listeners live as long as the process.
    static auto *kept = new std::vector<std::shared_ptr<launch::ServiceListener>>();
    static std::mutex keptLock;
    {
        std::lock_guard<std::mutex> lock(keptLock);
        kept->push_back(listener);
    }
    listener->setEventHandler([handler, serviceName](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // Only hostgated hands host connections over.
        if (!event.peer->hasEntitlement(kHostgateServiceHandoffEntitlement)) {
            logger().error("refusing a hand-over from %@", event.peer->peer().description());
            event.peer->cancel();
            return;
        }
        std::weak_ptr<ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak, handler, serviceName](const Value &message) {
            auto peer = weak.lock();
            if (!peer || ipc::isErrorEvent(message)) return;
            const Value *socket = message.get(kCheckinSocketKey);
            auto fd = socket ? socket->asFd() : nullptr;
            FileDescriptor mine = fd ? fd->duplicate() : FileDescriptor();
            const Value *info = message.get(kCheckinInfoKey);
            Value information = info && info->isDictionary() ? *info : Value::dictionary();
            // Material that cannot serve is refused here, before a byte
            // reaches the host.
            std::shared_ptr<const TLSMaterial> material;
            Error refusal;
            int status = mine.valid() ? kHostgateE_Success : kHostgateE_InvalidArgument;
            if (status == kHostgateE_Success && checkinInfoHasTLSMaterial(information)) {
                material = TLSMaterial::fromCheckinInfo(information, &refusal);
                if (!material) {
                    status = kHostgateE_TLSFailed;
                    logger().error("refusing a hand-over to %s: %s", serviceName, refusal.description());
                }
            }
            Value reply = ipc::createReply(message);
            reply.set("Status", Value(int64_t(status)));
            if (status == kHostgateE_TLSFailed) reply.set("Error", Value(refusal.description()));
            peer->send(reply);
            if (status != kHostgateE_Success) return;
            auto connection = std::make_shared<Connection>(mine.release());
            std::thread(&Connection::serve, std::move(connection), std::move(material), std::move(information),
                        handler, serviceName)
                .detach();
        });
        event.peer->activate();
    });
    listener->activate();
    return kHostgateE_Success;
}

bool handOver(const std::string &serviceName, int socket, const Value &info, Error *error) {
    auto fd = std::make_shared<FileDescriptor>(::dup(socket));
    if (!fd->valid()) {
        setError(error, Error::make(kErrorDomain, kHostgateE_InvalidArgument, "no socket"));
        return false;
    }
    Value message = Value::dictionary();
    message.set(kCheckinSocketKey, Value(fd));
    message.set(kCheckinInfoKey, info.isDictionary() ? info : Value::dictionary());
    std::optional<Value> answer = ipc::askOnce(serviceName, message, std::chrono::seconds(30));
    if (!answer) return false;
    Value reply = std::move(*answer);
    const Value *status = reply.get("Status");
    if (ipc::isErrorEvent(reply) || !status || status->intValue(-1) != kHostgateE_Success) {
        const Value *why = ipc::isErrorEvent(reply) ? nullptr : reply.get("Error");
        std::string text = "the service did not take the connection";
        if (why && why->isString()) text += ": " + why->stringValue();
        setError(error, Error::make(kErrorDomain, kHostgateE_CheckinFailed, text));
        return false;
    }
    return true;
}

}  // namespace platform::devservices
