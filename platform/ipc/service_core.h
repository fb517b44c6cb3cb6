#pragma once
// What the platform's service cores share about their peers: each accepted
// peer, its messages and its end reach the server's own member functions on
// the listener's queue, for as long as the server lives. The members are
// named where the server may name them (its own code), so they may stay
// private.

#include <memory>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"

namespace platform::ipc {

// Hands each peer the listener accepts to the server's serve(peer).
template <class Server>
void acceptPeers(Listener &listener, const std::shared_ptr<Server> &server,
                 void (Server::*serve)(const std::shared_ptr<Connection> &)) {
    std::weak_ptr<Server> weak = server;
    listener.setEventHandler([weak, serve](const ListenerEvent &event) {
        auto self = weak.lock();
        if (self && event.peer) (self.get()->*serve)(event.peer);
    });
}

// Delivers the peer's messages to the server's handle(peer, message) and
// its end to gone(peer); other error events are dropped.
template <class Server>
void deliverPeerMessages(const std::shared_ptr<Connection> &peer, const std::shared_ptr<Server> &server,
                         void (Server::*handle)(const std::shared_ptr<Connection> &, const Value &),
                         void (Server::*gone)(const Connection *)) {
    std::weak_ptr<Server> weakServer = server;
    std::weak_ptr<Connection> weakPeer = peer;
    peer->setEventHandler([weakServer, weakPeer, handle, gone](const Value &message) {
        auto self = weakServer.lock();
        auto p = weakPeer.lock();
        if (!self || !p) return;
        if (isErrorEvent(message)) {
            if (message == kErrorConnectionInvalid) (self.get()->*gone)(p.get());
            return;
        }
        (self.get()->*handle)(p, message);
    });
}

// Takes in a peer the listener accepted: once the server is cancelled it
// is ended at once; else its messages reach the server (as
// deliverPeerMessages), it joins the peers and starts.
template <class Server>
void admitPeer(const std::shared_ptr<Connection> &peer, bool cancelled, std::vector<std::shared_ptr<Connection>> &peers,
               const std::shared_ptr<Server> &server,
               void (Server::*handle)(const std::shared_ptr<Connection> &, const Value &),
               void (Server::*gone)(const Connection *)) {
    if (cancelled) {
        peer->cancel();
        return;
    }
    deliverPeerMessages(peer, server, handle, gone);
    peers.push_back(peer);
    peer->activate();
}

// Stops taking peers: the listener ends, and no event of it reaches the
// server any more.
inline void stopListening(Listener &listener) {
    listener.setEventHandler([](const ListenerEvent &) {});
    listener.cancel();
}

// Ends every peer and lets them go.
inline void endPeers(std::vector<std::shared_ptr<Connection>> &peers) {
    for (auto &peer : peers) peer->cancel();
    peers.clear();
}

// Runs work on the queue before returning: at once when already on it.
template <class Work>
void runOnQueue(dispatch::Queue &queue, Work &&work) {
    if (queue.isCurrent())
        work();
    else
        queue.sync(std::forward<Work>(work));
}

}  // namespace platform::ipc
