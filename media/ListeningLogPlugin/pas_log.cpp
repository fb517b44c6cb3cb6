/*
 * Creates one log handle on first use, through a function-local static, and keeps it for the life
 * of the process.
 */
#include "media/ListeningLogPlugin/pas_log.h"

namespace media {

namespace {
const platform::log::Handle *gHandle = nullptr;
}

void PASLogInitialize() {
    // Once, whichever thread logs first.
    static const platform::log::Handle *const handle = gHandle =
        new platform::log::Handle("com.ovrin.ListeningLogPlugin", kPASLogConfigurationName);
    (void)handle;
}

const platform::log::Handle &PASLog() {
    PASLogInitialize();
    return *gHandle;
}

}  // namespace media
