#pragma once
// Signed LEB128 as the packet logs write it: seven bits a byte, least
// significant group first, bit 7 on every byte but the last.

#include <cstddef>
#include <cstdint>

namespace heartrate {

// Writes v at out (room for 10 bytes); answers the bytes written.
inline size_t writeSleb128(int64_t v, uint8_t *out) {
    size_t n = 0;
    for (;;) {
        uint8_t byte = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;  // arithmetic: the sign stays
        const bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
        if (!done) byte |= 0x80;
        out[n++] = byte;
        if (done) return n;
    }
}

// Reads one value from [at, end); false when it runs past the end or over
// ten bytes.
inline bool readSleb128(const uint8_t *&at, const uint8_t *end, int64_t *v) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
        if (at == end) return false;
        const uint8_t byte = *at++;
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80)) {
            if (shift < 64 && (byte & 0x40)) result |= ~uint64_t{0} << shift;
            *v = static_cast<int64_t>(result);
            return true;
        }
    }
    return false;
}

}  // namespace heartrate
