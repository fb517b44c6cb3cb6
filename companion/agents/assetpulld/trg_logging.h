#pragma once
// assetpulld's log handle, made once on first use and never destroyed.

#include "platform/log/log.h"

namespace companion {

inline const platform::log::Handle &trg_log() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.assetpulld", "daemon");
    return *h;
}

}  // namespace companion
