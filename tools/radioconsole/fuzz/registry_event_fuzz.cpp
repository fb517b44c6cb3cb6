// What a read of the registry transport's event pipe can give back: the
// event copied out never exceeds the caller's buffer or the item, and its
// stated parameter length fits what was copied.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/log/log.h"
#include "tools/radioconsole/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 8 + tools::kOvrinBTReadBufferSize + 1) return 0;
    // The first byte picks the sequence number expected.
    uint8_t expected = data[0];
    const std::vector<uint8_t> out(data + 1, data + size);
    for (const size_t capacity : {tools::kEventBufferSize, size_t{8}, size_t{1}}) {
        std::vector<uint8_t> buffer(capacity);
        size_t length = 0;
        if (tools::ovrinbt_event_from_read(out.data(), out.size(), buffer.data(), capacity, &length, &expected) != 0)
            continue;
        if (length + 2 > capacity && length != 0) __builtin_trap();
    }
    return 0;
}
