/*
 * Turns each peer that an IPC listener reports into a Connection and lets the delegate decide its
 * fate. The handler installed by resume() passes the peer to accept(), which asks the delegate and
 * then resumes the connection or invalidates it. The delegate is held weakly, so its owner must
 * keep it alive while peers are to be accepted.
 */
#include "platform/proxy/listener.h"

#include <random>

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace platform::proxy {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.proxy", "listener");
    return h;
}

std::string anonymousName() {
    std::random_device random;
    std::string name = "anon-";
    // Four draws of eight digits give the 32; zero padding keeps the length fixed, so 0x2a becomes
    // 0000002a.
    for (int i = 0; i < 4; ++i) name += format("%08x", static_cast<unsigned>(random()));
    return name;
}

}  // namespace

std::shared_ptr<Listener> Listener::createWithServiceName(std::string serviceName, Error *error) {
    auto listener = ipc::Listener::create(std::move(serviceName), nullptr, error);
    return listener ? createWithIpcListener(std::move(listener)) : nullptr;
}

std::shared_ptr<Listener> Listener::anonymousListener(Error *error) { return createWithServiceName(anonymousName(), error); }

std::shared_ptr<Listener> Listener::createWithIpcListener(std::shared_ptr<ipc::Listener> listener) {
    return std::make_shared<Listener>(Private{}, std::move(listener));
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Listener::resume() {
    // Weak, since listener_ holds the handler and a strong reference would form a cycle.
    std::weak_ptr<Listener> weak = weak_from_this();
    listener_->setEventHandler([weak](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        if (auto self = weak.lock()) self->accept(event.peer);
        else event.peer->cancel();
    });
    listener_->activate();
}

void Listener::invalidate() { listener_->cancel(); }

std::shared_ptr<Endpoint> Listener::endpoint() const { return std::make_shared<Endpoint>(serviceName()); }

std::string Listener::description() const { return format("<proxy listener %s>", serviceName()); }

void Listener::accept(const std::shared_ptr<ipc::Connection> &peer) {
    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        // Only the copy is made under the lock, so the delegate may call setDelegate() from its
        // callback.
        delegate = delegate_.lock();
    }
    auto connection = Connection::createWithIpcConnection(peer);
    // Without a living delegate, a peer is refused.
    if (!delegate || !delegate->listenerShouldAcceptNewConnection(shared_from_this(), connection)) {
        logger().info("%s: refused a peer %@", description(), peer->peer());
        connection->invalidate();
        return;
    }
    connection->resume();
}

}  // namespace platform::proxy
