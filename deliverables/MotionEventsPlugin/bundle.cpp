// MotionEventsPlugin: motion activity for the HID services that ask for it,
// an event module loaded by the event agent.

#include "system/events/motionevents/motion_events_plugin.h"

extern "C" __attribute__((visibility("default"))) void MotionEventsPluginInit(platform::launch::nbx_event_module_t module) {
    sys::MotionEventsPluginInit(module);
}
