#pragma once
#include "platform/log/log.h"

namespace messaging {

// chatmirrord's log category.
const platform::log::Handle &chatmirrord_log();

}  // namespace messaging
