#include "platform/devicefacts/os_variant.h"

#include "platform/devicefacts/device_facts.h"

namespace platform::osvariant {

// Every subsystem sees the same variant on this platform.
bool hasInternalContent(std::string_view) { return devicefacts::boolAnswer("InternalBuild").value_or(false); }

bool allowsInternalSecurityPolicies(std::string_view subsystem) {
    return hasInternalContent(subsystem) ||
           devicefacts::boolAnswer("AllowsInternalSecurityPolicies").value_or(false);
}

}  // namespace platform::osvariant
