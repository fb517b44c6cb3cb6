#include "software/extensions/exd_server.h"

#include <mutex>

#include "platform/ipc/error_event.h"
#include "platform/notify/named.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/ex_log.h"

namespace software {

namespace {

std::mutex gServerMutex;
std::weak_ptr<EXDServer> gServer;

}  // namespace

std::shared_ptr<EXDServer> EXDServer::createForServiceDatabase(std::shared_ptr<platform::ipc::Listener> listener,
                                                               const std::optional<std::string> &database) {
    if (!listener) return nullptr;
    auto server = std::make_shared<EXDServer>();
    server->store_ = std::make_unique<EXDAnnotationStore>(database);
    server->mainQueue_ = platform::dispatch::Queue::createSerial("service");
    server->service_ = std::move(listener);
    {
        std::lock_guard lock(gServerMutex);
        if (!gServer.lock()) gServer = server;
    }
    std::weak_ptr<EXDServer> weak = server;
    server->service_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (!self) return;
        if (event.peer) {
            EXDNbxClient::createWithConnectionServer(event.peer, self);
        } else if (event.error == platform::ipc::kErrorConnectionInvalid.value()) {
            EXLogOps().notice("potentially unexpected error from nbx: %@", event.error);
        } else {
            EXLogOps().error("unexpected error from nbx: %@", event.error);
        }
    });
    return server;
}

std::shared_ptr<EXDServer> EXDServer::server() {
    std::lock_guard lock(gServerMutex);
    return gServer.lock();
}

void EXDServer::run() { service_->activate(); }

void EXDServer::submitWork(std::function<void()> work) { mainQueue_->async(std::move(work)); }

void EXDServer::stop() {
    service_->cancel();
    postAnnotationChange();
}

void EXDServer::postAnnotationChange() { platform::notify::post(kEXDAnnotationChangeNotification); }

}  // namespace software
