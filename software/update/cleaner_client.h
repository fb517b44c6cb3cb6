#pragma once
// osrefreshd's side of the clean-up service: one connection, made on first
// use and dropped on an error so the next use makes a new one. Each use
// sends one request and waits for its reply.

#include <optional>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software::update {

// True for "Complete"; false with the service's error, or with none when it
// answered "Error" without one.
bool cleaner_request(const char *command, const platform::Value::Dictionary &parameters,
                     std::optional<platform::Error> *error);

}  // namespace software::update
