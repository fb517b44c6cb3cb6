#pragma once
// NoticeEventsPlugin: a job is launched when a named notification is posted
// on the telephony client's notification centre (stream
// "com.ovrin.Phonarium"); each match fires its token with the
// notification's "Name" and, when it is a property list, its "UserInfo".
// The distributed centre's stream ("com.ovrin.globalnoticed.matching")
// stays the service launcher's own (platform/launch/event_stream.h).

#include <cstdint>

#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kTelephonyMatchingStream = "com.ovrin.Phonarium";

void init_notification_matching();
void notification_matching_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);

}  // namespace sys
