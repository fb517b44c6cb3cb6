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
    if (service_) service_->cancel();
    syncQueue_->sync([this] {
        for (const auto &hold : holds_)
            EXLogOps().debug("releasing plug-in hold %@ because server is stopping", hold->uuid().string());
        holds_.clear();
        postAnnotationChange();
    });
}

std::shared_ptr<EXDServer> EXDServer::createForTesting(const std::optional<std::string> &database) {
    auto server = std::make_shared<EXDServer>();
    server->store_ = std::make_unique<EXDAnnotationStore>(database);
    server->mainQueue_ = platform::dispatch::Queue::createSerial("service");
    return server;
}

bool EXDServer::holdOnPlugIn(const EXPlugInCore &plugIn) {
    bool held = false;
    syncQueue_->sync([&] {
        for (const auto &hold : holds_)
            if (hold->blocks(plugIn)) {
                held = true;
                break;
            }
    });
    return held;
}

void EXDServer::addHold(std::shared_ptr<EXDPlugInHold> hold) {
    syncQueue_->sync([&] { holds_.push_back(std::move(hold)); });
    postAnnotationChange();
}

void EXDServer::unholdToken(const platform::Value::Uuid &uuid) {
    syncQueue_->sync([&] {
        for (auto it = holds_.begin(); it != holds_.end(); ++it) {
            if ((*it)->uuid() != uuid) continue;
            EXLogOps().debug("releasing plug-in hold %@ at client's request", uuid.string());
            holds_.erase(it);
            postAnnotationChange();
            return;
        }
    });
}

void EXDServer::unholdClient(const EXDNbxClient *client, int pid) {
    syncQueue_->sync([&] {
        for (auto it = holds_.begin(); it != holds_.end();) {
            if ((*it)->clientAddress() != client) {
                ++it;
                continue;
            }
            EXLogOps().debug("releasing plug-in hold %@ for dead client pid %d", (*it)->uuid().string(), pid);
            it = holds_.erase(it);
            postAnnotationChange();
        }
    });
}

size_t EXDServer::holdCount() {
    size_t count = 0;
    syncQueue_->sync([&] { count = holds_.size(); });
    return count;
}

void EXDServer::postAnnotationChange() { platform::notify::post(kEXDAnnotationChangeNotification); }

}  // namespace software
