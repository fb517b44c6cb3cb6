#pragma once
// The phone code's general log handle, one per process.

#include "platform/log/log.h"

namespace apps {

const platform::log::Handle &tph_general_log();

}  // namespace apps
