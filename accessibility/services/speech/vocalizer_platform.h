#pragma once
// The platform services the speech engine calls back: memory, locks, data
// streams (its data files, found through the data class), data mapping
// (files mapped whole and shared by name while mapped), and a log.

#include "platform/ttsengine/ve_interfaces.h"

namespace accessibility {

const platform::ttsengine::VE_HEAP_INTERFACE *TTSVocalizerGetHeapImpl();
const platform::ttsengine::VE_CRITSEC_INTERFACE *TTSVocalizerGetCriticalSectionImpl();
const platform::ttsengine::VE_DATA_STREAM_INTERFACE *TTSVocalizerGetDataStreamImpl();
const platform::ttsengine::VE_DATA_MAPPING_INTERFACE *TTSVocalizerGetDataMappingImpl();
const platform::ttsengine::VE_LOG_INTERFACE *TTSVocalizerGetLogImpl();

// Bytes above which a map of a "uselect" file is read ahead.
inline constexpr size_t kTTSPreheatThreshold = 2 * 1024 * 1024;

}  // namespace accessibility
