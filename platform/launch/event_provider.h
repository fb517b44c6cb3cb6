#pragma once
// The event agent's contract with its provider bundles: a bundle serves a
// named launch-event stream; for each job whose launch description asks
// for an event of the stream the agent hands the provider a token and the
// event's descriptor dictionary (action kEventProviderActionAdd), and takes
// the token back when the job no longer asks (kEventProviderActionRemove).
// The provider answers by firing the token with a payload (a launch event:
// the job is launched or woken and hears the payload on its stream) or by
// setting the token's state (true launches the job).
//
// The agent's side is a table of functions installed once per process
// (nbx_set_event_provider_host): the functions below call it, so every
// program links without defining them; with none installed they do
// nothing and create no provider.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::launch {

struct nbx_event_provider;
using nbx_event_provider_t = nbx_event_provider *;

inline constexpr int kEventProviderActionAdd = 1;
inline constexpr int kEventProviderActionRemove = 2;
// The buffer nbx_get_event_name writes into.
inline constexpr size_t kEventNameBufferSize = 128;

// action, token, descriptor (present on add, the agent's), context.
using nbx_event_callback_t = void (*)(int action, uint64_t token, const Value *descriptor, void *context);

struct EventProviderHost {
    nbx_event_provider_t (*create)(const char *stream, nbx_event_callback_t callback, void *context) = nullptr;
    std::shared_ptr<dispatch::Queue> (*getQueue)(nbx_event_provider_t provider) = nullptr;
    void (*tokenFire)(nbx_event_provider_t provider, uint64_t token, const Value &payload) = nullptr;
    void (*tokenSetState)(nbx_event_provider_t provider, uint64_t token, bool state) = nullptr;
    bool (*getEventName)(const char *stream, uint64_t token, char *buffer) = nullptr;
};

void nbx_set_event_provider_host(const EventProviderHost &host);

// Null when the stream cannot be served (or no agent is installed).
nbx_event_provider_t nbx_event_provider_create(const char *stream, nbx_event_callback_t callback, void *context);
// The serial queue the callback runs on; the provider does all its work there.
std::shared_ptr<dispatch::Queue> nbx_event_provider_get_queue(nbx_event_provider_t provider);
void nbx_event_provider_token_fire(nbx_event_provider_t provider, uint64_t token, const Value &payload);
void nbx_event_provider_token_set_state(nbx_event_provider_t provider, uint64_t token, bool state);
// The name the job gave the event, into a buffer of kEventNameBufferSize
// bytes (cut, always ended); false when not found.
bool nbx_get_event_name(const char *stream, uint64_t token, char *buffer);

}  // namespace platform::launch
