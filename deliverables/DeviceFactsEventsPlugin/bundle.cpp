// DeviceFactsEventsPlugin: device-facts changes as launch events, a provider
// bundle of the stream "com.ovrin.Factwell.DeviceFactsEventsPlugin" loaded by the event agent.

#include "system/events/devicefactsevents/device_facts_events.h"

extern "C" __attribute__((visibility("default"))) void init_gestalt_plugin() { sys::init_gestalt_plugin(); }
