#pragma once
// prefsteward: reads and writes the mobile user's preferences for hostgated.
// One request per IPC message: "PREFSTEWARD_MESSAGE" holds a property list
// (any form) of a dictionary with an "Operation"; the reply's
// "PREFSTEWARD_REPLY" holds the result dictionary as a binary property list.
// Only clients holding kPrefstewardEntitlement are served; the accessibility
// domain and the crash-copy key go to their platform settings instead of the
// store.

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPrefstewardServiceName = "com.ovrin.mobile.prefsteward";
inline constexpr const char *kPrefstewardEntitlement = "com.ovrin.private.prefsteward";
inline constexpr const char *kPrefstewardMessage = "PREFSTEWARD_MESSAGE";
inline constexpr const char *kPrefstewardReply = "PREFSTEWARD_REPLY";
// The domain read when a request names none (any application).
inline constexpr const char *kPrefstewardAnyApplication = ".GlobalPreferences";

// "%08x %s: %s" (thread, function, message) to the system log at debug
// priority.
void stewardlog(const char *function, const std::string &message);

// handle_request: the result dictionary of one request dictionary.
platform::Value handle_request(const platform::Value &request);

// connection_handler's work on one message: the reply body's bytes, or
// nothing when no reply may be sent (the connection is then cancelled).
std::optional<platform::Bytes> prefsteward_reply_bytes(const platform::Value &message);

// "<executable name><pid>" for logs.
std::string prefsteward_client_description(const platform::ipc::PeerIdentity &peer);

// The listener handler: entitled peers are served, others dropped unresumed.
void prefsteward_serve(const std::shared_ptr<platform::ipc::Listener> &listener);

}  // namespace sys
