/*
 * Accepts client connections, passes their requests to the core, returns its answers, and ends the
 * broker once it stays without clients. Clients, timers and the idle generation are all handled on
 * the listener's serial queue. Handlers and timers hold the broker weakly and name a client by its
 * id, so a late one finds nothing and returns. The last client to leave arms the idle timer and
 * the socket check.
 */
#include "platform/notify/broker.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::notify {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-notifyd", "broker");
    return h;
}

}  // namespace

Broker::Broker(Private, std::shared_ptr<dispatch::Queue> queue, std::chrono::nanoseconds idleExit,
               std::function<void()> onIdle, std::chrono::nanoseconds socketCheck)
    : queue_(std::move(queue)),
      idleExit_(idleExit),
      socketCheck_(socketCheck),
      onIdle_(std::move(onIdle)),
      core_([this](BrokerCore::ClientId id, Value event) {
          auto it = clients_.find(id);
          if (it != clients_.end()) it->second->send(event);
      }) {}

Broker::~Broker() {
    // The handlers' weak references no longer lock at this point, so these cancels cannot call
    // back into the broker.
    if (listener_) listener_->cancel();
    for (auto &[id, peer] : clients_) peer->cancel();
}

std::shared_ptr<Broker> Broker::create(std::chrono::nanoseconds idleExit, std::function<void()> onIdle,
                                       Error *error, std::string serviceName) {
    auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-notifyd.broker");
    auto listener = ipc::Listener::create(std::move(serviceName), queue, error);
    if (!listener) return nullptr;
    return createWithListener(std::move(listener), idleExit, std::move(onIdle));
}

std::shared_ptr<Broker> Broker::createWithListener(std::shared_ptr<ipc::Listener> listener,
                                                   std::chrono::nanoseconds idleExit, std::function<void()> onIdle,
                                                   std::chrono::nanoseconds socketCheck) {
    if (!listener) return nullptr;
    auto broker = std::make_shared<Broker>(Private{}, listener->queue(), idleExit, std::move(onIdle), socketCheck);
    // Done after construction because serve takes weak_from_this, which is empty until a shared
    // pointer owns the object.
    broker->serve(std::move(listener));
    return broker;
}

void Broker::serve(std::shared_ptr<ipc::Listener> listener) {
    listener_ = std::move(listener);
    if (auto restricted = plist::readFile(paths::resolve(kRestrictedPostsPath))) {
        if (const Value::Dictionary *names = restricted->asDictionary())
            for (const auto &[name, entitlement] : *names)
                if (entitlement.isString()) restrictedPosts_[name] = entitlement.stringValue();
    }
    std::weak_ptr<Broker> weak = weak_from_this();
    listener_->setEventHandler([weak](const ipc::ListenerEvent &event) {
        std::shared_ptr<Broker> self = weak.lock();
        if (self && event.peer) self->accept(event.peer);
    });
    // Counting starts before the first client, so a broker nobody ever connects to ends as well.
    queue_->sync([this] { armIdleTimer(); });
    listener_->activate();
    logger().notice("Listening on %s", listener_->serviceName());
}

void Broker::cancel() {
    queue_->sync([this] {
        cancelled_ = true;
        listener_->cancel();
        // The map is emptied before the loop, so an event the core sends or a handler a cancel
        // sets off finds no client and cannot alter the map being walked.
        auto clients = std::move(clients_);
        clients_.clear();
        for (auto &[id, peer] : clients) {
            core_.clientGone(id);
            peer->cancel();
        }
    });
}

void Broker::accept(const std::shared_ptr<ipc::Connection> &peer) {
    // Catches a connection that was already on its way when the broker stopped; cancelled_ is
    // never set back to false.
    if (cancelled_) {
        peer->cancel();
        return;
    }
    BrokerCore::ClientId id = nextClient_++;
    clients_.emplace(id, peer);
    ++idleGeneration_;  // not idle while anyone is connected
    std::weak_ptr<Broker> weak = weak_from_this();
    peer->setEventHandler([weak, id](const Value &message) {
        if (std::shared_ptr<Broker> self = weak.lock()) self->handleMessage(id, message);
    });
    peer->activate();
    logger().debug("Client %llu connected: %@", id, peer->peer());
}

