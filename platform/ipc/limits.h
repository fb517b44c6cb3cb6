#pragma once
// What one peer may make a process hold. Every connection is bounded, so a
// peer that sends without end, never reads, sends huge or slow frames,
// floods descriptors or opens connections without end costs a bounded share
// and cannot starve the others. A listener's limits apply to the connections
// it accepts; a client connection has its own (Connection::setLimits).
//
// Per message:
//   maxMessageBytes           encoded size of one message's body; a larger
//                             frame closes the connection.
//   maxDecodedBytes           memory one decoded message may take, counted
//                             while decoding and refused before allocating.
//   maxDescriptorsPerMessage  file descriptors one message may carry.
// Per connection:
//   maxQueuedBytes            messages received but not yet handled, plus our
//                             messages the peer has not read yet: above it the
//                             socket is not read until the handler and the
//                             peer have caught up.
//   maxUnreadBytes            our messages the peer leaves unread: above it
//                             (beyond the one being written) the peer is cut
//                             off. Replies are bounded sooner, by the above;
//                             this bounds what is sent unasked, and is large
//                             so that a slow reader of large messages is not
//                             taken for one that does not read.
//   maxQueuedDescriptors      descriptors in messages received but not yet
//                             handled: likewise, reading waits for them.
//   partialFrameTimeout       how long a frame may stay incomplete while we
//                             read; a slower sender is cut off.
// Per listener:
//   maxBufferedBytes          what its connections together may hold beyond
//                             a small allowance each (large frames being
//                             read, queued messages); a connection that needs
//                             more waits, unread, until some is given back.
//   maxBufferedDescriptors    likewise for descriptors in messages not yet
//                             handled; 0: an eighth of the descriptor limit.
//   maxConnections            open connections; 0: three eighths of the
//                             process's descriptor limit (each connection
//                             holds two), 4 to 1024.
//   maxConnectionsPerUser     of those, from one user; 0: three quarters.
//   maxConnectionsPerProcess  of those, from one process: all apps may run as
//                             one user, so one of them must not take the rest.
// A connection refused at accept is closed at once, with a log line (a few
// at most per peer and interval, refusal_log.h).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::ipc {

struct Limits {
    uint32_t maxMessageBytes = 16u * 1024 * 1024;
    size_t maxDecodedBytes = 32u * 1024 * 1024;
    size_t maxDescriptorsPerMessage = 4;

    size_t maxQueuedBytes = 256u * 1024;
    size_t maxUnreadBytes = 64u * 1024 * 1024;
    size_t maxQueuedDescriptors = 16;
    std::chrono::milliseconds partialFrameTimeout{10000};

    size_t maxBufferedBytes = 32u * 1024 * 1024;
    size_t maxBufferedDescriptors = 0;
    size_t maxConnections = 0;
    size_t maxConnectionsPerUser = 0;
    size_t maxConnectionsPerProcess = 32;

    // The limits with every 0 resolved and every value within what the wire
    // format and the clock allow.
    Limits resolved() const;
};

}  // namespace platform::ipc
