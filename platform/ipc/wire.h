#pragma once
// The wire format of IPC messages on a stream socket: frames of a fixed
// header and a body.
//
// Header, kHeaderSize bytes, little-endian:
//    0  u32  body length in bytes (at most kMaxBodySize)
//    4  u8   version, kVersion
//    5  u8   flags: kFlagWantsReply (the sender waits for a reply); other bits 0
//    6  u16  number of file descriptors sent with the frame (at most kMaxDescriptors)
//    8  u64  message id, never 0, chosen by the sender
//   16  u64  reply-to: the id of the request this frame answers, 0 for none
//
// The descriptors travel as SCM_RIGHTS ancillary data with the frame's first
// bytes; the receiver queues them and each frame takes its count in order.
//
// Body: one value, the whole body and nothing after it. A value is a tag
// byte and its payload; integers are LEB128 varints ("varint"), Int values
// zigzag-mapped first; reals are 8-byte IEEE-754, little-endian:
//   0x00 null
//   0x01 false             0x02 true
//   0x03 Int   varint(zigzag(v))
//   0x04 UInt  varint(v)
//   0x05 Real  8 bytes
//   0x06 String varint(length) + UTF-8 bytes
//   0x07 Data   varint(length) + bytes
//   0x08 Date   8 bytes: seconds since 2001-01-01T00:00:00Z
//   0x09 UUID   16 bytes
//   0x0A Array  varint(count) + count values
//   0x0B Dictionary varint(count) + count × (varint(key length) + key bytes + value);
//               keys are unique
//   0x0C Fd     varint(index into the frame's descriptors)
// Arrays and dictionaries nest at most kMaxDepth deep (the outermost counts).
//
// Decoding is for outside input: it never reads past the body, checks every
// length and count against the bytes left before it allocates, and rejects
// unknown tags, bad booleans, overlong varints, duplicate keys, descriptor
// indexes out of range and trailing bytes with kErrorMalformedFrame. It also
// counts the memory the decoded value takes (a value slot per element, a
// node per dictionary entry, the bytes of strings and data) against a
// budget, and refuses a body that would take more (kErrorLimitExceeded)
// before allocating it: a small body can describe a huge value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc::wire {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kFlagWantsReply = 0x01;
inline constexpr uint32_t kMaxBodySize = 16u * 1024 * 1024;  // 16 MiB
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxDescriptors = 253;  // what one SCM_RIGHTS message may carry

struct Header {
    uint32_t length = 0;
    uint8_t flags = 0;
    uint16_t descriptorCount = 0;
    uint64_t messageId = 0;
    uint64_t replyTo = 0;
};

void writeHeader(const Header &header, uint8_t *out);
// Reads and checks the first kHeaderSize bytes (the span must hold them).
std::optional<Header> readHeader(std::span<const uint8_t> bytes, Error *error = nullptr);

using Descriptors = std::vector<std::shared_ptr<FileDescriptor>>;

// Appends the encoding of value to out and the descriptors of its Fd entries,
// in order, to fds. With skipTopLevelKey, that key of a top-level dictionary
// is left out. Fails (kErrorEncoding) on nesting beyond kMaxDepth or an Fd
// value without a valid descriptor; out may then hold a partial encoding.
bool encodeValue(const Value &value, Bytes &out, Descriptors &fds, Error *error = nullptr,
                 std::string_view skipTopLevelKey = {});

// A Data value's bytes left where they lie rather than copied into out:
// they belong at offset `at` of out (before the byte there), and must stay
// valid and unchanged until the frame has been written.
struct Borrowed {
    size_t at = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};
inline constexpr size_t kMaxBorrowed = 16;  // per body; later ones are copied

// As encodeValue, but the bytes of Data values of at least borrowFrom bytes
// are borrowed (appended to borrowed, in order) instead of copied: out then
// holds everything else of the same encoding, each one's tag and length
// included.
bool encodeValueBorrowing(const Value &value, Bytes &out, Descriptors &fds, std::vector<Borrowed> &borrowed,
                          size_t borrowFrom, Error *error = nullptr, std::string_view skipTopLevelKey = {});

// Decodes one body. Fd entries share the given descriptors. The value may
// take at most budget bytes; cost, when given, receives what it takes.
std::optional<Value> decodeValue(std::span<const uint8_t> body, const Descriptors &fds,
                                 Error *error = nullptr, size_t budget = SIZE_MAX, size_t *cost = nullptr);

}  // namespace platform::ipc::wire
