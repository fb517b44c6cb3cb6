#pragma once
// What the factory and the two objects share inside the bundle.

#include <strings.h>

#include "system/services/coproclink/coproc_plugin.h"

namespace sys {

// UUID texts are one whatever their case.
inline bool sameUUID(const char *a, const char *b) { return a && b && ::strcasecmp(a, b) == 0; }

// A new object with one reference, from the allocator; null when it has no memory.
void *createOvrinGVUHIDDevice(void *allocator);
void *createOvrinGVUHIDDriver(void *allocator);

}  // namespace sys
