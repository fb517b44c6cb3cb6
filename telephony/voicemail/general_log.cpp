/*
 * Hands out one shared log handle, created on first use.
 */
#include "telephony/voicemail/general_log.h"

namespace telephony {

const platform::log::Handle &tph_general_log() {
    static const platform::log::Handle handle("com.ovrin.CallsApp", "general");
    return handle;
}

}  // namespace telephony
