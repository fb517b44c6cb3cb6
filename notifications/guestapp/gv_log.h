#pragma once
// The guest-app look's log: every line starts with the function and line
// it comes from.

#include "platform/log/log.h"

namespace notifications {

const platform::log::Handle &gvLogger();

}  // namespace notifications

#define GV_LOG(fmt, ...) ::notifications::gvLogger().notice("%s:%d: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define GV_LOG_ERROR(fmt, ...) \
    ::notifications::gvLogger().error("%s:%d: " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
