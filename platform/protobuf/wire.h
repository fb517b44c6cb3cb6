#pragma once
// Protocol-buffer wire basics shared by the reader and the writer.

#include <cstddef>
#include <cstdint>

namespace platform::protobuf {

enum class WireType : uint8_t {
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

// Field numbers are 1 to 2^29 - 1.
inline constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Inputs larger than this are refused before anything is read.
inline constexpr size_t kMaxMessageSize = 64u * 1024 * 1024;
// Embedded messages and groups nest at most this deep.
inline constexpr int kMaxDepth = 100;

inline constexpr uint32_t makeTag(uint32_t field, WireType type) {
    return (field << 3) | static_cast<uint32_t>(type);
}

}  // namespace platform::protobuf
