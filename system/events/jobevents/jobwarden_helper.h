#pragma once
// JobEventsPlugin: a job waits on the stream "com.ovrin.JobEventsPlugin"
// until an executable file exists and the users and groups it names exist.
// Each token is evaluated when it is added and at every change of its
// executable's path; once all it asks for is there its state becomes true,
// and stays true until the token is removed.

#include <cstdint>

#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kJobEventsStream = "com.ovrin.JobEventsPlugin";

// The bundle's entry: makes the provider.
void init_jobwarden_helper();

// The provider's callback (exposed for tests that host the provider).
void jobwarden_helper_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);

}  // namespace sys
