/*
 * Listens under a service name and turns each connecting peer into a client object. The owner
 * calls create(), sets the name and the client factory, then calls start(). Listener events arrive
 * on connectionQueue_; for a new peer, accept() runs the factory on dq_ and files the client,
 * whose invalidation handler takes it out again. lock_ guards the settings, the list and the state
 * flags, but is not held while the factory or the server's own handlers run. Shutdown ends in
 * becameInvalid(), reached from the listener's invalid event or straight from invalidate() when
 * there is no listener.
 */
#include "system/services/globalnoticed/qfdnnbx_server.h"

#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "system/services/globalnoticed/client_of_local_note_server.h"

namespace sys {
namespace {

using platform::Value;
namespace ipc = platform::ipc;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.globalnoticed", "server");  // lives through exit
    return *h;
}

}  // namespace

// Dropping the returned pointer does not free the server, as it holds itself; an invalidation has
// to run first.
std::shared_ptr<_QFDNNBXServer> _QFDNNBXServer::create() {
    auto server = std::make_shared<_QFDNNBXServer>(Private{});
    server->self_ = server;  // until its invalidation has run
    return server;
}

_QFDNNBXServer::_QFDNNBXServer(Private) : dq_(platform::dispatch::Queue::createSerial("_QFDNNBXServer")) {}

_QFDNNBXServer::~_QFDNNBXServer() = default;

std::string _QFDNNBXServer::serviceName() const {
    std::lock_guard lock(lock_);
    return serviceName_;
}

void _QFDNNBXServer::setServiceName(std::string serviceName) {
    std::lock_guard lock(lock_);
    if (started_) return logger().error("Error: Service name set but already started. Ignoring.");
    if (invalid_) return logger().error("Error: Service name set but connection is invalid. Ignoring.");
    serviceName_ = std::move(serviceName);
}

_QFDNNBXServer::MakeNewClient _QFDNNBXServer::makeNewClient() const {
    std::lock_guard lock(lock_);
    return makeNewClient_;
}

void _QFDNNBXServer::setMakeNewClient(MakeNewClient makeNewClient) {
    std::lock_guard lock(lock_);
    if (started_) return logger().error("Error: Setting new client handler set but already started. Ignoring.");
    if (invalid_) return logger().error("Error: Setting new client handler set but connection is invalid. Ignoring.");
    makeNewClient_ = std::move(makeNewClient);
}

void _QFDNNBXServer::setPrivileged(bool privileged) {
    std::lock_guard lock(lock_);
    priv_ = privileged;
}

std::vector<std::shared_ptr<ClientOfLocalNoteServer>> _QFDNNBXServer::allClients() const {
    // A copy, so that the caller can walk the list while clients come and go; its pointers keep a
    // client alive that leaves meanwhile.
    std::lock_guard lock(lock_);
    return clients_;
}

void _QFDNNBXServer::start() {
    std::shared_ptr<platform::launch::ServiceListener> listener;
    {
        std::lock_guard lock(lock_);
        if (invalid_ || invalidateCalled_) return;
        // Tested before started_ is raised, so start() can be called again once a factory has been
        // set.
        if (!makeNewClient_) return logger().error("Error: Starting before make new client is set");
        if (started_++) return;
        if (serviceName_.empty()) {
            // Every service here has a name: a peer could not find an anonymous one.
            return logger().error("Error: Starting without a service name");
        }
        // Privileged or not, the service is this process's socket in the runtime folder.
        connectionQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.globalnoticed.nbx.mach");
        // On failure conn_ stays null, which is what isListening() reports, and a later
        // invalidate() then runs the handlers itself.
        conn_ = platform::launch::ServiceListener::create(serviceName_, connectionQueue_, &listenError_);
        if (!conn_) return;
        listener = conn_;
    }
    std::weak_ptr<_QFDNNBXServer> weak = weak_from_this();
    // Set before activate(), so that no event arrives without a handler. The capture is weak
    // because this object holds the listener that holds the closure.
    listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        if (auto self = weak.lock()) self->handleListenerEvent(event);
    });
    listener->activate();
}

