#pragma once
// The two pumps of one connection: direction A ("LOCAL->RLY") from the
// local socket to the device stream, direction B ("RLY->LOCAL") back. Each
// direction has a 16,384-byte buffer; while bytes of a direction are
// pending, its read watcher is suspended and its write watcher resumed, so
// a slow receiver holds the sender back. The end of either direction ends
// both. The local completion runs once both watchers of the local socket
// have ended, the phone-side completion once both of the device stream's
// have, each exactly once.

#include <memory>

#include "companion/agents/pairedrelayd/cpx_connection.h"

namespace companion {

inline constexpr size_t kCPXPumpBufferSize = 16384;

struct CPXPumpOptions {
    bool serviceLogging = false;  // traffic lines at debug level
    bool dataLogging = false;     // with the bytes sent
};

// Makes both sockets non-blocking and starts the four watchers on the
// default-priority global queue. On a set-up failure (logged) nothing is
// watched and both completions have run.
void CPXStartPumps(const std::shared_ptr<CPXConnection> &connection, CPXPumpOptions options);

}  // namespace companion
