#pragma once
// A host of the device-services protocol, as a computer on the other side
// of the cable speaks it: each message a 4-byte big-endian length and a
// property list, TLS on the same socket after "StartSession" answers
// "EnableSessionSSL", plain text again after the host's closing alert. It
// also makes the pairing certificates a host brings: its root, its own
// certificate and the device's, all issued by that root.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/key.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/tls/tls.h"
#include "platform/trust/certificate.h"
#include "platform/value/value.h"

namespace corvel::testing {

struct HostPairingIdentity {
    std::shared_ptr<const platform::crypto::Key> rootKey, hostKey;
    platform::trust::CertificateRef rootCertificate, hostCertificate, deviceCertificate;

    // Issues the three certificates; the device's carries devicePublicKeyPEM.
    static std::optional<HostPairingIdentity> make(const std::string &devicePublicKeyPEM);
    // The same under the given root and host keys: one host that pairs with
    // many devices need not make its keys again for each.
    static std::optional<HostPairingIdentity> make(const std::string &devicePublicKeyPEM,
                                                   std::shared_ptr<const platform::crypto::Key> rootKey,
                                                   std::shared_ptr<const platform::crypto::Key> hostKey);
    // PEM data as a pair record carries it.
    static platform::Bytes pemData(const platform::trust::CertificateRef &certificate);
    // The "PairRecord" a host sends in "Pair".
    platform::Value pairRecord(const std::string &hostID, const std::string &systemBUID) const;
};

class HostClient {
  public:
    explicit HostClient(int socket);  // takes the socket
    ~HostClient();
    HostClient(const HostClient &) = delete;
    HostClient &operator=(const HostClient &) = delete;

    // From source (an IPv4 address of this machine) when given.
    static std::unique_ptr<HostClient> connectTCP(const std::string &address, int port,
                                                  const std::string &source = {});
    static std::unique_ptr<HostClient> connectUnix(const std::string &path);
    // One end of a socket pair handed to the service as hostgated hands a
    // host's connection (client name "e2e-host"), tried until the service
    // takes it or `within` runs out; empty then.
    static std::unique_ptr<HostClient> handedTo(const std::string &service, std::chrono::milliseconds within);

    int socket() const { return socket_; }
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // XML unless binary.
    bool send(const platform::Value &message, bool binary = false);
    bool sendRaw(const platform::Bytes &bytes);
    // The next message (any property list), or nothing on close, error or
    // time-out.
    std::optional<platform::Value> receive();
    // The raw body of the next message.
    std::optional<platform::Bytes> receiveBody();
    std::optional<platform::Value> request(const platform::Value &message);
    // True when the device closed the connection (nothing more arrives).
    bool closedByPeer();

    bool startTLS(const HostPairingIdentity &identity);
    // Sends the closing alert; the socket goes on in plain text.
    bool stopTLS();
    bool inTLS() const { return tls_ != nullptr; }

  private:
    bool writeAll(const uint8_t *bytes, size_t size);
    bool readAll(uint8_t *bytes, size_t size);
    bool readPlain(uint8_t *bytes, size_t size);

    int socket_ = -1;
    std::chrono::milliseconds timeout_{10000};
    std::shared_ptr<platform::tls::Context> tls_;
};

// The host's side of wireless pairing: the PIN exchange through the pairing
// library (its payloads travel in CUPairingCreate and CUPairingVerify), then
// the sealed one-shot messages under the exchange's keys.
class HostWirelessPairing {
  public:
    // A host pairing with the PIN, under a fresh long-term key of its own.
    explicit HostWirelessPairing(std::string identifier);
    // A host paired before, coming back through a verify exchange: its
    // long-term key and the device's, as a PIN exchange left them.
    HostWirelessPairing(std::string identifier, platform::crypto::SecretBytes signingKey,
                        platform::Bytes devicePublicKey);
    ~HostWirelessPairing();

    const platform::crypto::SecretBytes &signingKey() const { return signingKey_; }
    // The device's long-term key, once an exchange finished.
    std::optional<platform::Bytes> devicePublicKey() const { return session_->peerPublicKey(); }

    // The host's first payload.
    std::optional<platform::Bytes> start();
    enum Outcome { kNeedsPIN, kSend, kPaired, kFailed };
    // The device's payload; kSend fills *send with the host's next one.
    Outcome receive(const platform::Bytes &payload, platform::Bytes *send);
    // After kNeedsPIN (or a wrong PIN): the payload carrying the PIN's proof.
    std::optional<platform::Bytes> tryPIN(const std::string &pin);
    // True once the host's side finished well.
    bool paired();

    std::optional<platform::Bytes> seal(const platform::Value &dictionary) const;
    std::optional<platform::Value> open(const platform::Bytes &sealed) const;
    std::optional<platform::Value::Dictionary> deviceInfo() const { return session_->peerInfo(); }

    // A device's side of the exchange in this process, with a fixed PIN,
    // paired with this host (fuzzers and benchmarks); null when it fails.
    std::shared_ptr<platform::srppairing::PairingSession> pairWithDeviceInProcess(const std::string &pin);

    struct Event {
        int kind;  // 0 completion, 1 prompt, 2 data
        int64_t error;
        platform::Bytes data;
    };
    // What the library's callbacks reported; theirs to share.
    struct Channel {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Event> events;
        std::optional<int64_t> completion;
    };

  private:
    HostWirelessPairing(std::string identifier, platform::crypto::SecretBytes signingKey, int type);
    std::optional<Event> next();

    platform::crypto::SecretBytes signingKey_;

    std::shared_ptr<platform::srppairing::PairingSession> session_;
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

}  // namespace corvel::testing
