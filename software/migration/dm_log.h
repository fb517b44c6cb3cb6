#pragma once
// The data-migration framework's log function as upgradeshiftd calls it:
// levels 3 error, 5 notice, 6 info, 7 debug.

#include "platform/log/log.h"

namespace software {

enum DMLogLevel : int { kDMLogError = 3, kDMLogNotice = 5, kDMLogInfo = 6, kDMLogDebug = 7 };

const platform::log::Handle &dmLogHandle();

template <class... A>
void DMLog(int level, std::string_view fmt, const A &...args) {
    using platform::log::Level;
    const Level l = level <= kDMLogError    ? Level::Error
                    : level == kDMLogNotice ? Level::Default
                    : level == kDMLogInfo   ? Level::Info
                                            : Level::Debug;
    dmLogHandle().log(l, fmt, args...);
}

}  // namespace software
