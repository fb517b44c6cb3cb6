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

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devservices/devservices_constants.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::devservices {

inline constexpr const char *kHostgateServiceHandoffEntitlement = "com.ovrin.private.hostgate.service-handoff";
inline constexpr const char *kCheckinSocketKey = "Socket";
inline constexpr const char *kCheckinInfoKey = "CheckinInfo";
inline constexpr uint32_t kMaxMessageSize = 0x100000;

// Status codes of the calls below.
enum : int {
    kHostgateE_Success = 0,
    kHostgateE_InvalidArgument = 1,
    kHostgateE_ReceiveFailed = 2,  // the host closed, or a read failed
    kHostgateE_SendFailed = 3,
    kHostgateE_BadMessage = 4,     // a length out of range or no property list
    kHostgateE_Disconnected = 5,
    kHostgateE_CheckinFailed = 6,
};

class Connection {
  public:
    // Takes the socket.
    explicit Connection(int socket) : socket_(socket) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The socket, or -1 once disconnected.
    int socket() const;
    // One framed property list.
    int receiveMessage(Value *message);
    // Raw bytes: what read() gives (0 at the host's close), -1 on error.
    ssize_t receive(void *buffer, size_t size);
    // A framed binary property list; safe from several threads at once.
    int sendMessage(const Value &message);
    ssize_t send(const void *bytes, size_t size);
    void disconnect();

  private:
    bool readAll(uint8_t *bytes, size_t size);
    mutable std::mutex sendLock_;
    int socket_;
};

using CheckinHandler = std::function<void(const std::shared_ptr<Connection> &connection, const Value &info)>;

// Starts taking hand-overs for the service; kHostgateE_Success, or an error
// (filled in) when its listener cannot be made.
int checkIn(const std::string &serviceName, CheckinHandler handler, Error *error = nullptr);

// hostgated's side: hands the connected socket (kept by the caller) and the
// information to the service; false when it cannot be delivered.
bool handOver(const std::string &serviceName, int socket, const Value &info, Error *error = nullptr);

}  // namespace platform::devservices
