/*
 * Builds, reads and converts MIG messages held as flat bytes, with send rights and out-of-line
 * regions kept beside them. The make functions lay out a header and then either an NDR record or
 * port descriptors; toValue and fromValue move a message in and out of the value that IPC carries.
 * A received message goes through fromValue, which applies the size limits, and then
 * normalizeReceived, which replaces the sender's header and descriptor fields with what really
 * arrived. Offsets count from the start of the header, and integers are in host byte order.
 */
#include "platform/mig/message.h"

#include <cstring>

#include "platform/mig/port.h"

namespace platform::mig {

const uint8_t kNDRRecord[kNDRSize] = {0, 0, 0, 0, 1, 0, 0, 0};

namespace {

constexpr uint32_t kRequestBits = 0x1513;  // copy-send remote, make-send-once local
constexpr uint32_t kReplyBits = 0x12;      // move-send-once remote

void put32(Bytes &bytes, size_t offset, uint32_t value) {
    // Grows the buffer when needed, so writers may set fields past the current end; the copy also
    // allows unaligned offsets.
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}

Message withHeader(uint32_t bits, uint32_t id, size_t size) {
    Message m;
    // A size below the header's is raised to it, and the size field written below records the real
    // length. Fields that are not set stay zero.
    m.bytes.assign(size < kHeaderSize ? kHeaderSize : size, 0);
    put32(m.bytes, 0, bits);
    put32(m.bytes, 4, static_cast<uint32_t>(m.bytes.size()));
    put32(m.bytes, 20, id);
    return m;
}

}  // namespace

Bytes makeAuditTrailer(const codesign::AuditToken &token, uint32_t sequence) {
    Bytes t(kAuditTrailerSize, 0);
    put32(t, 0, kTrailerFormat0);
    put32(t, 4, static_cast<uint32_t>(kAuditTrailerSize));
    put32(t, 8, sequence);
    put32(t, 12, static_cast<uint32_t>(token.uid));
    put32(t, 16, static_cast<uint32_t>(token.gid));
    Bytes data = token.data();
    // The token occupies bytes 20 to 51. If its data has another length, that part stays zero.
    if (data.size() == 32) std::memcpy(t.data() + 20, data.data(), 32);
    return t;
}

std::optional<codesign::AuditToken> auditTokenOfTrailer(const Bytes &trailer) {
    if (trailer.size() < kAuditTrailerSize) return std::nullopt;
    uint32_t type, size;
    std::memcpy(&type, trailer.data(), 4);
    std::memcpy(&size, trailer.data() + 4, 4);
    // The size the trailer states about itself must be large enough too, not just the buffer.
    if (type != kTrailerFormat0 || size < kAuditTrailerSize) return std::nullopt;
    return codesign::AuditToken::fromData(crypto::ByteView(trailer.data() + 20, 32));
}

uint32_t Message::u32(size_t offset) const {
    // Compared by subtraction so that a huge offset cannot wrap around. With 30 bytes and offset
    // 28 just 2 are left, fewer than 4, and the result is 0; a caller cannot tell that from a
    // stored zero.
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

void Message::setU32(size_t offset, uint32_t value) { put32(bytes, offset, value); }

void Message::setU8(size_t offset, uint8_t value) {
    if (bytes.size() <= offset) bytes.resize(offset + 1);
    bytes[offset] = value;
}

std::string Message::string(size_t offset, size_t arraySize) const {
    if (arraySize == 0 || offset > bytes.size() || bytes.size() - offset < arraySize) return {};
    const char *start = reinterpret_cast<const char *>(bytes.data() + offset);
    // The last byte of the array is never taken as text: an array of 8 yields at most 7
    // characters, even when the sender left out the terminator.
    return std::string(start, ::strnlen(start, arraySize - 1));
}

void Message::setString(size_t offset, size_t arraySize, std::string_view text) {
    if (bytes.size() < offset + arraySize) bytes.resize(offset + arraySize);
    // Clearing first removes what an earlier, longer text left behind and supplies the terminator.
    // Ten characters put into an array of 8 are cut to 7 and a zero.
    std::memset(bytes.data() + offset, 0, arraySize);
    std::memcpy(bytes.data() + offset, text.data(), std::min(text.size(), arraySize - 1));
}

Message makeRequest(uint32_t id, size_t size, bool complex) {
    Message m = withHeader(kRequestBits | (complex ? kMsghBitsComplex : 0), id, size);
    // A complex message has its descriptor count at this offset, so the record goes into simple
    // requests alone.
    if (!complex && m.bytes.size() >= kHeaderSize + kNDRSize)
        std::memcpy(m.bytes.data() + kHeaderSize, kNDRRecord, kNDRSize);
    return m;
}

Message makeReply(const Message &request, size_t size, KernReturn code) {
    // Raised to the error reply's size so that the record and the return code at offset 32 fit.
    if (size < kErrorReplySize) size = kErrorReplySize;
    // A reply's id is the request's plus 100, so request 500 is answered by 600; replyCode checks
    // for the same distance.
    Message m = withHeader(kReplyBits, request.id() + 100, size);
    std::memcpy(m.bytes.data() + kHeaderSize, kNDRRecord, kNDRSize);
    put32(m.bytes, 32, static_cast<uint32_t>(code));
    return m;
}

Message makeErrorReply(const Message &request, KernReturn code) { return makeReply(request, kErrorReplySize, code); }

KernReturn replyCode(const Message &reply, uint32_t requestId) {
    if (reply.id() != requestId + 100 || reply.bytes.size() < kErrorReplySize) return kMigReplyMismatch;
    return reply.i32(32);
}

namespace {

Message portMessage(uint32_t bits, uint32_t id, std::shared_ptr<SendRight> port, uint8_t disposition) {
    Message m = withHeader(bits | kMsghBitsComplex, id, kHeaderSize + 4 + kPortDescriptorSize);
    // The descriptor count is at 24 and the one descriptor starts at 28, which puts its
    // disposition at byte 38 and its type at byte 39.
    put32(m.bytes, 24, 1);
    // A null port is still sent as a descriptor, with name 0 and no entry in ports.
    put32(m.bytes, 28, port ? port->name() : 0);
    m.bytes[28 + 10] = disposition;
    m.bytes[28 + 11] = kMsgPortDescriptor;
    if (port) m.ports.push_back(std::move(port));
    return m;
}

}  // namespace

Message makePortReply(const Message &request, std::shared_ptr<SendRight> port, uint8_t disposition) {
    return portMessage(kReplyBits, request.id() + 100, std::move(port), disposition);
}

Message makePortRequest(uint32_t id, std::shared_ptr<SendRight> port, uint8_t disposition) {
    return portMessage(kRequestBits, id, std::move(port), disposition);
}

bool normalizeReceived(Message &m, PortName localPort) {
    if (m.bytes.size() < kHeaderSize || m.bytes.size() > kMaxInlineSize) return false;
    // The length and port names in the header are the sender's claims, so they are overwritten
    // with the real length, no remote port and the receiver's own name.
    put32(m.bytes, 4, static_cast<uint32_t>(m.bytes.size()));
    put32(m.bytes, 8, 0);
    put32(m.bytes, 12, localPort);
    std::vector<std::shared_ptr<SendRight>> ports;
    std::vector<Bytes> ool;
    if (m.isComplex() && m.bytes.size() >= kHeaderSize + 4) {
        uint32_t count = m.u32(kHeaderSize);
        size_t offset = kHeaderSize + 4;
        size_t nextPort = 0, nextOOL = 0;
        // The count comes from the sender, so it is capped. A truncated or unknown descriptor ends
        // the walk, and those before it are kept.
        for (uint32_t i = 0; i < count && i < kMaxDescriptors; ++i) {
            if (m.bytes.size() - offset < kPortDescriptorSize) break;
            uint8_t type = m.bytes[offset + 11];
            if (type == kMsgPortDescriptor) {
                std::shared_ptr<SendRight> right = nextPort < m.ports.size() ? m.ports[nextPort] : nullptr;
                // Counted even when the right is null, so that later descriptors still pair with
                // their own entries: the third port descriptor takes the third port.
                ++nextPort;
                uint8_t &disposition = m.bytes[offset + 10];
                if (!right) {
                    put32(m.bytes, offset, 0);
                } else {
                    put32(m.bytes, offset, right->name());
                    // However the sender gave the right, by moving, copying or making it, the
                    // receiver now holds a plain send right.
                    if (disposition == kMsgTypeMoveSend || disposition == kMsgTypeCopySend ||
                        disposition == kMsgTypeMakeSend)
                        disposition = kMsgTypePortSend;
                    ports.push_back(right);
                }
                offset += kPortDescriptorSize;
            } else if (type == kMsgOOLDescriptor) {
                // The check at the top of the loop covered no more than a port descriptor's size.
                if (m.bytes.size() - offset < kOOLDescriptorSize) break;
                Bytes region = nextOOL < m.ool.size() ? std::move(m.ool[nextOOL]) : Bytes{};
                ++nextOOL;
                // An address from the sender means nothing in this process, so it is cleared, and
                // the stated size gives way to the length of the region that arrived.
                std::memset(m.bytes.data() + offset, 0, 8);
                put32(m.bytes, offset + 12, static_cast<uint32_t>(region.size()));
                ool.push_back(std::move(region));
                offset += kOOLDescriptorSize;
            } else {
                break;
            }
        }
    }
    // Ports and regions that no descriptor refers to are dropped here; a message that is not
    // complex ends up with none.
    m.ports = std::move(ports);
    m.ool = std::move(ool);
    return true;
}

Value toValue(const Message &m) {
    Value v = Value::dictionary();
    v.set("mig", Value(m.bytes));
    // Ports and regions are left out when empty, and the trailer is not carried at all.
    if (!m.ports.empty()) {
        Value::Array ports;
        for (const auto &p : m.ports)
            if (auto fd = p ? p->duplicateDescriptor() : nullptr) ports.emplace_back(std::move(fd));
        v.set("ports", Value(std::move(ports)));
    }
    if (!m.ool.empty()) {
        Value::Array ool;
        for (const Bytes &b : m.ool) ool.emplace_back(b);
        v.set("ool", Value(std::move(ool)));
    }
    return v;
}

std::optional<Message> fromValue(const Value &v) {
    const Value *bytes = v.get("mig");
    // The size is checked before the bytes are copied.
    if (!bytes || !bytes->isData() || bytes->asData()->size() > kMaxInlineSize) return std::nullopt;
    Message m;
    m.bytes = *bytes->asData();
    if (const Value *ports = v.get("ports")) {
        if (!ports->isArray() || ports->asArray()->size() > kMaxDescriptors) return std::nullopt;
        for (const Value &p : *ports->asArray()) {
            // An entry without a valid descriptor becomes null but keeps its place, because
            // normalizeReceived pairs ports with descriptors by position.
            auto fd = p.asFd();
            // Only a Unix socket is a send right; anything else is closed here.
            m.ports.push_back(fd && fd->valid() ? SendRight::adopt(fd->duplicate()) : nullptr);
        }
    }
    if (const Value *ool = v.get("ool")) {
        if (!ool->isArray() || ool->asArray()->size() > kMaxDescriptors) return std::nullopt;
        for (const Value &o : *ool->asArray()) {
            // One wrong or oversized region refuses the whole message, where an invalid port above
            // just turns into null.
            if (!o.isData() || o.asData()->size() > kMaxOOLSize) return std::nullopt;
            m.ool.push_back(*o.asData());
        }
    }
    return m;
}

}  // namespace platform::mig
