#include "tools/radioconsole/hcd.h"

#include <cstring>

namespace tools {

long HcdReader::readFully(uint8_t *buffer, size_t count) {
    size_t got = 0;
    if (carry_ >= 0 && count > 0) {
        buffer[got++] = static_cast<uint8_t>(carry_);
        carry_ = -1;
    }
    while (got < count) {
        const long n = read_(buffer + got, count - got);
        if (n < 0) return n;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<long>(got);
}

HcdReader::Result HcdReader::next(uint8_t *packet, size_t *size, long *headerBytes) {
    uint8_t header[4];
    const long got = readFully(header, sizeof header);
    if (headerBytes) *headerBytes = got;
    if (got < 0) return Result::ReadError;
    if (got == 0) return Result::End;
    if (got < 4) return Result::ShortHeader;
    size_t have, length;
    if (header[0] == 0x01 || !stripped_) {
        memcpy(packet, header, 4);
        length = header[3];
        have = 0;
    } else {
        // Opcode, length and the first parameter: the type byte goes in front.
        packet[0] = 0x01;
        packet[1] = header[0];
        packet[2] = header[1];
        packet[3] = header[2];
        length = header[2];
        if (length == 0) {
            carry_ = header[3];
            have = 0;
        } else {
            packet[4] = header[3];
            have = 1;
        }
    }
    if (length > have) {
        const long body = readFully(packet + 4 + have, length - have);
        if (body < 0) return Result::ReadError;
        if (static_cast<size_t>(body) != length - have) return Result::ShortBody;
    }
    *size = 4 + length;
    return Result::Packet;
}

}  // namespace tools
