#pragma once
// The server side of interface calls: a listener of a named service, or an
// anonymous one whose endpoint travels inside calls (endpoint.h). Each peer
// that connects becomes a Connection; the delegate configures it (exported
// interface and object, remote interface, handlers) and accepts it, and the
// listener then resumes it. A refused peer is disconnected.
//
// The delegate runs on the listener's serial queue.

#include <functional>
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
    static std::shared_ptr<Listener> createWithIpcListener(std::shared_ptr<ipc::Listener> listener);
    // Over any source of peers shaped like ipc::Listener, such as a socket
    // the launcher handed over (launch::ServiceListener):
    //   Listener::createWithPeerSource({s->serviceName(),
    //       [s](ipc::ListenerHandler h) { s->setEventHandler(std::move(h)); },
    //       [s] { s->activate(); }, [s] { s->cancel(); }});
    struct PeerSource {
        std::string serviceName;
        std::function<void(ipc::ListenerHandler)> setEventHandler;
        std::function<void()> activate;
        std::function<void()> cancel;
    };
    static std::shared_ptr<Listener> createWithPeerSource(PeerSource source);

    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    void resume();
    // Stops accepting; accepted connections go on. Idempotent.
    void invalidate();

    // How to reach this listener from another process.
    std::shared_ptr<Endpoint> endpoint() const;
    const std::string &serviceName() const { return source_.serviceName; }
    std::string description() const;

    struct Private {};
    Listener(Private, PeerSource source) : source_(std::move(source)) {}

  private:
    void accept(const std::shared_ptr<ipc::Connection> &peer);

    const PeerSource source_;
    mutable std::mutex mutex_;
    std::weak_ptr<ListenerDelegate> delegate_;
};

}  // namespace platform::proxy
