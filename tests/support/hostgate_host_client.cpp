/*
 * Plays the computer's side of a device connection for tests. HostClient owns one socket and
 * frames property lists over it; its reads and writes go through readAll and writeAll, which
 * switch between plain text and TLS on whether tls_ is set, so startTLS and stopTLS change the
 * mode for everything above them. HostPairingIdentity supplies the certificates that startTLS
 * presents and checks. HostWirelessPairing is separate from the socket: library callbacks queue
 * events in a shared channel, and each step feeds the session and then waits for the next event.
 */
#include "tests/support/hostgate_host_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/cipher.h"
#include "platform/devservices/devservices.h"
#include "platform/srppairing/one_shot_keys.h"
#include "platform/trust/certificate_builder.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

using platform::Bytes;
using platform::Value;
namespace tls = platform::tls;
namespace trust = platform::trust;

// A null certificate gives empty bytes rather than a failure.
Bytes HostPairingIdentity::pemData(const trust::CertificateRef &certificate) {
    std::string pem = certificate ? certificate->pem() : std::string();
    return Bytes(pem.begin(), pem.end());
}

std::optional<HostPairingIdentity> HostPairingIdentity::make(const std::string &devicePublicKeyPEM) {
    return make(devicePublicKeyPEM, platform::crypto::Key::generateRSA(2048), platform::crypto::Key::generateRSA(2048));
}

// Fails as a whole when the PEM does not parse, a key is null or a certificate cannot be issued,
// so a returned identity has all its members set. The device's certificate is made from its public
// key alone; the root key does the signing.
std::optional<HostPairingIdentity> HostPairingIdentity::make(const std::string &devicePublicKeyPEM,
                                                             std::shared_ptr<const platform::crypto::Key> rootKey,
                                                             std::shared_ptr<const platform::crypto::Key> hostKey) {
    HostPairingIdentity id;
    auto deviceKey = platform::crypto::Key::fromPEM(devicePublicKeyPEM);
    id.rootKey = std::move(rootKey);
    id.hostKey = std::move(hostKey);
    if (!deviceKey || !id.rootKey || !id.hostKey) return std::nullopt;
    trust::CertificateTemplate root;
    root.commonName = "Host Root";
    root.subjectKey = id.rootKey;
    root.isCertificateAuthority = true;
    root.keyUsage = trust::kKeyUsageKeyCertSign | trust::kKeyUsageCRLSign;
    root.setValidity(3650);
    // No issuer is passed and the root signs with its own key, which makes it self-signed. It has
    // to exist before the other two, which name it as their issuer.
    id.rootCertificate = trust::issueCertificate(root, nullptr, *id.rootKey);
    if (!id.rootCertificate) return std::nullopt;
    trust::CertificateTemplate host;
    host.commonName = "Host";
    host.subjectKey = id.hostKey;
    host.keyUsage = trust::kKeyUsageDigitalSignature | trust::kKeyUsageKeyEncipherment;
    host.setValidity(3650);
    id.hostCertificate = trust::issueCertificate(host, id.rootCertificate.get(), *id.rootKey);
    trust::CertificateTemplate device;
    device.commonName = "Device";
    device.subjectKey = deviceKey;
    device.keyUsage = trust::kKeyUsageDigitalSignature | trust::kKeyUsageKeyEncipherment;
    device.setValidity(3650);
    id.deviceCertificate = trust::issueCertificate(device, id.rootCertificate.get(), *id.rootKey);
    if (!id.hostCertificate || !id.deviceCertificate) return std::nullopt;
    return id;
}

// Only certificates go into the record; the root and host private keys stay in this object.
Value HostPairingIdentity::pairRecord(const std::string &hostID, const std::string &systemBUID) const {
    Value record = Value::dictionary();
    record.set("HostID", Value(hostID));
    record.set("SystemBUID", Value(systemBUID));
    record.set("RootCertificate", Value(pemData(rootCertificate)));
    record.set("HostCertificate", Value(pemData(hostCertificate)));
    record.set("DeviceCertificate", Value(pemData(deviceCertificate)));
    return record;
}

