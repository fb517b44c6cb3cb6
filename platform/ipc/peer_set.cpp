#include "platform/ipc/peer_set.h"

#include <cstdio>

#include "platform/ipc/error_event.h"
#include "platform/value/error.h"

namespace platform::ipc {

namespace {

// Peers come on the listener's queue and go on their own, while end() runs
// on the set's queue: the set of peers and its end are guarded by this.
std::mutex &peersLock() {
    static std::mutex *m = new std::mutex;
    return *m;
}

}  // namespace

std::shared_ptr<PeerSet> PeerSet::serve(Listener &listener, std::shared_ptr<dispatch::Queue> queue, Handler handler) {
    auto set = std::make_shared<PeerSet>();
    set->queue_ = std::move(queue);
    set->handler_ = std::move(handler);
    std::weak_ptr<PeerSet> weakSet = set;
    listener.setEventHandler([weakSet](const ListenerEvent &event) {
        auto self = weakSet.lock();
        if (!self || !event.peer) return;
        std::weak_ptr<Connection> weakPeer = event.peer;
        event.peer->setEventHandler([weakSet, weakPeer](const Value &message) {
            auto self = weakSet.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer) return;
            if (isErrorEvent(message)) {
                // Only its end takes a peer out; one told the process is
                // about to exit is still served, and ended by end().
                if (message != kErrorConnectionInvalid) return;
                std::shared_ptr<Connection> gone;
                std::lock_guard guard(peersLock());
                if (auto it = self->peers_.find(peer); it != self->peers_.end()) {
                    gone = *it;
                    self->peers_.erase(it);
                }
                return;
            }
            self->handler_(peer, message);
        });
        bool ended = false;
        {
            std::lock_guard guard(peersLock());
            ended = self->ended_;
            if (!ended) self->peers_.insert(event.peer);
        }
        if (ended) {
            event.peer->cancel();
            return;
        }
        event.peer->activate();
    });
    return set;
}

void PeerSet::end() {
    std::set<std::shared_ptr<Connection>> peers;
    {
        std::lock_guard guard(peersLock());
        ended_ = true;
        peers.swap(peers_);
    }
    queue_->sync([&peers] {
        for (const auto &peer : peers) peer->cancel();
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
        // A service answers its reason as text or as a whole error.
        std::string reason = e->stringValue();
        if (!e->isString())
            if (auto error = Error::fromValue(*e)) reason = error->localizedDescription();
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), reason.c_str());
        return Value();
    }
    return reply;
}

}  // namespace platform::ipc
