#pragma once
// The logging configuration "PlayActivitySync", registered on first use.

#include "platform/log/log.h"

namespace media {

inline constexpr const char *kPASLogConfigurationName = "PlayActivitySync";

void PASLogInitialize();
const platform::log::Handle &PASLog();

}  // namespace media