HostClient::HostClient(int socket) : socket_(socket) {}

HostClient::~HostClient() {
    // The TLS context goes first because its callbacks read and write this descriptor, which must
    // not be closed, and perhaps reused, under them.
    tls_.reset();
    if (socket_ >= 0) ::close(socket_);
}

std::unique_ptr<HostClient> HostClient::connectTCP(const std::string &address, int port, const std::string &source) {
    bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } else {
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            // The port in this address stays 0, so the system picks a free one and only the source
            // address is fixed.
            if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                ::close(fd);
                return nullptr;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    if (rc != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<HostClient>(fd);
}

std::unique_ptr<HostClient> HostClient::connectUnix(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The terminating zero must fit too, since the copy below takes size() + 1 bytes: with a
    // sun_path of 108 bytes the longest path accepted has 107.
    if (path.size() >= sizeof sa.sun_path) {
        ::close(fd);
        return nullptr;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<HostClient>(fd);
}

std::unique_ptr<HostClient> HostClient::handedTo(const std::string &service, std::chrono::milliseconds within) {
    namespace ds = platform::devservices;
    std::unique_ptr<HostClient> host;
    waitUntil(
        [&] {
            // Each attempt makes a new pair, and a failed one closes both ends, so retrying until
            // the time runs out leaks no descriptors.
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
            const platform::Value info(platform::Value::Dictionary{{ds::kHostgateCheckinClientNameKey, platform::Value("e2e-host")}});
            // This process's copy of the service's end is closed next whether or not the service
            // took it. Left open, it would keep the host's end from seeing end of stream when the
            // service closes its own.
            const bool ok = ds::handOver(service, sv[1], info);
            ::close(sv[1]);
            if (!ok) {
                ::close(sv[0]);
                return false;
            }
            host = std::make_unique<HostClient>(sv[0]);
            return true;
        },
        within);
    return host;
}

// Reads exactly size bytes or fails. The timeout bounds each wait, not the whole read: with 10
// seconds set, four bytes that arrive 9 seconds apart still succeed. Bytes read before a failure
// are gone from the socket, so the stream cannot be picked up at a message boundary afterwards.
bool HostClient::readPlain(uint8_t *bytes, size_t size) {
    size_t got = 0;
    while (got < size) {
        pollfd p{socket_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t n = ::recv(socket_, bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool HostClient::writeAll(const uint8_t *bytes, size_t size) {
    if (tls_) {
        size_t done = 0;
        return tls_->write(bytes, size, &done) == tls::kStatusSuccess && done == size;
    }
    size_t off = 0;
    while (off < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the test process.
        ssize_t n = ::send(socket_, bytes + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool HostClient::readAll(uint8_t *bytes, size_t size) {
    if (!tls_) return readPlain(bytes, size);
    size_t got = 0;
    while (got < size) {
        size_t n = 0;
        tls::Status s = tls_->read(bytes + got, size - got, &n);
        // Progress is judged by the bytes delivered, not by the status, so data that comes
        // together with a closing status is still kept. A read that brings nothing ends the loop
        // as a failure.
        if (n == 0) return false;
        got += n;
        (void)s;
    }
    return true;
}

bool HostClient::sendRaw(const Bytes &bytes) { return writeAll(bytes.data(), bytes.size()); }

bool HostClient::send(const Value &message, bool binary) {
    auto body = platform::plist::serialize(message, binary ? platform::plist::Format::Binary
                                                           : platform::plist::Format::Xml);
    if (!body) return false;
    uint32_t n = static_cast<uint32_t>(body->size());
    // Length and body share one buffer and go out through a single sendRaw. The length counts the
    // body alone: 300 bytes are announced as 00 00 01 2C.
    Bytes frame(4 + body->size());
    frame[0] = static_cast<uint8_t>(n >> 24);
    frame[1] = static_cast<uint8_t>(n >> 16);
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
    if (!body->empty()) std::memcpy(frame.data() + 4, body->data(), body->size());
    return sendRaw(frame);
}

std::optional<Bytes> HostClient::receiveBody() {
    uint8_t size[4];
    if (!readAll(size, 4)) return std::nullopt;
    uint32_t n = (uint32_t{size[0]} << 24) | (uint32_t{size[1]} << 16) | (uint32_t{size[2]} << 8) | size[3];
    // An empty body is refused, and so is one above 1 MiB (0x100000 bytes), before memory is
    // reserved for it. The caller gets the same empty result as for a close or a time-out.
    if (n == 0 || n > 0x100000) return std::nullopt;
    Bytes body(n);
    if (!readAll(body.data(), n)) return std::nullopt;
    return body;
}

std::optional<Value> HostClient::receive() {
    auto body = receiveBody();
    if (!body) return std::nullopt;
    return platform::plist::parse(*body);
}

std::optional<Value> HostClient::request(const Value &message) {
    if (!send(message)) return std::nullopt;
    return receive();
}

// Waits up to the timeout for something to happen on the socket. A time-out gives false, and so do
// unread bytes, even when the close follows right behind them; an error from recv counts as
// closed. MSG_PEEK leaves a waiting byte in place for the next read.
bool HostClient::closedByPeer() {
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    uint8_t b;
    return ::recv(socket_, &b, 1, MSG_PEEK) <= 0;
}

bool HostClient::startTLS(const HostPairingIdentity &identity) {
    auto ctx = tls::Context::create(tls::Side::Client);
    if (!ctx) return false;
    auto id = tls::Identity::create({identity.hostCertificate}, identity.hostKey);
    if (!id || !ctx->setIdentity(id)) return false;
    // Makes the handshake stop and return once the device's certificate has arrived, so that the
    // loop below can decide on it.
    ctx->setBreakOnPeerAuthentication(true);
    int fd = socket_;
    auto timeout = timeout_;
    tls::IOCallbacks io;
    // Reading through this object means a later setTimeout also applies inside TLS. The result is
    // all or nothing: size bytes or 0, with a time-out reported as a graceful close just like a
    // real one.
    io.read = [this, fd](uint8_t *buf, size_t size, size_t *processed) {
        (void)fd;
        bool ok = readPlain(buf, size);
        *processed = ok ? size : 0;
        return ok ? tls::kStatusSuccess : tls::kStatusClosedGraceful;
    };
    io.write = [fd](const uint8_t *buf, size_t size, size_t *processed) {
        size_t off = 0;
        while (off < size) {
            ssize_t n = ::send(fd, buf + off, size - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        *processed = off;
        return off == size ? tls::kStatusSuccess : tls::kStatusClosedAbort;
    };
    (void)timeout;
    ctx->setIOCallbacks(std::move(io));
    for (;;) {
        tls::Status s = ctx->handshake();
        if (s == tls::kStatusSuccess) break;
        if (s == tls::kStatusWouldBlock) continue;
        if (s == tls::kStatusPeerAuthCompleted) {
            // The host knows the device by the certificate it issued it.
            auto chain = ctx->peerCertificateChain();
            // The first certificate must equal the issued one exactly; one for another key fails
            // here even under the same root.
            if (chain.empty() || !(*chain.front() == *identity.deviceCertificate)) return false;
            continue;
        }
        return false;
    }
    // Set only after the whole handshake, which itself runs on the raw socket. After a failure the
    // client remains in plain mode.
    tls_ = std::move(ctx);
    return true;
}

bool HostClient::stopTLS() {
    if (!tls_) return false;
    // The context is dropped whether or not the close succeeded, so the client is back in plain
    // text even when this returns false.
    bool ok = tls_->close() == tls::kStatusSuccess;
    tls_.reset();
    return ok;
}

namespace srp = platform::srppairing;

HostWirelessPairing::HostWirelessPairing(std::string identifier)
    : HostWirelessPairing(std::move(identifier), platform::crypto::SecretBytes(platform::crypto::randomBytes(32)),
                          srp::kSessionTypeSetupClient) {}

HostWirelessPairing::HostWirelessPairing(std::string identifier, platform::crypto::SecretBytes signingKey,
                                         Bytes devicePublicKey)
    : HostWirelessPairing(std::move(identifier), std::move(signingKey), srp::kSessionTypeVerifyClient) {
    // Set after the shared constructor has prepared the session but before start() activates it.
    session_->setPeerPublicKey(std::move(devicePublicKey));
}

HostWirelessPairing::HostWirelessPairing(std::string identifier, platform::crypto::SecretBytes signingKey, int type)
    : signingKey_(std::move(signingKey)) {
    session_ = srp::PairingSession::create();
    session_->setSessionType(type);
    session_->setFlags(srp::kSessionFlagKeepSessionKey);
    session_->setSigningKey(signingKey_);
    session_->setIdentifier(std::move(identifier));
    session_->setSelfInfo({{"name", Value("test host")}});
    session_->setDispatchQueue(platform::dispatch::Queue::createSerial("test.host.srp"));
    // The callbacks hold the channel by shared pointer and never touch this object, so one that
    // arrives late still finds valid memory. The first completion is also stored apart from the
    // queue, because next() removes its event and paired() must still be able to see it.
    auto push = [channel = channel_](Event e) {
        std::lock_guard lock(channel->mutex);
        if (e.kind == 0 && !channel->completion) channel->completion = e.error;
        channel->events.push_back(std::move(e));
        channel->cv.notify_all();
    };
    session_->setCompletionHandler([push](int64_t e) { push({0, e, {}}); });
    session_->setPromptForPINHandler([push](uint32_t, int) { push({1, 0, {}}); });
    session_->setSendDataHandler([push](const Bytes &d) { push({2, 0, d}); });
}

HostWirelessPairing::~HostWirelessPairing() { session_->invalidate(); }

// Takes exactly one event, oldest first, and gives up after 20 seconds. Events left in the queue
// are met by the next step, so each call that feeds the session should be matched by one call
// here.
std::optional<HostWirelessPairing::Event> HostWirelessPairing::next() {
    Channel &c = *channel_;
    std::unique_lock lock(c.mutex);
    if (!c.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !c.events.empty(); })) return std::nullopt;
    Event e = std::move(c.events.front());
    c.events.pop_front();
    return e;
}

std::optional<Bytes> HostWirelessPairing::start() {
    session_->activate();
    auto e = next();
    if (!e || e->kind != 2) return std::nullopt;
    return e->data;
}

// Consumes one event per payload: a prompt gives kNeedsPIN, data gives kSend, and a completion
// gives kPaired or kFailed by its error. Silence for 20 seconds is also kFailed. *send is written
// only for kSend and may be null when the caller does not want the data.
HostWirelessPairing::Outcome HostWirelessPairing::receive(const Bytes &payload, Bytes *send) {
    session_->receivedData(payload);
    auto e = next();
    if (!e) return kFailed;
    if (e->kind == 1) return kNeedsPIN;
    if (e->kind == 2) {
        if (send) *send = e->data;
        return kSend;
    }
    return e->error == srp::kErrorNone ? kPaired : kFailed;
}

std::optional<Bytes> HostWirelessPairing::tryPIN(const std::string &pin) {
    session_->tryPIN(pin);
    auto e = next();
    if (!e || e->kind != 2) return std::nullopt;
    return e->data;
}

// Waits on the stored completion and leaves the queue alone, so it works whether or not receive
// has already taken the completion event. Blocks for up to 20 seconds when nothing has finished
// yet.
bool HostWirelessPairing::paired() {
    Channel &c = *channel_;
    std::unique_lock lock(c.mutex);
    c.cv.wait_for(lock, std::chrono::seconds(20), [&] { return c.completion.has_value(); });
    return c.completion && *c.completion == srp::kErrorNone;
}

std::shared_ptr<srp::PairingSession> HostWirelessPairing::pairWithDeviceInProcess(const std::string &pin) {
    auto device = srp::PairingSession::create();
    if (!device) return nullptr;
    // The device gets a channel of its own, so its events never mix with the host's. Its
    // completion is read from the queue by deviceStep and needs no separate copy.
    auto channel = std::make_shared<Channel>();
    auto push = [channel](Event e) {
        std::lock_guard lock(channel->mutex);
        channel->events.push_back(std::move(e));
        channel->cv.notify_all();
    };
    device->setSessionType(srp::kSessionTypeSetupServer);
    device->setFlags(srp::kSessionFlagKeepSessionKey);
    device->setFixedPIN(pin);
    device->setSigningKey(platform::crypto::SecretBytes(platform::crypto::randomBytes(32)));
    device->setSelfInfo({{"udid", Value("in-process-device")}});
    device->setDispatchQueue(platform::dispatch::Queue::createSerial("test.device.srp"));
    device->setCompletionHandler([push](int64_t e) { push({0, e, {}}); });
    device->setPromptForPINHandler([push](uint32_t, int) { push({1, 0, {}}); });
    device->setSendDataHandler([push](const Bytes &d) { push({2, 0, d}); });
    device->activate();
    auto deviceStep = [&](const Bytes &in) -> std::optional<Event> {
        device->receivedData(in);
        std::unique_lock lock(channel->mutex);
        if (!channel->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !channel->events.empty(); }))
            return std::nullopt;
        Event e = std::move(channel->events.front());
        channel->events.pop_front();
        return e;
    };
    auto m1 = start();
    if (!m1) return nullptr;
    auto m2 = deviceStep(*m1);
    // The device's first answer must bring the host to its PIN prompt; the host sends its next
    // payload only once tryPIN has supplied the PIN.
    if (!m2 || m2->kind != 2 || receive(m2->data, nullptr) != kNeedsPIN) return nullptr;
    auto m3 = tryPIN(pin);
    if (!m3) return nullptr;
    auto m4 = deviceStep(*m3);
    Bytes m5;
    if (!m4 || m4->kind != 2 || receive(m4->data, &m5) != kSend) return nullptr;
    auto done = deviceStep(m5);
    // The fifth payload is the last one passed on. The device must answer it with a completion
    // instead of more data, and the host must complete without further input.
    if (!done || done->kind != 0 || done->error != srp::kErrorNone || !paired()) return nullptr;
    return device;
}

// Sealing uses the host-to-device salt, info and nonce, and open uses the device-to-host ones, so
// this object cannot open what it sealed itself. The key is derived from the session on each call,
// and without one the result is empty.
std::optional<Bytes> HostWirelessPairing::seal(const Value &dictionary) const {
    auto key = session_->deriveKey(srp::oneShotBytes(srp::kOneShotHostToDeviceSalt),
                                   srp::oneShotBytes(srp::kOneShotHostToDeviceInfo), srp::kOneShotKeyLength);
    auto plain = platform::plist::serialize(dictionary, platform::plist::Format::Binary);
    if (!key || !plain) return std::nullopt;
    return platform::crypto::aeadSeal(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                      srp::oneShotBytes(srp::kOneShotHostToDeviceNonce), *plain);
}

std::optional<Value> HostWirelessPairing::open(const Bytes &sealed) const {
    auto key = session_->deriveKey(srp::oneShotBytes(srp::kOneShotDeviceToHostSalt),
                                   srp::oneShotBytes(srp::kOneShotDeviceToHostInfo), srp::kOneShotKeyLength);
    if (!key) return std::nullopt;
    auto plain = platform::crypto::aeadOpen(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                            srp::oneShotBytes(srp::kOneShotDeviceToHostNonce), sealed);
    // Decryption that fails, from altered bytes or another key, stops here, so only authenticated
    // plaintext reaches the parser.
    if (!plain) return std::nullopt;
    return platform::plist::parse(plain->view());
}

}  // namespace corvel::testing
