#include "platform/launch/event_provider.h"

#include <mutex>

namespace platform::launch {

namespace {

struct HostTable {
    std::mutex mutex;
    EventProviderHost host;
};

// Reached from provider queues while the process exits: never destroyed.
HostTable &table() {
    static auto *t = new HostTable;
    return *t;
}

EventProviderHost host() {
    std::lock_guard lock(table().mutex);
    return table().host;
}

}  // namespace

void nbx_set_event_provider_host(const EventProviderHost &h) {
    std::lock_guard lock(table().mutex);
    table().host = h;
}

nbx_event_provider_t nbx_event_provider_create(const char *stream, nbx_event_callback_t callback, void *context) {
    auto h = host();
    if (!h.create || !stream || !callback) return nullptr;
    return h.create(stream, callback, context);
}

std::shared_ptr<dispatch::Queue> nbx_event_provider_get_queue(nbx_event_provider_t provider) {
    auto h = host();
    return h.getQueue && provider ? h.getQueue(provider) : nullptr;
}

void nbx_event_provider_token_fire(nbx_event_provider_t provider, uint64_t token, const Value &payload) {
    auto h = host();
    if (h.tokenFire && provider) h.tokenFire(provider, token, payload);
}

void nbx_event_provider_token_set_state(nbx_event_provider_t provider, uint64_t token, bool state) {
    auto h = host();
    if (h.tokenSetState && provider) h.tokenSetState(provider, token, state);
}

bool nbx_get_event_name(const char *stream, uint64_t token, char *buffer) {
    auto h = host();
    if (!h.getEventName || !stream || !buffer) return false;
    return h.getEventName(stream, token, buffer);
}

}  // namespace platform::launch
