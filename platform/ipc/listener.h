#pragma once
// Listeners: the server side of a named service. A listener owns the
// service's socket in the runtime folder (see service_address.h) and hands
// every peer that connects to its event handler, on its serial queue, as a
// new Connection. That connection delivers its events on the listener's
// queue until given another; set its handler and activate it.
//
// Only one live listener may hold a service at a time (a lock file next to
// the socket decides, across processes); a socket left behind by a process
// that died is replaced.
//
// A listener can also serve a socket someone else bound (the service
// launcher's, handed over at start): createWithSocket. It serves peers the
// same way, but it neither holds the lock file nor removes the socket, which
// stay with the socket's owner.
//
// Endpoints (makeEndpoint): one end of a connected socket pair, sent in a
// message to the process that makes a client connection over it
// (Connection::createWithEndpoint). The peer is whoever writes on it first,
// as the kernel tells with the bytes (their writer's credentials, and a
// pidfd where the kernel gives one); from then on only that process may
// write. It is admitted by the limits and handed to the handler like any
// accepted peer once its first bytes arrive; an endpoint whose other end
// closes before that is dropped. An anonymous listener (createAnonymous)
// has no socket in the runtime folder: endpoints are its only way in.
//
// Limits (limits.h) bound what its peers may make it hold, and how many may
// be connected: one over a limit is closed at once, with a log line. Out of
// descriptors, the listener still takes each waiting peer off the socket and
// closes it (it keeps a spare descriptor for that), logs once per interval,
// and accepts again as soon as descriptors are free. Every peer's identity
// is read as it is accepted (peer_identity.h).

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {

// Either a new peer, or (peer null) an error event: kErrorConnectionInvalid
// as the last event after cancel(), or kErrorTerminationImminent.
struct ListenerEvent {
    std::shared_ptr<Connection> peer;
    Value error;
    // Keeps the process from its idle exit until the handler has run.
    std::shared_ptr<void> accepting;
};

using ListenerHandler = std::function<void(const ListenerEvent &event)>;

// The status a process ends with when its listener's socket cannot be
// watched (no I/O thread can start): a "try again later", not a crash.
inline constexpr int kExitCannotServe = 75;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Binds the service's socket; events go to queue (a new serial queue when
    // null). Null, with error, when the name is invalid, another listener
    // holds the service, or the socket cannot be made.
    static std::shared_ptr<Listener> create(std::string serviceName,
                                            std::shared_ptr<dispatch::Queue> queue,
                                            Error *error = nullptr);
    // Serves listeningFd, an already listening Unix stream socket bound for
    // serviceName, taking it over in every case (it is closed when null is
    // returned). Null, with error, when the name is invalid or the descriptor
    // is not such a socket. cancel() closes it but leaves its path alone.
    static std::shared_ptr<Listener> createWithSocket(int listeningFd, std::string serviceName,
                                                      std::shared_ptr<dispatch::Queue> queue,
                                                      Error *error = nullptr);
    // No socket, no lock file: peers come only through makeEndpoint.
    // serviceName names it in logs and as its connections' serviceName().
    static std::shared_ptr<Listener> createAnonymous(std::string serviceName,
                                                     std::shared_ptr<dispatch::Queue> queue);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    void setEventHandler(ListenerHandler handler);
    // For the connections accepted from now on; set before activate().
    void setLimits(const Limits &limits);
    Limits limits() const;
    // Starts accepting peers. An active listener stays alive until cancel().
    void activate();
    // Stops accepting and closes the socket, removing its path unless it was
    // adopted (createWithSocket); connections already handed out go on. The
    // handler's last event is kErrorConnectionInvalid. Idempotent.
    void cancel();

    // A new endpoint (an Fd value), or null with error once cancelled or
    // when no socket pair can be made.
    Value makeEndpoint(Error *error = nullptr);

    // False once no new peer can find this listener: cancelled, or the
    // socket file it placed removed or replaced (its folder removed with
    // it). An adopted socket's path is its owner's: that one, and an
    // anonymous listener, count as found until cancelled.
    bool isReachable() const;

    friend bool noListenerCanBeFound();

    const std::string &serviceName() const;
    std::shared_ptr<dispatch::Queue> queue() const;
    std::string description() const;

    struct State;

  private:
    struct Private {};

  public:
    Listener(Private, std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> s_;
};

// True when the process has listeners, each one it has not cancelled put
// its own socket in place, none of those sockets' files is there any more
// (its root removed under a service started on demand), and no peer they
// took is still connected: no peer, new or old, can ask anything of the
// process.
bool noListenerCanBeFound();

}  // namespace platform::ipc
