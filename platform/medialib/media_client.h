#pragma once
// How Store and NowPlayingStore ask the media service: one connection for
// the process (made again when the runtime folder changed, as between
// tests, or after it broke), one bounded wait per request.

#include "platform/value/value.h"

namespace platform::medialib::detail {

// {"requestType": type}.
Value request(const char *type);
// The answer, or null when none came within kRequestTimeout or it is an
// error (logged with the request's type).
Value ask(const Value &request);
// The answer's "result" as a boolean; false without one.
bool askResult(const Value &request);

}  // namespace platform::medialib::detail
