#pragma once
// The process's one connection to the app registry service, shared by every
// client call and thread. Requests on it are answered in turn, each to its
// sender. A registry that restarts interrupts it and the next request
// connects again; a request that meets the interruption is sent once more.

#include <chrono>

#include "platform/value/value.h"

namespace platform::appregistry {

// The registry's reply, or an ipc error event (error_event.h) when it could
// not be asked or did not answer within timeout.
Value requestRegistry(const Value &message, std::chrono::nanoseconds timeout);

}  // namespace platform::appregistry
