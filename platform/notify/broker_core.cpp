/*
 * Answers broker requests from two maps that have to agree: the listeners of each name, and the
 * names each client holds. A request must carry a readable kind and a valid name before a branch
 * changes or reads the maps and builds the reply. Events for a post go out through the callback
 * before the reply is returned.
 */
#include "platform/notify/broker_core.h"

#include "platform/notify/broker.h"
#include "platform/notify/named.h"

namespace platform::notify {
namespace {

Value reply(uint32_t status) {
    Value r = Value::dictionary();
    r.set(kKeyStatus, uint64_t(status));
    return r;
}

}  // namespace

BrokerCore::BrokerCore(SendEvent send) : send_(std::move(send)) {}

Value BrokerCore::handle(ClientId client, const Value &request) {
    const Value *requestName = request.get(kKeyRequest);
    const std::string *kind = requestName ? requestName->asString() : nullptr;
    if (!kind) return reply(kStatusInvalidRequest);
    const Value *nameValue = request.get(kKeyName);
    const std::string *name = nameValue ? nameValue->asString() : nullptr;
    if (!name || !isValidName(*name)) return reply(kStatusInvalidName);

    if (*kind == kRequestRegister) {
        // A new name starts at state 0 and count 0. Registering twice changes nothing, as both
        // sides are sets.
        Name &n = names_[*name];
        n.registered.insert(client);
        interests_[client].insert(*name);
        Value r = reply(kStatusOK);
        r.set(kKeyState, n.state);
        r.set(kKeyGeneration, n.generation);
        return r;
    }
    if (*kind == kRequestCancel) {
        auto it = names_.find(*name);
        if (it != names_.end()) {
            it->second.registered.erase(client);
            interests_[client].erase(*name);
            forgetIfUnused(*name);
        }
        return reply(kStatusOK);
    }
    if (*kind == kRequestPost) {
        // A post counts even with no listener, and the count never goes down, so the name is kept
        // from then on.
        Name &n = names_[*name];
        ++n.generation;
        // The set is walked while sending, so send_ must not lead back to a change of this name's
        // listeners. A poster that is registered gets its own event.
        for (ClientId c : n.registered) {
            Value event = Value::dictionary();
            event.set(kKeyEvent, kEventPosted);
            event.set(kKeyName, *name);
            send_(c, std::move(event));
        }
        return reply(kStatusOK);
    }
    if (*kind == kRequestGetState || *kind == kRequestGeneration) {
        // Uses find, so asking about an unknown name gives 0 without creating an entry.
        auto it = names_.find(*name);
        Value r = reply(kStatusOK);
        if (*kind == kRequestGetState)
            r.set(kKeyState, it == names_.end() ? uint64_t(0) : it->second.state);
        else
            r.set(kKeyGeneration, it == names_.end() ? uint64_t(0) : it->second.generation);
        return r;
    }
    if (*kind == kRequestSetState) {
        const Value *state = request.get(kKeyState);
        std::optional<uint64_t> s = state ? state->asUInt() : std::nullopt;
        if (!s) return reply(kStatusInvalidRequest);
        names_[*name].state = *s;
        // Setting 0 on a name with no listeners and no posts drops it; a later read still gives 0.
        forgetIfUnused(*name);
        return reply(kStatusOK);
    }
    return reply(kStatusInvalidRequest);
}

void BrokerCore::clientGone(ClientId client) {
    auto it = interests_.find(client);
    if (it == interests_.end()) return;
    // forgetIfUnused erases only from names_, so this set and the name reference stay valid, while
    // n may not.
    for (const std::string &name : it->second) {
        auto n = names_.find(name);
        if (n == names_.end()) continue;
        n->second.registered.erase(client);
        forgetIfUnused(name);
    }
    interests_.erase(it);
}

void BrokerCore::forgetIfUnused(const std::string &name) {
    auto it = names_.find(name);
    if (it != names_.end() && it->second.unused()) names_.erase(it);
}

}  // namespace platform::notify
