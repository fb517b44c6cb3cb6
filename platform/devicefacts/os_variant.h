#pragma once
// The OS variant, from the device facts: whether this build carries
// internal content, and whether it allows internal security policies, for
// a subsystem. Both follow the fact "InternalBuild"; the fact
// "AllowsInternalSecurityPolicies" (boolean) can grant the second alone.

#include <string_view>

namespace platform::osvariant {

bool hasInternalContent(std::string_view subsystem);
bool allowsInternalSecurityPolicies(std::string_view subsystem);

}  // namespace platform::osvariant
