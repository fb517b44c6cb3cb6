#pragma once
// lexiconworker: the dictionary framework's shared preferences, read and
// written for sandboxed callers. Every connection is served. A message is a
// dictionary with a string "command"; a command is matched by its leading
// characters, so "read_preference_all" is served as "read_preference":
//   "read_preference"   {"key", "currentVersion"?, "checkVersion"?}
//                       → {"value"?: binary property list, "savedVersion"?: 0}
//   "update_preference" {"key", "value": binary property list}, no reply;
//                       the domain is synchronised in every case
//   "sync_preference"   no reply
// Anything else gets no reply. A message that is not a dictionary is
// dropped with a log line.

#include <memory>
#include <optional>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kLexiconworkerServiceName = "com.ovrin.lexiconworker";

// One message from a peer, on its queue; error events are ignored.
void lexiconworker_peer_event_handler(const std::shared_ptr<platform::ipc::Connection> &peer,
                                      const platform::Value &event);

// What one message does: the reply to send, when there is one.
std::optional<platform::Value> lexiconworker_handle_message(const platform::Value &event);

// The reply to a "read_preference" request (the request's reply context
// added by the caller).
platform::Value ReadSharedPreference(const platform::Value &request);
void UpdateSharedPreference(const platform::Value &request);

}  // namespace sys
