#pragma once
// The app registry bundle's log handles: subsystem "TikoAppRegistry", one
// for session handling and retries, one for start-up, pairing and the
// application store. Each is made once, on first use, and never destroyed.

#include "platform/log/log.h"

namespace companion {

inline const platform::log::Handle &tar_sync_log() {
    static const platform::log::Handle *h = new platform::log::Handle("TikoAppRegistry", "sync");
    return *h;
}

inline const platform::log::Handle &tar_workspace_log() {
    static const platform::log::Handle *h = new platform::log::Handle("TikoAppRegistry", "workspace");
    return *h;
}

}  // namespace companion
