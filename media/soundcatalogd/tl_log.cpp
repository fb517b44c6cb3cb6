#include "media/soundcatalogd/tl_log.h"

namespace media {

#define TL_LOG_HANDLE(function, category)                                              \
    const platform::log::Handle &function() {                                          \
        static const platform::log::Handle *handle =                                   \
            new platform::log::Handle("com.ovrin.SoundCatalog", category);             \
        return *handle;                                                                \
    }

TL_LOG_HANDLE(TLLogGeneral, "General")
TL_LOG_HANDLE(TLLogPlayback, "Playback")
TL_LOG_HANDLE(TLLogToneManagement, "ToneManagement")
TL_LOG_HANDLE(TLLogVibrationManagement, "VibrationManagement")

}  // namespace media
