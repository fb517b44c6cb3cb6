#pragma once
// HCI command packets read one at a time from a firmware image or file.
// Images store commands either as H4 packets (0x01, opcode, length,
// parameters) or without the type byte (opcode, length, parameters); the
// reader hands out H4 packets either way.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tools {

// The largest packet: type, opcode, length and 255 parameter bytes.
inline constexpr size_t kMaxCommandPacket = 4 + 255;

class HcdReader {
  public:
    // Reads up to count bytes: how many, 0 at the end, negative on an error.
    using Read = std::function<long(uint8_t *buffer, size_t count)>;
    enum class Result { Packet, End, ShortHeader, ShortBody, ReadError };

    // stripped: whether commands stored without the type byte are taken.
    HcdReader(Read read, bool stripped) : read_(std::move(read)), stripped_(stripped) {}

    // The next packet into packet (kMaxCommandPacket bytes) and its size.
    // headerBytes tells how much of a short header was there.
    Result next(uint8_t *packet, size_t *size, long *headerBytes = nullptr);

  private:
    long readFully(uint8_t *buffer, size_t count);

    Read read_;
    bool stripped_;
    // A byte read ahead: a command stored without its type byte and with no
    // parameters ends before the header's fourth byte.
    int carry_ = -1;
};

}  // namespace tools