void Broker::handleMessage(BrokerCore::ClientId id, const Value &message) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    if (ipc::isErrorEvent(message)) {
        // Only an invalid connection ends the client; other error events leave it and its
        // registrations in place.
        if (message == ipc::kErrorConnectionInvalid) clientGone(id);
        return;
    }
    std::shared_ptr<ipc::Connection> peer = it->second;
    Value result;
    // A refused post never reaches the core. A non-null result also guarantees a string name in
    // the message, which the log line below dereferences.
    if (const std::string *refused = refusedEntitlement(message); refused && !peer->hasEntitlement(*refused)) {
        if (peer->mayLogRefusal())
            logger().error("Refused a post of %s from %@ without %s", message.get(kKeyName)->stringValue(),
                           peer->peer(), *refused);
        result = Value::dictionary();
        result.set(kKeyStatus, uint64_t(kStatusNotEntitled));
    } else {
        result = core_.handle(id, message);
    }
    // Made only after the request was carried out, so a message that wants no reply still takes
    // effect.
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;  // sent without waiting for a reply
    if (const Value::Dictionary *entries = result.asDictionary())
        for (const auto &[key, value] : *entries) reply.set(key, value);
    peer->send(reply);
}

const std::string *Broker::refusedEntitlement(const Value &message) const {
    if (restrictedPosts_.empty()) return nullptr;
    const Value *request = message.get(kKeyRequest);
    const Value *name = message.get(kKeyName);
    // Other requests, and posts with a missing or non-string name, go on to the core, which
    // answers them.
    if (!request || request->stringValue() != kRequestPost || !name || !name->isString()) return nullptr;
    auto it = restrictedPosts_.find(*name->asString());
    return it == restrictedPosts_.end() ? nullptr : &it->second;
}

void Broker::clientGone(BrokerCore::ClientId id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // The entry goes first, so a further event for this id, such as one set off by the cancel,
    // returns early.
    std::shared_ptr<ipc::Connection> peer = std::move(it->second);
    clients_.erase(it);
    core_.clientGone(id);
    peer->cancel();
    logger().debug("Client %llu went away", id);
    if (clients_.empty()) armIdleTimer();
}

void Broker::armIdleTimer() {
    // Each arming takes a new number. If this one gets 5, a new client makes it 6 and that
    // client's leaving arms 7; the timer holding 5 then fails stillIdle, and the full idle time
    // counts from the latest departure.
    uint64_t generation = ++idleGeneration_;
    if (!listener_->isReachable()) {
        exitIdle("No clients and no socket: exiting");
        return;
    }
    std::weak_ptr<Broker> weak = weak_from_this();
    queue_->after(idleExit_, [weak, generation] {
        std::shared_ptr<Broker> self = weak.lock();
        if (self && self->stillIdle(generation)) self->exitIdle("No clients for a while: exiting");
    });
    watchSocket(generation);
}

// A broker started on demand whose socket file went (its root removed)
// can gain no client: it need not wait out its idle time.
void Broker::watchSocket(uint64_t generation) {
    std::weak_ptr<Broker> weak = weak_from_this();
    // The wait is never longer than the idle time: with 300 ms idle and a check each second, it is
    // 300 ms. Each check arms just the next, so the chain stops once stillIdle fails.
    queue_->after(std::min(socketCheck_, idleExit_), [weak, generation] {
        std::shared_ptr<Broker> self = weak.lock();
        if (!self || !self->stillIdle(generation)) return;
        if (self->listener_->isReachable()) self->watchSocket(generation);
        else self->exitIdle("No clients and no socket: exiting");
    });
}

bool Broker::stillIdle(uint64_t generation) const {
    return !cancelled_ && generation == idleGeneration_ && clients_.empty();
}

void Broker::exitIdle(const char *why) {
    logger().notice("%s", why);
    // Makes stillIdle fail for whatever is still pending, so onIdle_ runs once even if the idle
    // timer and the socket check fall due together.
    cancelled_ = true;
    listener_->cancel();
    if (onIdle_) onIdle_();
}

}  // namespace platform::notify
