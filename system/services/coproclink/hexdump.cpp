/*
 * Prints one line per 16-byte step and flushes each at once, so lines already printed survive if
 * the program dies midway; a zero length prints nothing.
 */
#include "system/services/coproclink/hexdump.h"

#include <cctype>
#include <cstdio>

namespace sys {

void hexdump(const void *bytes, size_t length) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t line = 0; line < length; line += 16) {
        const size_t n = length - line < 16 ? length - line : 16;
        std::printf("%08x: ", static_cast<unsigned>(line));
        for (size_t i = 0; i < n; ++i) {
            std::printf("%02x ", p[line + i]);
            if (i == 7) std::printf(" ");
        }
        // Three blanks stand in for each missing byte of a short last line: 5 bytes leave 11
        // missing, so 33 spaces.
        for (size_t i = n; i < 16; ++i) std::printf("   ");
        std::printf(" | ");
        for (size_t i = 0; i < n; ++i) {
            const int c = p[line + i];
            std::printf("%c", std::isprint(c) ? c : '.');
            if (i == 7) std::printf(" ");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

}  // namespace sys
