#pragma once
// Protocols made while the program runs (a host's compound of the protocols
// a plug-in names), beside those registered at start-up (registration.h).

#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/class.h"

namespace platform::runtime {

// Registers a protocol that adopts the inherited protocols and declares no
// methods of its own; null when a protocol of that name exists already.
Protocol *registerProtocolNamed(std::string_view name, std::vector<std::string> inherited);

}  // namespace platform::runtime
