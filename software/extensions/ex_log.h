#pragma once
// The registry's log handles: "ops" for what an operator reads, "ls" for
// the app-registry side.

#include "platform/log/log.h"

namespace software {

const platform::log::Handle &EXLogOps();
const platform::log::Handle &EXLogLs();

}  // namespace software

namespace software {

const platform::log::Handle &EXLogTraffic();

}  // namespace software
