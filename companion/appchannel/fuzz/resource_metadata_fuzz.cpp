// The metadata of an incoming resource: any property list the phone sends.

#include <cstdint>

#include "companion/appchannel/acd_payload.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse({data, size});
    if (!value) return 0;
    const int64_t kind = companion::resourceTransferType(*value);
    if (kind < -1 || kind > 2) __builtin_trap();
    return 0;
}
