// HCD images in both stored forms (with and without the type byte), read
// packet by packet: every packet is whole and fits, the reader never reads
// past the image, and it always comes to an end.

#include <cstdint>
#include <cstring>

#include "tools/radioconsole/hcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool stripped = data[0] & 1;
    const uint8_t *image = data + 1;
    const size_t imageSize = size - 1;
    size_t at = 0;
    tools::HcdReader reader(
        [&](uint8_t *buffer, size_t count) -> long {
            const size_t n = count < imageSize - at ? count : imageSize - at;
            memcpy(buffer, image + at, n);
            at += n;
            return static_cast<long>(n);
        },
        stripped);
    uint8_t packet[tools::kMaxCommandPacket];
    size_t packets = 0;
    for (;;) {
        size_t length = 0;
        const tools::HcdReader::Result result = reader.next(packet, &length);
        if (result != tools::HcdReader::Result::Packet) break;
        if (length < 4 || length > sizeof packet || length != 4u + packet[3]) __builtin_trap();
        if (stripped && packet[0] != 0x01) __builtin_trap();
        // Each packet takes at least three bytes of the image.
        if (++packets * 3 > imageSize + 1) __builtin_trap();
    }
    if (at > imageSize) __builtin_trap();
    return 0;
}
