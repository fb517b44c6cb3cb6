// Any bytes as a configuration profile's data: read into a record or
// refused, never read outside the buffer.

#include <cstddef>
#include <cstdint>

#include "platform/managedconfig/profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    bool deviceManagement = false;
    platform::Error error;
    auto info = platform::managedconfig::profileInfoWithData({bytes, size}, &deviceManagement, &error);
    if (info && !info->identifier) __builtin_trap();
    return 0;
}
