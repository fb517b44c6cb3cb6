#include "system/consent/consent_log.h"

namespace sys {

const platform::log::Handle &cns_access_log() {
    static const platform::log::Handle handle("com.ovrin.CNS", "access");
    return handle;
}

const platform::log::Handle &cns_sync_log() {
    static const platform::log::Handle handle("com.ovrin.consentd", "sync");
    return handle;
}

}  // namespace sys
