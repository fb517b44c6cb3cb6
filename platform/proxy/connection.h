#pragma once
// A connection that carries interface calls (see interface.h) both ways: it
// exports an object for an interface to the peer, and calls the peer's
// exported object through remote proxies.
//
// Everything of one connection runs on its own serial queue: calls on the
// exported object, reply handlers, and the interruption and invalidation
// handlers. While the exported object handles a call, Connection::current()
// is that connection, so the object can ask for the peer's identity and
// entitlements.
//
// Interruption and invalidation differ:
//   - interrupted: the peer went away (it died, or exited when idle). The
//     connection stays usable; the next call connects again, which starts a
//     launched service again. Only connections made from a name or an
//     endpoint are ever interrupted.
//   - invalidated: over for good (invalidate(), the service refused the first
//     connect, or the peer of a connection a listener accepted went away).
//     The invalidation handler is the last one called; the exported object
//     and the handlers are released after it.
//
// Reply handlers run exactly once: with the results, or with an error when
// the connection is interrupted or invalidated before the reply, when a
// result is of a class the interface does not allow, or when the exported
// object dropped its reply closure without calling it.
//
// A resumed connection keeps itself alive until it is invalidated.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer_identity.h"
#include "platform/proxy/endpoint.h"
#include "platform/proxy/interface.h"
#include "platform/value/error.h"

namespace platform::proxy {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.proxy";
enum ErrorCode : int64_t {
    kErrorConnectionInterrupted = 1,  // the peer went away before the reply
    kErrorConnectionInvalid = 2,      // the connection is over for good
    kErrorDecodingFailed = 3,         // an argument or result refused: class not allowed, malformed
    kErrorEncodingFailed = 4,         // an argument or result that cannot be archived
    kErrorMethodNotFound = 5,         // not in the interface, not implemented, or of another shape
    kErrorNoReply = 6,                // the exported object dropped its reply closure uncalled
};

// results holds one object (or null) per reply argument; error is set
// instead when the call failed.
using ReplyHandler = std::function<void(const std::vector<Id> &results, const std::optional<Error> &error)>;
using ErrorHandler = std::function<void(const Error &error)>;

// A typed argument or result as it crosses: objects as they are, numbers and
// bools as QFNumber of their exact type, strings as QFString, structs as
// QFValue with their bytes.
template <class T>
Id box(const T &value) {
    using A = runtime::AbiType<T>;
    if constexpr (std::is_same_v<A, Id>) return Id(value);
    else return runtime::detail::boxAbi<A>(runtime::detail::toAbiResult<T>(value));
}
// A reply's result (or a box) as T; empty when it is not one.
template <class T>
std::optional<T> unbox(const Id &boxed) {
    using A = runtime::AbiType<T>;
    if constexpr (runtime::detail::ObjectPointer<T>) {
        return std::dynamic_pointer_cast<typename T::element_type>(boxed);
    } else {
        auto v = runtime::detail::unboxAbi<A>(boxed, nullptr);
        if (!v) return std::nullopt;
        return static_cast<T>(*v);
    }
}

class Connection;

// Calls on the peer's exported object, through a connection. A call fails
// at once (kErrorMethodNotFound) when the connection's remote interface does
// not declare the selector or the arguments do not match its colons.
class RemoteProxy {
  public:
    RemoteProxy(std::weak_ptr<Connection> connection, ErrorHandler errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

    // One-way: a failure goes to the proxy's error handler (on the
    // connection's queue), when it has one.
    void call(Sel sel, std::vector<Id> arguments) const;
    // The selector ends with the reply closure's label; the handler runs on
    // the connection's queue, once.
    void callWithReply(Sel sel, std::vector<Id> arguments, ReplyHandler handler) const;

    // The same with typed arguments, each boxed (box below).
    template <class... A>
    void send(Sel sel, const A &...arguments) const {
        call(sel, {box(arguments)...});
    }
    template <class... A>
    void sendWithReply(Sel sel, ReplyHandler handler, const A &...arguments) const {
        callWithReply(sel, {box(arguments)...}, std::move(handler));
    }

  private:
    std::weak_ptr<Connection> connection_;
    ErrorHandler errorHandler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A connection to a named service; null, with error, for an invalid name.
    static std::shared_ptr<Connection> createWithServiceName(std::string serviceName, Error *error = nullptr);
    // A connection to an anonymous listener.
    static std::shared_ptr<Connection> createWithEndpoint(const std::shared_ptr<Endpoint> &endpoint,
                                                          Error *error = nullptr);
    // The connection for a peer that a listener accepted (listener.h).
    static std::shared_ptr<Connection> createWithIpcConnection(std::shared_ptr<ipc::Connection> connection);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Set before resume().
    void setExportedInterface(std::shared_ptr<Interface> interface);
    void setExportedObject(Id object);
    void setRemoteObjectInterface(std::shared_ptr<Interface> interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    // Ends the connection; pending replies fail with kErrorConnectionInvalid.
    // Idempotent.
    void invalidate();

    // Runs block on the connection's queue once every call made before it
    // has been handed to the transport (a call is written as it is made).
    void addBarrierBlock(dispatch::Block block);

    // Asks the peer to answer once it has handled every call made before on
    // this connection (its exported object has been called with each, so the
    // peer's checks of the caller are done while the caller still waits).
    // The handler runs once on the connection's queue: true with the answer,
    // false when the connection broke first. Handy before a process ends, so
    // its last one-way calls are not read after it is gone.
    void addPeerBarrier(std::function<void(bool handled)> handler);
    // The same, waiting on the calling thread at most timeout; false when
    // the connection broke or the time ran out.
    bool waitForPeerBarrier(std::chrono::nanoseconds timeout);

    std::shared_ptr<RemoteProxy> remoteObjectProxy();
    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(ErrorHandler handler);

    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }
    ipc::PeerIdentity peer() const;
    // The peer's entitlement (a bool, string or array value), null when absent.
    Value entitlement(std::string_view name) const;
    bool hasEntitlement(std::string_view name) const;
    std::string description() const;

    // The connection whose call the exported object is handling on this
    // thread; null elsewhere.
    static std::shared_ptr<Connection> current();

    // How a connection handles one call it receives, without the socket:
    // checked against the exported interface, its arguments read by their
    // types, the object's method called; send gets the answer of a call that
    // wants one. Fuzzers drive it directly. who names the caller in logs;
    // a refusal is logged at the rate the peer's refusals may be, when given.
    static void performIncomingCall(const std::shared_ptr<Interface> &interface, const Id &object,
                                    const Value &message, std::function<void(const Value &)> send,
                                    const std::string &who = "a peer", const ipc::Connection *peer = nullptr);

  private:
    friend class RemoteProxy;
    struct Private {};

  public:
    Connection(Private, std::shared_ptr<ipc::Connection> connection, std::shared_ptr<dispatch::Queue> queue);

  private:
    void handleEvent(const Value &event);
    void handleCall(const Value &message);
    void sendCall(Sel sel, std::vector<Id> arguments, ReplyHandler handler, const ErrorHandler &errorHandler);

    const std::shared_ptr<ipc::Connection> ipc_;
    const std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<Interface> exportedInterface_;
    Id exportedObject_;
    std::shared_ptr<Interface> remoteInterface_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    bool resumed_ = false;
};

}  // namespace platform::proxy
