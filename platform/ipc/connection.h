#pragma once
// IPC connections: a connection carries dictionary messages (platform::Value)
// to and from one peer over a Unix-domain stream socket.
//
// A connection is either a client of a named service (createForService), a
// client over an endpoint a listener made (createWithEndpoint), or the
// server's end of one peer, handed out by a Listener. Its event handler
// runs on its serial queue and receives, in order, the messages the peer
// sends and the error events of error_event.h:
//   - kErrorConnectionInterrupted: the service went away. Replies still
//     pending fail with it, and the next send connects again (client
//     connections only).
//   - kErrorConnectionInvalid: over for good (cancelled, the service refused
//     the first connect, or a peer connection's peer went away). It is the
//     last event; the handler is released after it.
//   - kErrorTerminationImminent: the process has been asked to exit.
//
// A client connection connects at its first send. Set the handler and call
// activate() before sending: events and asynchronous replies are read only
// from an active connection (a synchronous reply is read by the waiting
// thread regardless). An active connection stays alive while its socket is
// open, so call cancel() when done with it.
//
// Replies: a request sent with sendWithReply/sendWithReplySync arrives with
// a reply context; createReply(request) gives a dictionary carrying it, and
// sending that dictionary back on the same connection answers the request.
// Every reply handler is called exactly once: with the reply, or with an
// error event when the connection breaks first. Replies bypass the event
// handler; a synchronous reply is read straight by the waiting thread. What
// arrives after it is read by the I/O threads as it comes, like any other
// message.
//
// File descriptors: Fd values anywhere in a message travel with it; what a
// received message holds is owned by the received Value.
//
// Limits (limits.h, and wire.h for the format's own): what one message may
// be, how much may wait unhandled or unread, how long a frame may stay
// incomplete. A peer that sends a malformed, oversized or truncated frame,
// one beyond the limits, or one that leaves too much of our messages unread,
// is disconnected with a log line (rate-limited per peer, refusal_log.h).
// Reading a peer is held off while its messages wait unhandled here or ours
// wait unread there, so it is slowed down rather than buffered without end.
//
// Identity (peer_identity.h): a peer connection's peer is the process that
// connected, taken firmly when it is accepted; bytes written by any other
// process close the connection. entitlement() and hasEntitlement() first
// check that the peer still runs the executable it was identified by, and
// close the connection when it does not. Once an entitlement has been
// granted, the same check comes before each message is handed to the
// handler (a peer that has ended since is held to the look taken as the
// message was read), so a server that asked once serves no exec'd program.
//
// Threads: sockets are served by a few shared I/O threads. Handlers always
// run as blocks of their queue (Queue::current() is that queue); when the
// queue is free, an I/O thread that read the message runs the block itself
// through the queue's sync(), sparing a thread hop, and then reads what the
// peer sent meanwhile before it watches the socket again, sparing a wake-up
// (unless such a read lately found nothing, as with a peer that waits for
// each answer).
// The main queue's blocks always run on the main thread.
//
// Reserved top-level keys: kErrorKey and kReplyContextKey. A received
// message using either closes the connection as a protocol fault.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/limits.h"
#include "platform/ipc/peer_identity.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {

// Where a request's reply context sits in the received dictionary.
inline constexpr const char *kReplyContextKey = "com.ovrin.ipc.reply-context";

using EventHandler = std::function<void(const Value &event)>;
// The reply is the handler's own: it may keep what it holds without a copy.
using ReplyHandler = std::function<void(Value reply)>;

class Listener;
namespace detail {
struct PeerSetup;
}

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A client of the named service; events go to queue (a new serial queue
    // when null). Null, with error, for an invalid service name.
    static std::shared_ptr<Connection> createForService(std::string serviceName,
                                                        std::shared_ptr<dispatch::Queue> queue,
                                                        Error *error = nullptr);
    // A client over an endpoint (an Fd value from Listener::makeEndpoint,
    // received in a message); the descriptor is duplicated, the value keeps
    // its own. Its listener hands the connection out once this side sends
    // first. Null, with error, when the value is not a connected Unix stream
    // socket.
    static std::shared_ptr<Connection> createWithEndpoint(const Value &endpoint,
                                                          std::shared_ptr<dispatch::Queue> queue,
                                                          Error *error = nullptr);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void setEventHandler(EventHandler handler);
    // Later events go to this queue; the order of events is kept.
    void setTargetQueue(std::shared_ptr<dispatch::Queue> queue);
    std::shared_ptr<dispatch::Queue> queue() const;

    // A client connection's limits; they apply from its next connect. A peer
    // connection has its listener's.
    void setLimits(const Limits &limits);
    Limits limits() const;

    void activate();
    // Ends the connection for good: pending replies fail with
    // kErrorConnectionInvalid, undelivered messages are dropped, and the
    // handler's last event is kErrorConnectionInvalid. What was sent and
    // waits to be written still goes to the peer, unless the peer takes
    // none of it for partialFrameTimeout. Idempotent.
    void cancel();

    // One-way. False when the message cannot be sent (not encodable, the
    // connection is invalid or not connected, or its peer can read no more,
    // whether or not earlier messages still wait to be written). True says
    // the message went to the socket or waits to: the peer may still end
    // before it reads it.
    bool send(const Value &message);
    // The handler runs on queue (the connection's queue when null).
    void sendWithReply(const Value &message, std::shared_ptr<dispatch::Queue> queue,
                       ReplyHandler handler);
    // Waits for the reply, at most timeout: the reply, or an error event
    // (kErrorReplyTimedOut, kErrorConnectionInterrupted, …).
    Value sendWithReplySync(const Value &message, std::chrono::nanoseconds timeout);

    // The kernel's word on the peer, taken when the connection was made (an
    // empty identity before a client connection has connected).
    PeerIdentity peer() const;
    // The peer's entitlement (EntitlementPolicy), null when absent, or when
    // the peer no longer runs the executable it was identified by (the
    // connection is then closed).
    Value entitlement(std::string_view name) const;
    // True only when the entitlement is the boolean true.
    bool hasEntitlement(std::string_view name) const;
    // Whether a refusal of this peer may be logged now (refusal_log.h).
    bool mayLogRefusal(uint64_t *skipped = nullptr) const;

    // The service name of a client connection ("endpoint" over an endpoint);
    // for a peer connection, that of its listener.
    const std::string &serviceName() const;
    std::string description() const;

    struct State;

  private:
    friend class Listener;
    struct Private {};

  public:
    Connection(Private, std::unique_ptr<State> state);

  private:
    static std::shared_ptr<Connection> createForPeer(int fd, const PeerIdentity &peer, std::string serviceName,
                                                     std::shared_ptr<dispatch::Queue> queue,
                                                     detail::PeerSetup &&setup);
    std::unique_ptr<State> s_;
};

// While one lives on a thread, the one-way messages, replies and
// asynchronous requests the thread sends wait, and go out when the
// outermost ends, in one write per connection: a peer sent several at once
// is woken once for them. A message carrying descriptors, a request awaited
// synchronously, a send from another thread and a cancel first send what
// waits, in order.
class SendBatch {
  public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;
};

// A reply for a received request: a dictionary holding the request's reply
// context, to be filled and sent back on the connection it came from. Null
// when the request carries no reply context.
Value createReply(const Value &request);

}  // namespace platform::ipc
