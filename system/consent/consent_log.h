#pragma once
// consentd's two log handles: decisions and records ("com.ovrin.CNS",
// "access") and the phone mirroring ("com.ovrin.consentd", "sync").
#include "platform/log/log.h"

namespace sys {

const platform::log::Handle &cns_access_log();
const platform::log::Handle &cns_sync_log();

}  // namespace sys
