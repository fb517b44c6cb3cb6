// The "screen-on-time" variable as NVRAM holds it: any bytes, and a
// duration from the first four. The sum never overflows.

#include <cstdint>
#include <cstring>

#include "platform/value/value.h"
#include "system/services/powersaverd/eco_mode_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int32_t duration = 0;
    if (size >= 4) {
        std::memcpy(&duration, data, 4);
        data += 4;
        size -= 4;
    }
    bool unexpected = true;
    sys::EcoModeScreenOnSum(platform::Value(platform::Bytes(data, data + size)), duration, &unexpected);
    if (unexpected) __builtin_trap();
    return 0;
}
