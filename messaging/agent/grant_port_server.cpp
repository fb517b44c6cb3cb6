#include "messaging/agent/grant_port_server.h"

#include <cstdlib>

#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"

namespace messaging {

namespace ipc = platform::ipc;
using platform::Value;

std::shared_ptr<IMGrantPortServer> IMGrantPortServer::create(Configuration configuration) {
    return std::make_shared<IMGrantPortServer>(std::move(configuration));
}

IMGrantPortServer::IMGrantPortServer(Configuration configuration) : configuration_(std::move(configuration)) {}

IMGrantPortServer::~IMGrantPortServer() {
    shuttingDown_ = true;
    if (server_) server_->cancel();
}

void IMGrantPortServer::exitProcess(int status) const {
    if (configuration_.exitProcess)
        configuration_.exitProcess(status);
    else
        std::exit(status);
}

void IMGrantPortServer::acceptIncomingGrantRequests() {
    {
        std::lock_guard lock(mutex_);
        if (setUp_) return;
        setUp_ = true;
    }
    __setupServer();
}

bool IMGrantPortServer::isAccepting() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

void IMGrantPortServer::__setupServer() {
    const auto &log = configuration_.log;
    log.notice("Accepting Incoming Grant Requests");
    platform::Error error;
    auto queue = platform::dispatch::Queue::createSerial(configuration_.portName + ".grant");
    auto server = platform::launch::ServiceListener::create(configuration_.portName, queue, &error);
    if (!server) {
        log.error(configuration_.couldNotCreateFormat, configuration_.portName);
        exitProcess(-1);
        return;
    }
    std::weak_ptr<IMGrantPortServer> weak = weak_from_this();
    server->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (!self) return;
        if (!event.peer) {
            if (!event.error.isNull()) self->listenerFailed(event.error);
            return;
        }
        auto peer = event.peer;
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer) return;
            self->configuration_.log.info("Incoming peer auth grant request");
            if (self->configuration_.peerEventHandler) self->configuration_.peerEventHandler(peer, message);
        });
        peer->activate();
    });
    {
        std::lock_guard lock(mutex_);
        server_ = server;
    }
    server->activate();
    if (configuration_.didAccept) configuration_.didAccept();
}

void IMGrantPortServer::denyIncomingGrantRequests() {
    shuttingDown_ = true;
    std::shared_ptr<platform::launch::ServiceListener> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
    }
    if (server) server->cancel();
    if (configuration_.didDeny) configuration_.didDeny();
}

void IMGrantPortServer::listenerFailed(const Value &error) {
    if (shuttingDown_) return;
    configuration_.log.error(configuration_.portDiedFormat, ipc::errorDescription(error));
    exitProcess(-1);
}

}  // namespace messaging
