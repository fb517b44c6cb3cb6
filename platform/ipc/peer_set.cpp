#include "platform/ipc/peer_set.h"

#include <cstdio>

#include "platform/ipc/error_event.h"

namespace platform::ipc {

std::shared_ptr<PeerSet> PeerSet::serve(Listener &listener, std::shared_ptr<dispatch::Queue> queue, Handler handler) {
    auto set = std::make_shared<PeerSet>();
    set->queue_ = std::move(queue);
    set->handler_ = std::move(handler);
    std::weak_ptr<PeerSet> weakSet = set;
    listener.setEventHandler([weakSet](const ListenerEvent &event) {
        auto self = weakSet.lock();
        if (!self || !event.peer) return;
        if (self->ended_) {
            event.peer->cancel();
            return;
        }
        std::weak_ptr<Connection> weakPeer = event.peer;
        event.peer->setEventHandler([weakSet, weakPeer](const Value &message) {
            auto self = weakSet.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer) return;
            if (isErrorEvent(message)) {
                self->peers_.erase(peer);
                return;
            }
            self->handler_(peer, message);
        });
        self->peers_.insert(event.peer);
        event.peer->activate();
    });
    return set;
}

void PeerSet::end() {
    queue_->sync([this] {
        ended_ = true;
        for (const auto &peer : peers_) peer->cancel();
        peers_.clear();
    });
}

Value requestOnce(const std::string &tool, const std::string &service, const Value &request,
                  std::chrono::milliseconds timeout) {
    auto connection = Connection::createForService(service, nullptr);
    if (!connection) return Value();
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, timeout);
    connection->cancel();
    if (isErrorEvent(reply) || !reply.isDictionary()) {
        std::fprintf(stderr, "%s: no answer from %s\n", tool.c_str(), service.c_str());
        return Value();
    }
    if (const Value *e = reply.get("error")) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e->stringValue().c_str());
        return Value();
    }
    return reply;
}

}  // namespace platform::ipc
