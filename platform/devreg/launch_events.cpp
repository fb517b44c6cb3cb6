/*
 * Connects a program to its matching launch events. The handler goes into the shared ClientCore
 * first, then a check-in request asks the registry for the stream's events, and a reconnect hook
 * repeats that request.
 */
#include "platform/devreg/launch_events.h"

#include <mutex>

#include "platform/devreg/client_core.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/protocol.h"

namespace platform::devreg {

namespace p = protocol;
using detail::ClientCore;

std::string matchingLaunchEventName(std::string_view label) {
    return std::string(kMatchingEventStream) + "." + std::string(label);
}

bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue, LaunchEventHandler handler) {
    if (stream != kMatchingEventStream || !handler) return false;
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.platform.devreg.launch-events");
    auto &core = ClientCore::shared();
    // Set before the check-in, so an event that the check-in brings already finds its handler.
    core.setLaunchHandler([queue, handler](const Value &event) { queue->async([handler, event] { handler(event); }); });
    Value::Dictionary checkIn{{p::kOp, Value(p::kOpCheckInEvents)}, {p::kStream, Value(stream)}};
    // Events kept by a registry that restarted are asked for again.
    static std::mutex mutex;
    static uint64_t hook = 0;
    {
        // Removal and replacement happen under one lock, so repeated or concurrent calls leave one
        // hook rather than one per call; 0 means none yet.
        std::lock_guard lock(mutex);
        if (hook) core.removeReconnectHook(hook);
        hook = core.addReconnectHook([checkIn] { ClientCore::shared().request(checkIn); });
    }
    return ClientCore::status(core.request(checkIn)) == kIOReturnSuccess;
}

}  // namespace platform::devreg
