#pragma once
// The setup app's log: one handle for every part of the app.

#include <string_view>

#include "platform/log/log.h"

namespace companion {

const platform::log::Handle &setupLogHandle();

// Formats the message and writes it to the setup log as one string.
template <class... A>
void KWSetupLog(std::string_view fmt, const A &...args) {
    setupLogHandle().notice(fmt, args...);
}

}  // namespace companion
