#pragma once
// The process's life as the service launcher sees it.
//
// Keep-alive transactions: a process-wide count of work in progress. While
// it is above zero the process should not be stopped for being idle.
//
// Termination: announceTerminationImminent() tells every active listener and
// connection, once, with the kErrorTerminationImminent event on its queue.
// It is async-signal-safe, so a SIGTERM handler may call it.

#include <cstdint>

namespace platform::ipc {

void beginTransaction();
// Each end matches one begin; ending more than begun is a programmer error.
void endTransaction();
int64_t openTransactionCount();

// A transaction for the lifetime of the object.
class Transaction {
  public:
    Transaction() { beginTransaction(); }
    ~Transaction() { endTransaction(); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
};

// The idle exit against listeners: a peer about to be accepted holds the
// process until its listener's handler has run, and once the idle exit has
// begun nothing more is accepted, so the process never ends with a peer it
// took and did not serve; a peer left on the socket goes to the next
// instance. From there on the peer's connection holds a transaction until
// its first message has been read (at most its limits' partialFrameTimeout,
// so a peer that never sends keeps no one up), each message read holds one
// until its handler has returned, and what is left for the peer to read
// (a large reply) holds one while the peer reads it, for at most that long
// without progress. beginAccept is false once the idle exit began; each
// true one is matched by endAccept. beginIdleExit is true, and from then on
// no accept begins, when no transaction is open, no accept is under way, and
// nothing a served peer sent waits unread: every peer connection is then
// shut for reading, so a peer that sends later has its send fail at once
// (the connection interrupted) and its next message goes to the next
// instance. When a peer is found to have sent something as the sockets
// were being shut, it is false: that is handled and answered, and the peers
// already shut connect again at their next send.
// Accepts are not transactions: openTransactionCount does not count them.
bool beginAccept();
void endAccept();
bool beginIdleExit();
// From here on no accept begins, as once the idle exit has begun, while the
// process goes on serving whom it took: for a process that must end soon
// but stays busy, so that peers coming one after another cannot keep it up
// for ever. They wait on the socket for the next instance, or until
// resumeAccepting, when this one takes them after all: listeners look at
// their sockets again every little while meanwhile.
void stopAccepting();
void resumeAccepting();

void announceTerminationImminent();

}  // namespace platform::ipc
