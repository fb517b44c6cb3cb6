#pragma once
// PlaceEventsPlugin: the location daemon wakes the location clients the
// service launcher manages through this provider of the stream
// "com.ovrin.PlaceEventsPlugin". A job names its client ("ClientName");
// the provider registers with the daemon's registration service as the
// agent for such clients and fires a client's token when the daemon asks
// to wake it. It registers again whenever the daemon starts or the
// connection breaks, and sends a watchdog every minute.
//
// Wake messages are taken only from a daemon whose program holds
// location::kGeofixServiceEntitlement (another process that got to the
// name wakes nobody).

#include <cstdint>
#include <memory>

#include "platform/dispatch/runloop.h"
#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPlaceEventsStream = "com.ovrin.PlaceEventsPlugin";
inline constexpr const char *kPlaceEventsClientNameKey = "ClientName";

// The provider's state; one per process behind init_geofixd_events, one per
// case in tests.
struct PlaceEvents;

// Creates the provider (null state when it cannot be made) and adds the
// watchdog timer to the run loop.
std::shared_ptr<PlaceEvents> createPlaceEvents(platform::dispatch::RunLoop &watchdogLoop);
// The provider's callback; context is the PlaceEvents.
void geofixd_events_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);
// A message from the daemon, as its connection hands it over (tests and the
// fuzz target call it on the provider's queue).
void geofixdEventsHandleMessage(PlaceEvents &events, const platform::Value &message, bool fromDaemon);
// Whether the daemon is connected, and the stop of the state (tests).
bool geofixdEventsConnected(PlaceEvents &events);
void destroyPlaceEvents(const std::shared_ptr<PlaceEvents> &events);

void init_geofixd_events();

}  // namespace sys
