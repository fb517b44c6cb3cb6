// NoticeEventsPlugin: telephony notifications as launch events, a provider
// bundle of the stream "com.ovrin.Phonarium" loaded by the event agent.

#include "system/events/noticeevents/notification_matching.h"

extern "C" __attribute__((visibility("default"))) void init_notification_matching() { sys::init_notification_matching(); }
