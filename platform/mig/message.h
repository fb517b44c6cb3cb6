#pragma once
// Mach-style messages, namespace platform::mig: a message is the exact
// in-line bytes a routine lays out (a 24-byte header, for requests with
// arguments an NDR record, then the arguments), the send rights its port
// descriptors carry, the out-of-line regions its memory descriptors carry,
// and, once received, the trailer the receiving side appends.
//
// Header, 32-bit words in the device's byte order:
//    0  bits (kMsghBitsComplex: descriptors follow the header)
//    4  size in bytes (set from the bytes on receipt)
//    8  remote port, 12 local port, 16 voucher port (names in the
//       receiver's space; the receiving side fills the local port)
//   20  message number
// A complex message continues at 24 with a 32-bit descriptor count and the
// descriptors: a port descriptor is 12 bytes (name, 4 padding bytes, 2
// padding bytes, disposition, type 0); a memory descriptor 16 bytes
// (address, a word whose last byte is the type 1, size).
//
// On receipt (normalizeReceived) the descriptors are made to match what
// travelled: the k-th port descriptor names the k-th send right (0 when
// none came, or what came is no port), with the disposition the receiver
// holds (kMsgTypePortSend for any send right); the k-th memory descriptor
// gets the k-th region's size and address 0 (routines read the region from
// the message, never through an address).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/codesign/audit_token.h"
#include "platform/value/value.h"

namespace platform::mig {

using PortName = uint32_t;
using KernReturn = int32_t;

// The kernel's codes.
inline constexpr KernReturn kKernSuccess = 0;
inline constexpr KernReturn kKernInvalidArgument = 4;
inline constexpr KernReturn kKernFailure = 5;
inline constexpr KernReturn kKernNoAccess = 8;
inline constexpr KernReturn kKernNotEntitled = 35;
// What a send or a receive gives the client.
inline constexpr KernReturn kMachSendInvalidDest = 0x10000003;
inline constexpr KernReturn kMachSendInvalidData = 0x10000002;
inline constexpr KernReturn kMachRcvTimedOut = 0x10004003;
inline constexpr KernReturn kMachRcvPortDied = 0x10004009;
// MIG's codes.
inline constexpr KernReturn kMigTypeError = -300;
inline constexpr KernReturn kMigReplyMismatch = -301;
inline constexpr KernReturn kMigBadId = -303;
inline constexpr KernReturn kMigBadArguments = -304;
inline constexpr KernReturn kMigTrailerError = -309;

inline constexpr uint32_t kMsghBitsComplex = 0x80000000u;
inline constexpr uint8_t kMsgTypeMoveReceive = 16;
inline constexpr uint8_t kMsgTypeMoveSend = 17;
inline constexpr uint8_t kMsgTypePortSend = 17;  // what a receiver holds
inline constexpr uint8_t kMsgTypeMoveSendOnce = 18;
inline constexpr uint8_t kMsgTypeCopySend = 19;
inline constexpr uint8_t kMsgTypeMakeSend = 20;
inline constexpr uint8_t kMsgTypeMakeSendOnce = 21;
inline constexpr uint8_t kMsgPortDescriptor = 0;
inline constexpr uint8_t kMsgOOLDescriptor = 1;

inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kNDRSize = 8;
inline constexpr size_t kPortDescriptorSize = 12;
inline constexpr size_t kOOLDescriptorSize = 16;
// A reply with nothing but its return code: header, NDR record, code.
inline constexpr size_t kErrorReplySize = 36;
// The largest in-line message this layer carries.
inline constexpr size_t kMaxInlineSize = 64 * 1024;
// The largest out-of-line region, and how many of each descriptor kind.
inline constexpr size_t kMaxOOLSize = 1024 * 1024;
inline constexpr size_t kMaxDescriptors = 8;

// The receiving side's trailer, format 0 with the audit token: type 0,
// size, sequence number, the sender's security token (user, group), the
// sender's 32-byte audit token (codesign::AuditToken::data()).
inline constexpr uint32_t kTrailerFormat0 = 0;
inline constexpr size_t kAuditTrailerSize = 52;
Bytes makeAuditTrailer(const codesign::AuditToken &token, uint32_t sequence = 0);
// The audit token of a trailer; none when it is not of format 0 or too short
// to hold one.
std::optional<codesign::AuditToken> auditTokenOfTrailer(const Bytes &trailer);

// The NDR record of this device (little-endian integers, ASCII, IEEE floats).
extern const uint8_t kNDRRecord[kNDRSize];

class SendRight;

struct Message {
    Bytes bytes;
    std::vector<std::shared_ptr<SendRight>> ports;
    std::vector<Bytes> ool;
    Bytes trailer;

    // Header fields (0 when the bytes are too short).
    uint32_t bits() const { return u32(0); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
    uint32_t id() const { return u32(20); }
    bool isComplex() const { return (bits() & kMsghBitsComplex) != 0; }

    // A 32-bit word or a byte at an offset; 0 outside the bytes.
    uint32_t u32(size_t offset) const;
    int32_t i32(size_t offset) const { return static_cast<int32_t>(u32(offset)); }
    uint8_t u8(size_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
    // Writes inside the bytes only (grown to fit).
    void setU32(size_t offset, uint32_t value);
    void setU8(size_t offset, uint8_t value);
    // A NUL-terminated copy of an in-line array whose last byte is forced to 0.
    std::string string(size_t offset, size_t arraySize) const;
    void setString(size_t offset, size_t arraySize, std::string_view text);
};

// A request of the given size and number: header, and the NDR record when
// there is room for it.
Message makeRequest(uint32_t id, size_t size, bool complex = false);
// A reply to a request, numbered as MIG numbers replies (the request's + 100),
// with the NDR record and the return code at 32.
Message makeReply(const Message &request, size_t size, KernReturn code);
// The plain reply carrying only a return code.
Message makeErrorReply(const Message &request, KernReturn code);
// The return code of a plain or simple reply (at 32), or kMigReplyMismatch
// when the reply is too short or not the request's.
KernReturn replyCode(const Message &reply, uint32_t requestId);

// A complex reply of one port descriptor (the connect answer's layout):
// header, count 1, the descriptor at 28 with the disposition given.
Message makePortReply(const Message &request, std::shared_ptr<SendRight> port, uint8_t disposition);
// A complex request of one port descriptor at 28 (count at 24).
Message makePortRequest(uint32_t id, std::shared_ptr<SendRight> port, uint8_t disposition);

// The receiving side's part: fixes the size and local port, and makes the
// descriptors match the rights and regions that travelled (see above).
// False when the bytes are not a message at all (shorter than the header,
// or longer than kMaxInlineSize): such a message is dropped unanswered.
bool normalizeReceived(Message &message, PortName localPort);

// Messages as values: {"mig": the bytes, "ports": [Fd…], "ool": [Data…]},
// how they travel on ipc connections and on ports.
Value toValue(const Message &message);
// None when the value is not such a dictionary or exceeds the limits above.
// Port descriptors become send rights; any other descriptor is closed.
std::optional<Message> fromValue(const Value &value);

}  // namespace platform::mig
