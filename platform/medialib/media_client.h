#pragma once
// How Store and NowPlayingStore ask the media service: one connection for
// the process (made again when the runtime folder changed, as between
// tests, or after it broke), one bounded wait per request.

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::medialib::detail {

// {"requestType": type}.
Value request(const char *type);
// The answer, or null when none came within kRequestTimeout or it is an
// error (logged with the request's type).
Value ask(const Value &request);
// The answer's "result" as a boolean; false without one.
bool askResult(const Value &request);

// What the service asks of this process on the same connection: requests
// {"callback": name, …} go to the handler set for the name, which answers
// through reply (fields of the answer) once, on any thread. A request
// naming no handler is answered {"error"}.
using CallbackReply = std::function<void(Value answer)>;
using CallbackHandler = std::function<void(const Value &request, CallbackReply reply)>;
void setCallbackHandler(const std::string &name, CallbackHandler handler);

// handler runs on queue each time the service goes away while this process
// is connected: what it kept for the process went with it. The next request
// starts it again.
void addServiceResetHandler(std::shared_ptr<dispatch::Queue> queue, std::function<void()> handler);

}  // namespace platform::medialib::detail
