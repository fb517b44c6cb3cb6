#pragma once
// An open transport in memory for the fuzz targets: every command must be
// well formed, and each one is answered with a Command Complete of its
// opcode and status 0 (a 0xFC00 reading with its vendor event).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/log/log.h"
#include "tools/radioconsole/transport.h"

namespace radioconsole_fuzz {

// Called with every command written (opcode, parameters, their length).
inline std::function<void(uint16_t, const uint8_t *, size_t)> &onCommand() {
    static std::function<void(uint16_t, const uint8_t *, size_t)> fn;
    return fn;
}

inline uint16_t &lastOpcode() {
    static uint16_t opcode = 0;
    return opcode;
}

inline int fakeCommand(int, const uint8_t *command, size_t count) {
    if (count < 3 || count != 3u + command[2] || count > 3 + 255) __builtin_trap();
    lastOpcode() = static_cast<uint16_t>(command[0] | command[1] << 8);
    if (onCommand()) onCommand()(lastOpcode(), command + 3, command[2]);
    return 0;
}
inline int fakePacket(int fd, const uint8_t *packet, size_t count) {
    if (count < 4 || packet[0] != 0x01) __builtin_trap();
    return fakeCommand(fd, packet + 1, count - 1);
}
inline int fakeBytes(int, const uint8_t *, size_t) { return 0; }
inline bool fakeReadable(int) { return false; }
inline int fakeEvent(int, uint8_t *buffer, size_t capacity, size_t *length) {
    if (capacity < 7) return -1;
    const uint8_t event[7] = {0x0E, 0x04, 0x01, static_cast<uint8_t>(lastOpcode()),
                              static_cast<uint8_t>(lastOpcode() >> 8), 0x00, 0x00};
    memcpy(buffer, event, 6);
    if (length) *length = 4;
    return 0;
}
inline int fakeSpeed(int, uint32_t) { return 0; }
inline int fakeNothing(int) { return 0; }

// Opens the in-memory transport and silences the tool's output.
inline void openFakeTransport() {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        if (FILE *null = fopen("/dev/null", "w")) stdout = stderr = null;  // the fuzzer keeps descriptor 2
        return true;
    }();
    (void)quiet;
    tools::TransportRecord &record = tools::transport();
    record.name = "in memory";
    record.descriptor = 0;
    record.ops = {fakeBytes, fakePacket, fakeReadable, fakeCommand, fakeEvent, fakeSpeed, fakeNothing, fakeNothing,
                  fakeNothing};
    record.open = true;
}

}  // namespace radioconsole_fuzz
