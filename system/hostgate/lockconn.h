#pragma once
// One host connection: the device-services framing (a 32-bit big-endian
// length of 1 to 1,048,576, then a property list; XML out, XML or binary
// in), the switch into TLS at StartSession and back to plain text after the
// host's closing alert, and the routines every handler replies with.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/tls/tls.h"
#include "platform/value/value.h"

namespace sys {

enum ConnType : int {
    CONN_TYPE_USB = 1,
    CONN_TYPE_PROXY = 2,
    CONN_TYPE_WIFI = 3,
    CONN_TYPE_APPLICATION = 4,
};

inline constexpr uint32_t kLockconnMaxMessage = 0x100000;
inline constexpr int kLockconnReadTimeoutMs = 60000;

struct lockconn {
    int socket = -1;
    int type = 0;
    bool sslEnabled = false;
    std::shared_ptr<platform::tls::Context> sslContext;
    int protocolVersion = 0;
    // How long a read, or a send, waits for the host; a setting of the daemon
    // in tests.
    int readTimeoutMs = kLockconnReadTimeoutMs;
    // TLS below 1.2 only when the daemon's preference asks for it.
    bool allowObsoleteTLS = false;
};

void lockconn_create(lockconn *conn, int socket, int type);
int lockconn_close(lockconn *conn);

int lockconn_get_socket(const lockconn *conn);
int lockconn_get_type(const lockconn *conn);
int lockconn_get_protocol_version(const lockconn *conn);
bool lockconn_ssl_enabled(const lockconn *conn);

// PEM data of the device certificate, its private key and the host's root.
int lockconn_enable_ssl(lockconn *conn, const platform::Bytes &deviceCertificate,
                        const platform::Bytes &devicePrivateKey, const platform::Bytes &hostRootCertificate);
int lockconn_disable_ssl(lockconn *conn);

ssize_t lockconn_send(lockconn *conn, const uint8_t *bytes, size_t length);
ssize_t lockconn_recv(lockconn *conn, uint8_t *buffer, size_t size);

// 0 when the socket is readable within timeoutMs, else -1.
int _select_socket(int socket, int timeoutMs = kLockconnReadTimeoutMs);

int lockconn_send_message(lockconn *conn, const platform::Value &message);
std::optional<platform::Value> _receive_message(lockconn *conn);
std::optional<platform::Value> lockconn_receive_message(lockconn *conn);

platform::Value create_response(const char *request);
void set_response_error(bool log, const char *caller, platform::Value &reply, const char *error);
void send_response(lockconn *conn, platform::Value reply);

// The server side of a session's TLS on the socket, the host checked against
// its root with the host-pairing policy; null on any failure.
std::shared_ptr<platform::tls::Context> lockssl_create_context(int socket, const platform::Bytes &certificate,
                                                               const platform::Bytes &privateKey,
                                                               const platform::Bytes &rootCertificate,
                                                               bool allowObsolete, int readTimeoutMs);

}  // namespace sys
