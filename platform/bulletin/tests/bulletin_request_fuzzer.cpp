// Bytes as the notification server reads them: a stored bulletin row, and a
// bulletin dictionary taken apart and put back together.
#include <cstddef>
#include <cstdint>

#include "platform/bulletin/bulletin.h"
#include "platform/bulletin/bulletin_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto b = platform::bulletin::decodeStoredBulletin(data, size);
    if (b) {
        auto again = platform::bulletin::BBBulletinRequest::decode(b->encode());
        if (!again || !(*again == *b)) __builtin_trap();
        (void)b->description();
    }
    return 0;
}
