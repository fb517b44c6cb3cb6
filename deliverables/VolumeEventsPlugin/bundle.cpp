// VolumeEventsPlugin: the data volume running low on space as launch
// events, a provider bundle of the stream "com.ovrin.VolumeEventsPlugin"
// loaded by the event agent.

#include "system/events/volumeevents/volume_events_plugin.h"

extern "C" __attribute__((visibility("default"))) void init_VolumeEventsPlugin() { sys::init_VolumeEventsPlugin(); }
