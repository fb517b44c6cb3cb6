#pragma once
// The speech bundle's one log handle, and its engine-failure line.

#include <cstdint>
#include <string>

#include "platform/log/log.h"

namespace accessibility {

const platform::log::Handle &speechLogger();
// "Speech: Error (hex)%x (int)%d at %s:%d (%s)\n"
void TTSLogEngineError(uint32_t status, int line, const std::string &what);

}  // namespace accessibility
