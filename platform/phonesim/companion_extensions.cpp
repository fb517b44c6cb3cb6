/*
 * Accepts connections from a listener and gives each an endpoint that plays a phone app's
 * extension. The endpoint's handlers lead back here: messages go to received, which answers on the
 * same endpoint, and a lost host takes its endpoint out of the set. That set is what keeps
 * endpoints alive, and the mutex guards it because cancel may come from another thread.
 */
#include "platform/phonesim/companion_extensions.h"

#include "platform/log/log.h"

namespace platform::phonesim {

namespace {

const log::Handle &companionLog() {
    static const auto *h = new log::Handle("com.ovrin.corvel-phone-sim", "companion");
    return *h;
}

std::string stringAt(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace

std::shared_ptr<PhoneCompanionExtensions> PhoneCompanionExtensions::createWithListener(
    std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto self = std::make_shared<PhoneCompanionExtensions>(Private{}, listener);
    std::weak_ptr<PhoneCompanionExtensions> weak = self;
    listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        // A connection that arrives after the owner is gone is cancelled, so its host is not left
        // waiting.
        auto me = weak.lock();
        if (!event.peer) return;
        if (me) me->accepted(event.peer);
        else event.peer->cancel();
    });
    listener->activate();
    return self;
}

void PhoneCompanionExtensions::accepted(const std::shared_ptr<ipc::Connection> &peer) {
    appruntime::CompanionExtensionEndpoint::Identity identity;
    identity.local = false;
    identity.server = "phone-" + Value::Uuid::random().string();
    // The handlers hold the endpoint weakly; the set holds it until the host goes.
    auto slot = std::make_shared<std::weak_ptr<appruntime::CompanionExtensionEndpoint>>();
    std::weak_ptr<PhoneCompanionExtensions> weak = weak_from_this();
    appruntime::CompanionExtensionEndpoint::Handlers handlers;
    // The handlers must exist before the endpoint they serve, so they reach it through the slot,
    // filled afterwards. The slot is weak, as an endpoint owning handlers that own it would never
    // be freed.
    handlers.message = [weak, slot](const std::string &name, const Value &message) {
        auto self = weak.lock();
        auto endpoint = slot->lock();
        if (self && endpoint) self->received(endpoint, name, message);
    };
    handlers.lost = [weak, slot] {
        auto self = weak.lock();
        auto endpoint = slot->lock();
        if (!self || !endpoint) return;
        companionLog().notice("The host of %s's extension is gone", endpoint->bundleID());
        // Declared after the local endpoint and so released before it: if erasing leaves that as
        // the last reference, the endpoint is destroyed with the mutex already free.
        std::lock_guard lock(self->mutex_);
        self->endpoints_.erase(endpoint);
    };
    // The peer's events come on the listener's queue, this one: none runs
    // before the slot is filled.
    auto endpoint =
        appruntime::CompanionExtensionEndpoint::createWithConnection(peer, std::move(identity), std::move(handlers));
    *slot = endpoint;
    std::lock_guard lock(mutex_);
    endpoints_.insert(endpoint);
}

void PhoneCompanionExtensions::received(const std::shared_ptr<appruntime::CompanionExtensionEndpoint> &endpoint,
                                        const std::string &name, const Value &message) {
    companionLog().notice("The phone's extension of %s got \"%s\"", endpoint->bundleID(), name);
    const std::string c = stringAt(message, "c");
    if (name == "create") {
        const Value *info = message.get("info");
        // The text ends with the string at "ni" in "info": "abc" gives "Filled on the phone for
        // abc". If either is missing, the text ends after "for ".
        const Value *id = info ? info->get("ni") : nullptr;
        endpoint->setValue(c, Value("Filled on the phone for " + (id && id->asString() ? *id->asString() : std::string())),
                           "body", "text");
        endpoint->present(c, "nc");
    } else if (name == "suggestions") {
        endpoint->textSuggestions(c, stringAt(message, "action"), {"Yes", "No"});
    }
}

// The listener goes first, then the endpoints. They are swapped into a local set so that their
// cancel runs without the mutex, which the lost handler takes and which cannot be locked twice by
// one thread.
void PhoneCompanionExtensions::cancel() {
    if (listener_) listener_->cancel();
    std::set<std::shared_ptr<appruntime::CompanionExtensionEndpoint>> endpoints;
    {
        std::lock_guard lock(mutex_);
        endpoints.swap(endpoints_);
    }
    for (const auto &endpoint : endpoints) endpoint->cancel();
}

}  // namespace platform::phonesim
