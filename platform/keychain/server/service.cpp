/*
 * Turns messages from connected peers into calls on the item store and sends back a status and any
 * result. create() wires a listener whose handler takes each new peer, fixes its access groups and
 * routes its messages to serve(). The listener and the peers share one queue, so the peer set and
 * the cancelled flag need no lock. Call create(), then activate(); cancel() stops the listener
 * first and the peers after it.
 */
#include "platform/keychain/server/service.h"

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::keychain {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-keychaind", "service");
    return h;
}

}  // namespace

std::vector<std::string> KeychainService::accessGroupsOf(const ipc::Connection &peer) {
    std::vector<std::string> groups;
    const Value list = peer.entitlement(kAccessGroupsEntitlement);
    // A value that is not an array adds nothing, and an empty or non-string entry is skipped
    // alone, so a malformed entitlement yields fewer groups rather than an error.
    if (const auto *a = list.asArray()) {
        for (const Value &g : *a) {
            if (g.isString() && !g.asString()->empty()) groups.push_back(*g.asString());
        }
    }
    // Comes last because an item added without a group goes to the first one. Groups {"a", "b"}
    // with the identifier "b" stay {"a", "b"}.
    const Value app = peer.entitlement(kApplicationIdentifierEntitlement);
    if (app.isString() && !app.asString()->empty() &&
        std::find(groups.begin(), groups.end(), *app.asString()) == groups.end())
        groups.push_back(*app.asString());
    return groups;
}

std::shared_ptr<KeychainService> KeychainService::create(std::unique_ptr<ItemStore> store, Error *error) {
    std::shared_ptr<KeychainService> service(new KeychainService);
    service->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-keychaind.store");
    service->store_ = std::move(store);
    service->listener_ = launch::ServiceListener::create(kServiceName, service->queue_, error);
    // The store was moved in already, so a failure here destroys it along with the service.
    if (!service->listener_) return nullptr;
    // The service owns the listener; a strong reference in the handler would keep both alive in a
    // cycle.
    std::weak_ptr<KeychainService> weak = service;
    service->listener_->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (!s || !event.peer) return;
        auto peer = event.peer;
        if (s->cancelled_) {
            peer->cancel();
            return;
        }
        const auto groups = accessGroupsOf(*peer);
        // The peer keeps this handler, so the handler must not keep the peer; peers_ holds the
        // lasting reference.
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setTargetQueue(s->queue_);
        peer->setEventHandler([weak, weakPeer, groups](const Value &m) {
            auto s2 = weak.lock();
            auto p = weakPeer.lock();
            if (!s2 || !p) return;
            if (ipc::isErrorEvent(m)) {
                s2->peers_.erase(p);
                return;
            }
            if (m.isDictionary() && !s2->cancelled_) s2->serve(p, groups, m);
        });
        s->peers_.insert(peer);
        peer->activate();
    });
    return service;
}

void KeychainService::activate() { listener_->activate(); }

void KeychainService::cancel() {
    if (listener_) listener_->cancel();
    // Changes the flag and the set on queue_, behind any request already running there.
    queue_->sync([this] {
        cancelled_ = true;
        for (const auto &peer : peers_) peer->cancel();
        peers_.clear();
    });
}

void KeychainService::serve(const std::shared_ptr<ipc::Connection> &peer, const std::vector<std::string> &groups,
                            const Value &m) {
    Value reply = ipc::createReply(m);
    if (reply.isNull()) return;
    const Value *request = m.get("request");
    const Value *query = m.get("query");
    const Value *attributes = m.get("attributes");
    // Stays the answer for an unknown request, a query that is no dictionary, or an update without
    // attributes.
    Status status = kStatusParam;
    Value result;
    if (request && request->isString() && query && query->isDictionary()) {
        const std::string &r = *request->asString();
        const auto &q = *query->asDictionary();
        if (r == "add") {
            status = store_->add(q, groups, &result);
        } else if (r == "copyMatching") {
            status = store_->copyMatching(q, groups, &result);
        } else if (r == "update" && attributes && attributes->isDictionary()) {
            status = store_->update(q, *attributes->asDictionary(), groups);
        } else if (r == "delete") {
            status = store_->remove(q, groups);
        }
        if (status == kStatusMissingEntitlement && peer->mayLogRefusal())
            logger().error("%@ asked for an access group it does not hold", peer->peer());
    }
    reply.set("status", static_cast<int64_t>(status));
    if (result.isNull()) {
        peer->send(reply);
        return;
    }
    reply.set("result", std::move(result));
    if (peer->send(reply)) return;
    // A result larger than one message may carry (many items, large
    // values): the caller is told so rather than left waiting for it.
    Value failed = ipc::createReply(m);
    failed.set("status", static_cast<int64_t>(kStatusAllocate));
    peer->send(failed);
}

}  // namespace platform::keychain
