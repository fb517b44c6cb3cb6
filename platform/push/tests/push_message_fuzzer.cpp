// Whatever a push message holds, reading it as an event never crashes.
#include <cstddef>
#include <cstdint>

#include "platform/push/push.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::Bytes bytes(data, data + size);
    if (auto value = platform::plist::parse(bytes)) (void)platform::push::parsePushEvent(*value);
    return 0;
}
