#pragma once
// VolumeEventsPlugin: a job asks, on the stream "com.ovrin.VolumeEventsPlugin",
// to be launched when the data volume runs low on space ("LowDisk", with an
// optional least interval between its low-disk launches in seconds,
// "VeryLowDisk", "NearLowDisk", "DesiredDisk"); its token is fired with the
// volume event's flags ("_Flags").

#include <cstdint>

#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kVolumeEventsStream = "com.ovrin.VolumeEventsPlugin";

void init_VolumeEventsPlugin();
void VolumeEventsPlugin_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);

}  // namespace sys
