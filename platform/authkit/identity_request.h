#pragma once
// One request to an identity server: a binary property list POSTed, a
// property list answered. Shared by the kit's controllers and the account
// framework's requests, which differ only in what they send and read.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/urlload/request.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::authkit {

// The answer's body as a value (nothing when it is not a property list),
// the HTTP response, and the transport's error (or an HTTP status of 400 or
// more as kAuthenticationErrorBadAnswer). The handler runs once, on a
// background thread.
using IdentityAnswerHandler = std::function<void(std::optional<Value> answer,
                                                 std::optional<urlload::URLResponse> response, const Error &error)>;
void postIdentityRequest(const std::string &url, const Value &body, const urlload::HTTPHeaderFields &headers,
                         std::chrono::milliseconds timeout, IdentityAnswerHandler handler);

}  // namespace platform::authkit