bool _QFDNNBXServer::isListening() const {
    std::lock_guard lock(lock_);
    return conn_ != nullptr;
}

platform::Error _QFDNNBXServer::listenError() const {
    std::lock_guard lock(lock_);
    return listenError_;
}

void _QFDNNBXServer::handleListenerEvent(const ipc::ListenerEvent &event) {
    if (event.peer) return accept(event.peer);
    if (event.error == ipc::kErrorConnectionInvalid) return becameInvalid();
    // Nothing is torn down here; the listener and its clients stay until an invalid event comes.
    if (event.error == ipc::kErrorTerminationImminent) return;
    if (ipc::isErrorEvent(event.error))
        return logger().error("Unknown or mysterious error received: %s", ipc::errorDescription(event.error));
    logger().error("Error: Received mysterious event type: %s",
                   event.error.isNull() ? std::string("unknown") : event.error.description());
}

void _QFDNNBXServer::accept(const std::shared_ptr<ipc::Connection> &peer) {
    // Taken as a copy so that the factory runs without lock_ and may call back into the server,
    // for example allClients().
    MakeNewClient factory = makeNewClient();
    std::shared_ptr<ClientOfLocalNoteServer> client;
    // Makes the factory one of dq_'s serial closures and waits for it. accept() must not itself
    // run on dq_, where the wait would never end.
    dq_->sync([&] {
        if (factory) client = factory(peer);
    });
    // Reached without a factory or when the factory returns null to turn the peer away.
    if (!client) {
        peer->cancel();
        return;
    }
    {
        // Filed, and given its removal handler, before start() lets its events flow. Otherwise a
        // peer that hangs up at once could be filed after its invalidation and stay in the list.
        std::lock_guard lock(lock_);
        clients_.push_back(client);
    }
    std::weak_ptr<_QFDNNBXServer> weakServer = weak_from_this();
    // Used for comparing addresses only; a shared_ptr in the client's own handler would make the
    // client hold itself.
    const ClientOfLocalNoteServer *which = client.get();
    client->addInvalidationHandler([weakServer, which] {
        auto self = weakServer.lock();
        if (!self) return;
        std::lock_guard lock(self->lock_);
        std::erase_if(self->clients_, [which](const auto &c) { return c.get() == which; });
    });
    client->start();
}

void _QFDNNBXServer::becameInvalid() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(lock_);
        ++invalid_;
        conn_.reset();
        handlers = std::move(invalidHandlers_);
        invalidHandlers_.clear();
        // Set under the same lock that empties the list, so a handler added at the same moment is
        // either in the moved list or run at once by addInvalidationHandler(), not lost and not
        // run twice.
        handlersRan_ = true;
    }
    for (auto &h : handlers) h();
    // If this is the last reference, the object ends once the closure has run, so no member may be
    // touched after this line.
    platform::dispatch::Queue::global()->async([self = std::move(self_)] {});
}

void _QFDNNBXServer::invalidate() {
    std::shared_ptr<platform::launch::ServiceListener> listener;
    {
        std::lock_guard lock(lock_);
        if (invalidateCalled_) return;
        invalidateCalled_ = true;
        listener = conn_;
    }
    // The handlers run from the listener's last event; without one, now.
    if (listener)
        listener->cancel();
    else
        becameInvalid();
}

void _QFDNNBXServer::addInvalidationHandler(std::function<void()> handler) {
    if (!handler) return;
    {
        std::lock_guard lock(lock_);
        if (!handlersRan_) {
            invalidHandlers_.push_back(std::move(handler));
            return;
        }
    }
    // Too late for the list, so it runs now on the caller's thread, with the lock already
    // released.
    handler();
}

}  // namespace sys
