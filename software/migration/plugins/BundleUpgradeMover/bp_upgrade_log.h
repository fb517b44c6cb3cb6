#pragma once
// BundleUpgradeMover's lines go to the data-migration log with the
// framework's levels: 3 error, 5 notice.

#include <string_view>

#include "platform/log/log.h"

namespace software {

const platform::log::Handle &bpUpgradeLogHandle();

template <class... A>
void BPUpgradeLog(int level, std::string_view fmt, const A &...args) {
    bpUpgradeLogHandle().log(level <= 3 ? platform::log::Level::Error : platform::log::Level::Default, fmt, args...);
}

}  // namespace software
