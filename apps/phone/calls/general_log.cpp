/*
 * Builds the log handle on the first call and returns that same one afterwards.
 */
#include "apps/phone/calls/general_log.h"

namespace apps {

const platform::log::Handle &tph_general_log() {
    static const platform::log::Handle handle("com.ovrin.CallsApp", "general");
    return handle;
}

}  // namespace apps
