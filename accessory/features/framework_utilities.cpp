/*
 * Answers the internal-build question by comparing one device fact with an exact, case-sensitive
 * string.
 */
#include "accessory/features/framework_utilities.h"

#include "platform/devicefacts/device_facts.h"

namespace accessory {

bool isInternalBuild() { return platform::devicefacts::stringAnswer("ReleaseType") == std::string("Internal"); }

}  // namespace accessory
