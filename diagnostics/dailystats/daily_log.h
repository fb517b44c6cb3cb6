#pragma once
// dailystatsd's log.

#include "platform/log/log.h"

namespace diagnostics {

inline const platform::log::Handle &dailyLog() {
    // Never destroyed: the daemon may log while it exits.
    static const auto *h = new platform::log::Handle("com.ovrin.aggregated.dailystatsd", "daily");
    return *h;
}

}  // namespace diagnostics
