// Header bytes of a client's executable through the SDK-version reader.
#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "system/consent/client_sdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    uint32_t version = 0;
    sys::client_sdk_version_of_bytes(data, size, "fuzz", version);
    return 0;
}
