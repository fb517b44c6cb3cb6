#pragma once
// One-line descriptions of the relay's messages, for trace probes.

#include <cstdint>
#include <string>

#include "platform/value/value.h"

namespace sys {

// "DeliverImmediately|PostToAllSessions", either alone, or empty.
std::string postOptionsDescription(uint64_t options);
// "Immediate", "Drop", "Coalesce", "Hold", or empty for another value.
std::string registrationOptionsDescription(uint64_t options);
std::string messageDescription(const platform::Value &message);

}  // namespace sys
