// PlaceEventsPlugin: the location daemon's client wakes as launch events, a provider
// bundle of the stream "com.ovrin.PlaceEventsPlugin" loaded by the event agent.

#include "system/events/placeevents/place_events.h"

extern "C" __attribute__((visibility("default"))) void init_geofixd_events() { sys::init_geofixd_events(); }
