#pragma once
// The tone library's log handles: subsystem "com.ovrin.SoundCatalog", made
// once each.

#include "platform/log/log.h"

namespace media {

const platform::log::Handle &TLLogGeneral();
const platform::log::Handle &TLLogPlayback();
const platform::log::Handle &TLLogToneManagement();
const platform::log::Handle &TLLogVibrationManagement();

}  // namespace media
