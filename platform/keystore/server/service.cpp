/*
 * Puts one KeyStore behind an IPC listener. create builds the store, ties its environment
 * callbacks to the service through weak pointers and makes the listener; nothing is served until
 * activate. accept places each new connection on the store's serial queue, so serve, the
 * registrations and the store itself are touched by one request at a time without a lock. serve
 * turns a message into a KeyStoreRequest, runs it and sends the result, and events the store
 * raises go back out to the registered peers. Named notifications take a second queue, since
 * posting them blocks.
 */
#include "platform/keystore/server/service.h"

#include <chrono>

#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace platform::keystore {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-keystored", "service");
    return h;
}

// Wall time and not a steady clock, since the store saves back-off deadlines in state.plist and
// compares them after a restart. It can jump when the clock is set, so two readings may go
// backwards.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives nullopt for a message of the wrong shape, which serve answers with kKeyStoreBadArgument.
// Signed inputs keep their bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF. A structureCapacity above
// kMaxStructureSize is lowered to it, while a structure above it is refused.
std::optional<KeyStoreRequest> requestOf(const Value &message, bool entitled) {
    const Value *selector = message.get("selector");
    if (!selector || !selector->asUInt() || *selector->asUInt() > UINT32_MAX) return std::nullopt;
    KeyStoreRequest r;
    r.selector = static_cast<uint32_t>(*selector->asUInt());
    r.entitled = entitled;
    if (const Value *inputs = message.get("inputs")) {
        if (!inputs->isArray() || inputs->size() > kMaxScalarInputs) return std::nullopt;
        for (const Value &v : *inputs->asArray()) {
            if (v.isData())
                r.inputs.emplace_back(SecretBytes(*v.asData()));
            else if (v.isUInt() || v.isInt())
                r.inputs.emplace_back(static_cast<uint64_t>(v.isUInt() ? *v.asUInt() : static_cast<uint64_t>(v.intValue())));
            else
                return std::nullopt;
        }
    }
    if (const Value *s = message.get("structure")) {
        if (!s->isData() || s->asData()->size() > kMaxStructureSize) return std::nullopt;
        r.structure = SecretBytes(*s->asData());
    }
    if (const Value *c = message.get("structureCapacity")) {
        if (!c->asUInt()) return std::nullopt;
        r.structureCapacity = std::min<uint64_t>(*c->asUInt(), kMaxStructureSize);
    }
    return r;
}

// The secrets a message carried, zeroed in place.
void wipeMessage(const Value &message) {
    if (const Value *inputs = message.get("inputs"); inputs && inputs->isArray()) {
        for (const Value &v : *inputs->asArray()) {
            // The message is const to its handler, so the cast is what lets the bytes be zeroed
            // where they lie; wiping a copy would leave them in the message.
            if (v.isData()) crypto::wipe(*const_cast<Bytes *>(v.asData()));
        }
    }
    if (const Value *s = message.get("structure"); s && s->isData()) crypto::wipe(*const_cast<Bytes *>(s->asData()));
}

}  // namespace

std::shared_ptr<KeyStoreService> KeyStoreService::create(const std::string &folder, Error *error) {
    std::shared_ptr<KeyStoreService> service(new KeyStoreService);
    service->queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-keystored.store");
    service->notifyQueue_ = dispatch::Queue::createSerial("com.ovrin.corvel-keystored.notify");
    std::weak_ptr<KeyStoreService> weak = service;
    KeyStore::Environment env;
    env.folder = folder;
    env.now = wallNow;
    env.sendEvent = [weak](uint32_t event, uint32_t a0, uint32_t a1) {
        if (auto s = weak.lock()) s->sendEvent(event, a0, a1);
    };
    env.postNotification = [weak](const std::string &name) {
        if (auto s = weak.lock()) s->post(name);
    };
    // The added millisecond turns a 30 s wait into 30.001 s, so the tick does not come a moment
    // before the deadline it is for. It runs on the store's queue, never beside a request.
    env.wakeAfter = [weak](double seconds) {
        auto s = weak.lock();
        if (!s) return;
        // A grace period is any the settings take: held to a wait that fits.
        const auto delay = dispatch::waitOfSeconds(std::max(0.0, seconds) + 0.001);
        s->queue_->after(delay, [weak] {
            if (auto s2 = weak.lock()) s2->store_->tick();
        });
    };
    // The store comes before the listener, so a peer cannot arrive while store_ is null. Failure
    // of either gives a null service.
    service->store_ = KeyStore::open(std::move(env), error);
    if (!service->store_) return nullptr;
    service->listener_ = launch::ServiceListener::create(kServiceName, service->queue_, error);
    if (!service->listener_) return nullptr;
    service->listener_->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (s && event.peer) s->accept(event.peer);
    });
    return service;
}

