#pragma once
// Error events. A connection's event handler (and a reply handler) receives
// either a message dictionary or an error event: a dictionary whose only key
// is kErrorKey, holding the error's name as a string. Test them cheaply:
//
//     if (event == ipc::kErrorConnectionInterrupted) …
//     if (ipc::isErrorEvent(event)) log("%s", ipc::errorDescription(event));
//
// A peer can never forge one: a received message that carries kErrorKey at
// its top level is a protocol fault and closes the connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace platform::ipc {

inline constexpr const char *kErrorKey = "com.ovrin.ipc.error";

struct ErrorEvent {
    std::string_view name;
    // The event value: {kErrorKey: name}.
    Value value() const;
};

// The connection is over for good: cancelled, refused by the service (no
// listener at the first connect), or a peer connection whose peer went away.
// It is the last event a handler receives.
inline constexpr ErrorEvent kErrorConnectionInvalid{"Connection invalid"};
// The service went away; pending replies fail with this. A connection to a
// named service reconnects at the next send.
inline constexpr ErrorEvent kErrorConnectionInterrupted{"Connection interrupted"};
// The process has been asked to exit (announceTerminationImminent()).
inline constexpr ErrorEvent kErrorTerminationImminent{"Termination imminent"};
// sendWithReplySync: no reply within the time-out.
inline constexpr ErrorEvent kErrorReplyTimedOut{"Reply timed out"};
// The message could not be sent at all: not a dictionary, larger than the
// frame limit, nested too deeply, or carrying too many descriptors.
inline constexpr ErrorEvent kErrorMessageInvalid{"Message invalid"};

bool isErrorEvent(const Value &event);
// The error's name, or an empty string when the event is not an error.
std::string errorDescription(const Value &event);

bool operator==(const Value &event, const ErrorEvent &error);

// Failures that methods report through a platform::Error out-parameter.
inline constexpr const char *kErrorDomain = "com.ovrin.platform.ipc";
enum ErrorCode : int64_t {
    kErrorInvalidServiceName = 1,  // empty, too long, or characters outside [A-Za-z0-9._@-]
    kErrorServiceInUse = 2,        // another live listener holds the service
    kErrorSocket = 3,              // a socket call failed (user info "errno")
    kErrorMalformedFrame = 4,      // a frame or body that does not decode
    kErrorEncoding = 5,            // a value that cannot be encoded
    kErrorLimitExceeded = 6,       // a frame beyond what the connection's limits allow
};

}  // namespace platform::ipc
