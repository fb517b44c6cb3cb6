#pragma once
// The device-services library of the services hostgated starts for a host.
//
// A service checks in under its name: it listens on that IPC service (the
// launcher's socket when launched, so the first hand-over starts it), and
// hostgated hands it each host connection as a message {kCheckinSocketKey:
// the connected socket, kCheckinInfoKey: the check-in information}. Only a
// peer holding kHostgateServiceHandoffEntitlement may hand one over; others
// are closed unheard. Each connection goes to the handler on a thread of
// its own, which may block on it.
//
// On the host connection every message is a 32-bit big-endian length of 1
// to kMaxMessageSize and a property list (XML or binary in, binary out);
// raw bytes may follow where a protocol says so.
//
// When the check-in information carries TLS material (the device's
// certificate and private key and the host's root certificate, PEM data),
// the connection is the server side of TLS before the handler sees it: the
// host must present a certificate its root vouches for, and every message
// and raw byte then passes inside TLS. Material that does not decode is
// refused at the hand-over; a host that fails the handshake is cut off.
// Neither ever falls back to plain text.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devservices/devservices_constants.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::tls {
class Context;
class Identity;
}  // namespace platform::tls
namespace platform::trust {
class Certificate;
}  // namespace platform::trust

namespace platform::devservices {

inline constexpr const char *kHostgateServiceHandoffEntitlement = "com.ovrin.private.hostgate.service-handoff";
inline constexpr const char *kCheckinSocketKey = "Socket";
inline constexpr const char *kCheckinInfoKey = "CheckinInfo";
inline constexpr uint32_t kMaxMessageSize = 0x100000;
// The check-in information's TLS material.
inline constexpr const char *kCheckinDeviceCertificateKey = "DeviceCertificate";
inline constexpr const char *kCheckinDevicePrivateKeyKey = "DevicePrivateKey";
inline constexpr const char *kCheckinHostRootCertificateKey = "HostRootCertificate";
// How long the TLS handshake waits for each part of the host's answer.
inline constexpr int kHandshakeReadTimeoutMs = 60000;

// Status codes of the calls below.
enum : int {
    kHostgateE_Success = 0,
    kHostgateE_InvalidArgument = 1,
    kHostgateE_ReceiveFailed = 2,  // the host closed, or a read failed
    kHostgateE_SendFailed = 3,
    kHostgateE_BadMessage = 4,     // a length out of range or no property list
    kHostgateE_Disconnected = 5,
    kHostgateE_CheckinFailed = 6,
    kHostgateE_TLSFailed = 7,      // bad TLS material, or the host's TLS failed
};

// Whether the check-in information carries any of the TLS material's keys.
bool checkinInfoHasTLSMaterial(const Value &info);

// The TLS material of one hand-over, decoded and checked. Errors name the
// key at fault, never what it holds.
class TLSMaterial {
  public:
    // Null with an error when a key is missing, is not PEM data of what it
    // names, or the private key is not the device certificate's.
    static std::shared_ptr<const TLSMaterial> fromCheckinInfo(const Value &info, Error *error = nullptr);
    static std::shared_ptr<const TLSMaterial> create(const Bytes &deviceCertificate, const Bytes &devicePrivateKey,
                                                     const Bytes &hostRootCertificate, Error *error = nullptr);

    const std::shared_ptr<tls::Identity> &identity() const { return identity_; }
    const std::shared_ptr<const trust::Certificate> &hostRoot() const { return hostRoot_; }

  private:
    TLSMaterial() = default;
    std::shared_ptr<tls::Identity> identity_;
    std::shared_ptr<const trust::Certificate> hostRoot_;
};

class Connection;
using CheckinHandler = std::function<void(const std::shared_ptr<Connection> &connection, const Value &info)>;

class Connection {
  public:
    // Takes the socket, which stays open (though shut) until the connection
    // goes away, so no other descriptor takes its number under a reader.
    explicit Connection(int socket);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The server side of TLS with the material, before any other use: the
    // host must present a certificate its root vouches for (the host-pairing
    // policy). False with an error, the connection then disconnected.
    bool startTLS(const TLSMaterial &material, Error *error = nullptr);
    bool tlsEnabled() const { return tls_ != nullptr; }

    // The socket, or -1 once disconnected.
    int socket() const;
    // One framed property list.
    int receiveMessage(Value *message);
    // Raw bytes: at least one, 0 at the host's close (its closing alert in
    // TLS), -1 on error.
    ssize_t receive(void *buffer, size_t size);
    // A framed binary property list; safe from several threads at once, and
    // beside a thread that receives.
    int sendMessage(const Value &message);
    ssize_t send(const void *bytes, size_t size);
    // Ends the connection (with TLS's closing alert first, when the host
    // has room for it); a thread blocked in a receive or a send returns.
    void disconnect();

  private:
    friend int checkIn(const std::string &serviceName, CheckinHandler handler, Error *error);
    // One hand-over's thread: the handshake when there is material, then
    // the handler.
    static void serve(std::shared_ptr<Connection> connection, std::shared_ptr<const TLSMaterial> material,
                      const Value &information, const CheckinHandler &handler, const std::string &serviceName);
    // The handshake alone: on failure the session is gone and the
    // connection is left for the caller to end.
    bool handshakeTLS(const TLSMaterial &material, Error *error);
    bool readAll(uint8_t *bytes, size_t size);
    ssize_t receiveTLS(uint8_t *buffer, size_t size);

    const int fd_;
    std::atomic<bool> open_{true};
    std::atomic<bool> handshaking_{false};
    // Writers one at a time; then the TLS session, which readers share.
    mutable std::timed_mutex sendLock_;
    std::mutex tlsLock_;
    std::shared_ptr<tls::Context> tls_;
};

// Starts taking hand-overs for the service; kHostgateE_Success, or an error
// (filled in) when its listener cannot be made.
int checkIn(const std::string &serviceName, CheckinHandler handler, Error *error = nullptr);

// hostgated's side: hands the connected socket (kept by the caller) and the
// information to the service; false when it cannot be delivered.
bool handOver(const std::string &serviceName, int socket, const Value &info, Error *error = nullptr);

}  // namespace platform::devservices
