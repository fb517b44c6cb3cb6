#pragma once
// TLS sessions over the caller's own byte transport.
//
// A Context is one TLS session, client or server side. It never touches a
// socket: every byte goes through the caller's read and write callbacks (the
// session runs over an in-memory BIO pair, and asks the read callback for
// exactly the bytes the next TLS record needs, so a callback that fills its
// buffer completely never waits for bytes the peer has not sent, and no byte
// past a closing alert is taken from the transport).
//
// Peer certificates are checked by the trust service (peer_trust.h: the ssl
// policy against the system anchors; a client also checks the server's name)
// unless the caller asks to break on peer authentication: then the library's
// own check is off, handshake() returns kStatusPeerAuthCompleted once the
// peer's certificates have arrived (before any application data passes), the
// caller evaluates peerCertificateChain() itself and calls handshake() again
// to go on, or drops the context to refuse the peer.
//
// The lowest protocol version is TLS 1.2. Older versions are refused unless
// setAllowObsoleteProtocolVersions(true) was called first; that setting
// exists only for peers that cannot speak anything newer.
//
// A Context is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/key.h"
#include "platform/trust/certificate.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::tls {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.tls";
// A refused peer's error carries the trust service's error code under this key.
inline constexpr const char *kTrustErrorKey = "trustError";

// Results of the session operations and of the caller's callbacks.
enum Status : int {
    kStatusSuccess = 0,
    kStatusWouldBlock = 1,         // call again when the transport is ready
    kStatusClosedGraceful = 2,     // the peer sent its closing alert (or the transport ended cleanly)
    kStatusClosedAbort = 3,        // the transport broke off
    kStatusIOError = 4,            // a callback failed
    kStatusPeerAuthCompleted = 5,  // handshake paused: the caller checks the peer now
    kStatusHandshakeFailed = 6,    // protocol failure, or the peer refused us
    kStatusPeerRejected = 7,       // the peer's certificates did not pass the trust check
    kStatusBadState = 8,           // an operation the session cannot do now
};
const char *statusName(Status status);

enum class ProtocolVersion : int { TLS1_0 = 0x0301, TLS1_1 = 0x0302, TLS1_2 = 0x0303, TLS1_3 = 0x0304 };
const char *protocolVersionName(ProtocolVersion version);

enum class Side { Client, Server };

// The caller's transport. read fills buffer[0..size) and sets *processed to
// the bytes it placed; write sends buffer[0..size) and sets *processed to the
// bytes it took. A partial count goes with kStatusWouldBlock (try again
// later) or with a close or error status.
struct IOCallbacks {
    std::function<Status(uint8_t *buffer, size_t size, size_t *processed)> read;
    std::function<Status(const uint8_t *buffer, size_t size, size_t *processed)> write;
};

// A certificate chain (leaf first) and the private key of its leaf.
class Identity {
  public:
    // Null with an error without certificates, or when the key is not the
    // private key of the first certificate.
    static std::shared_ptr<Identity> create(std::vector<trust::CertificateRef> chain,
                                            std::shared_ptr<const crypto::Key> privateKey, Error *error = nullptr);
    // PEM text of one or more certificates, and a PEM private key.
    static std::shared_ptr<Identity> createWithPEM(std::string_view certificatesPEM,
                                                   std::string_view privateKeyPEM, Error *error = nullptr);

    const std::vector<trust::CertificateRef> &certificateChain() const { return chain_; }
    const std::shared_ptr<const crypto::Key> &privateKey() const { return key_; }

  private:
    Identity() = default;
    std::vector<trust::CertificateRef> chain_;
    std::shared_ptr<const crypto::Key> key_;
};

// Frees the calling thread's own OpenSSL state (its random generators, its
// error queue), which OpenSSL otherwise frees only as the thread ends; it
// comes back when the thread uses OpenSSL again. A thread done with TLS
// calls it before its peer can see the end: a process that exits meanwhile
// (OpenSSL cleaning up beside the still running thread) would lose it.
void releaseThreadState();

class Context {
  public:
    static std::shared_ptr<Context> create(Side side, Error *error = nullptr);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    Side side() const { return side_; }

    // Settings; each must be made before the first handshake() call.
    bool setIdentity(std::shared_ptr<Identity> identity, Error *error = nullptr);
    // Client: the name sent to the server and checked against its
    // certificate. Empty: no name is sent and none is checked.
    void setPeerDomainName(std::string name);
    // Server: the client must present a certificate.
    void setClientCertificateRequired(bool required);
    void setAllowObsoleteProtocolVersions(bool allow);
    // False with an error for a version below TLS 1.2 while obsolete
    // versions are not allowed.
    bool setMinimumProtocolVersion(ProtocolVersion version, Error *error = nullptr);
    void setBreakOnPeerAuthentication(bool enabled);
    void setIOCallbacks(IOCallbacks callbacks);

    // Runs the handshake as far as the transport lets it: kStatusSuccess when
    // it is complete, kStatusWouldBlock, kStatusPeerAuthCompleted (see
    // above), or a failure.
    Status handshake(Error *error = nullptr);
    bool handshakeComplete() const;

    // The peer's certificates as it sent them, leaf first; empty before
    // they arrive.
    std::vector<trust::CertificateRef> peerCertificateChain() const;
    ProtocolVersion negotiatedProtocolVersion() const;

    // After the handshake. read gives at least one byte, or a status with
    // *processed == 0: kStatusClosedGraceful once the peer's closing alert
    // has arrived (the transport may then go on in plain text: nothing past
    // the alert was taken from it).
    Status read(uint8_t *buffer, size_t size, size_t *processed, Error *error = nullptr);
    // Bytes of a record the session holds already, so a read can go on
    // without the transport having anything new.
    bool hasPendingData() const;
    // Writes all of the buffer, or reports a status with the bytes taken so far.
    Status write(const uint8_t *buffer, size_t size, size_t *processed, Error *error = nullptr);
    // Sends our closing alert. The transport stays the caller's.
    Status close(Error *error = nullptr);

    std::string description() const;

    struct State;  // the session's innards, in context.cpp

  private:
    explicit Context(Side side);

    Side side_;
    std::unique_ptr<State> s_;
};

}  // namespace platform::tls
