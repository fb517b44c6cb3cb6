// The diagnosis service's reply, as a client reads it: any property list.
#include <cstddef>
#include <cstdint>

#include "platform/diagnosis/diagnosis_service.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    auto value = platform::plist::parse(platform::Bytes(data, data + size));
    if (value) (void)platform::diagnosis::troveshotPathFromReply(*value);
    return 0;
}
