#pragma once
// The server side of interface calls: a listener of a named service, or an
// anonymous one whose endpoint travels inside calls (endpoint.h). Each peer
// that connects becomes a Connection; the delegate configures it (exported
// interface and object, remote interface, handlers) and accepts it, and the
// listener then resumes it. A refused peer is disconnected.
//
// The delegate runs on the listener's serial queue.

#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/listener.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/endpoint.h"

namespace platform::proxy {

class Listener;

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    virtual bool listenerShouldAcceptNewConnection(const std::shared_ptr<Listener> &listener,
                                                   const std::shared_ptr<Connection> &connection) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Null, with error, when the service cannot be listened on (ipc::Listener::create).
    static std::shared_ptr<Listener> createWithServiceName(std::string serviceName, Error *error = nullptr);
    static std::shared_ptr<Listener> anonymousListener(Error *error = nullptr);
    // Over an ipc::Listener made elsewhere, such as one on a socket the
    // launcher handed over (launch::ServiceListener::listener()). The proxy
    // listener takes over its event handler.
    static std::shared_ptr<Listener> createWithIpcListener(std::shared_ptr<ipc::Listener> listener);

    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    void resume();
    // Stops accepting; accepted connections go on. Idempotent.
    void invalidate();

    // How to reach this listener from another process.
    std::shared_ptr<Endpoint> endpoint() const;
    const std::string &serviceName() const { return listener_->serviceName(); }
    std::string description() const;

    struct Private {};
    Listener(Private, std::shared_ptr<ipc::Listener> listener) : listener_(std::move(listener)) {}

  private:
    void accept(const std::shared_ptr<ipc::Connection> &peer);

    const std::shared_ptr<ipc::Listener> listener_;
    mutable std::mutex mutex_;
    std::weak_ptr<ListenerDelegate> delegate_;
};

}  // namespace platform::proxy