void KeyStoreService::activate() { listener_->activate(); }

void KeyStoreService::announceStart() { post(kStartedNotification); }

void KeyStoreService::post(const std::string &name) {
    if (*cancelled_) return;
    // Posting waits for the broker: not on the store's queue.
    notifyQueue_->async([cancelled = cancelled_, name] {
        // Checked again because cancel may come between queueing and running. The flag is shared,
        // not a member reference, so the block can outlive the service.
        if (*cancelled) return;
        if (notify::post(name) != notify::kStatusOK) logger().error("could not post %s", name);
    });
}

void KeyStoreService::cancel() {
    *cancelled_ = true;
    if (listener_) listener_->cancel();
    // A post under way ends before cancel returns; none queued after it is made.
    if (notifyQueue_) notifyQueue_->sync([] {});
}

void KeyStoreService::accept(const std::shared_ptr<ipc::Connection> &peer) {
    // Read once, when the peer connects; the answer holds for every request on this connection.
    const bool entitled = peer->hasEntitlement(kClientEntitlement);
    std::weak_ptr<ipc::Connection> weakPeer = peer;
    std::weak_ptr<KeyStoreService> weak = shared_from_this();
    // Every connection's requests run on the store's queue, one at a time.
    peer->setTargetQueue(queue_);
    // Weak pointers, because the peer holds this handler: a strong one to the peer would keep it
    // alive through itself.
    peer->setEventHandler([weak, weakPeer, entitled](const Value &message) {
        if (!message.isDictionary() || ipc::isErrorEvent(message)) return;
        auto s = weak.lock();
        auto p = weakPeer.lock();
        if (s && p) s->serve(p, entitled, message);
        // Must follow serve, which still reads the inputs from this message.
        wipeMessage(message);
    });
    peer->activate();
}

void KeyStoreService::serve(const std::shared_ptr<ipc::Connection> &peer, bool entitled, const Value &message) {
    Value reply = ipc::createReply(message);
    if (const Value *req = message.get("request")) {
        // Registrations also come one-way, when a client re-registers after
        // the store restarted.
        uint32_t result = kKeyStoreSuccess;
        if (req->stringValue() != "setNotificationPort" || !message.get("reference") ||
            !message.get("reference")->asUInt() || *message.get("reference")->asUInt() > UINT32_MAX) {
            result = kKeyStoreBadArgument;
        } else if (!entitled) {
            result = kKeyStoreNotPermitted;
        } else {
            auto &list = registrations_[static_cast<uint32_t>(*message.get("reference")->asUInt())];
            // Drops the peer's earlier entry along with dead ones, so a client that registers
            // twice for an event still gets it once.
            std::erase_if(list, [&](const auto &w) { return w.expired() || w.lock() == peer; });
            list.push_back(peer);
        }
        if (!reply.isNull()) {
            reply.set("return", static_cast<uint64_t>(result));
            peer->send(reply);
        }
        return;
    }
    // The store is not called either, so a request sent without wanting a reply has no effect.
    if (reply.isNull()) return;  // a one-way call: nothing to answer
    auto request = requestOf(message, entitled);
    KeyStoreResponse response;
    if (!request) {
        response.code = kKeyStoreBadArgument;
    } else {
        response = store_->handle(*request);
    }
    reply.set("return", static_cast<uint64_t>(response.code));
    Value::Array outputs;
    for (uint64_t o : response.outputs) outputs.emplace_back(o);
    reply.set("outputs", Value(std::move(outputs)));
    if (response.structure) reply.set("structure", Value(std::move(*response.structure)));
    peer->send(reply);
    // The structure may hold an unwrapped key, so it is zeroed once sent.
    wipeMessage(reply);
}

void KeyStoreService::sendEvent(uint32_t event, uint32_t a0, uint32_t a1) {
    auto it = registrations_.find(event);
    if (it == registrations_.end()) return;
    Value m = Value::dictionary();
    m.set("event", static_cast<uint64_t>(event));
    m.set("arguments", Value(Value::Array{Value(static_cast<uint64_t>(a0)), Value(static_cast<uint64_t>(a1))}));
    // A peer whose send fails is forgotten like one that is gone, and hears of this event again
    // only after a new registration.
    std::erase_if(it->second, [&](const auto &w) {
        auto c = w.lock();
        return !c || !c->send(m);
    });
}

}  // namespace platform::keystore
