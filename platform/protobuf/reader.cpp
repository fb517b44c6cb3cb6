/*
 * Decodes protocol-buffer bytes from a CodedInputStream, with error_ as the sticky state that the
 * reads check and set. A limit on the stream marks the end of the data or of the current embedded
 * value, and lengths are measured against it. readFields() drives the loop: readTag() yields a
 * tag, then the handler or skipField() consumes the value, until the limit, an end-group tag or an
 * error. depth_ counts embedded messages and skipped groups together.
 */
#include "platform/protobuf/reader.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <cstring>

namespace platform::protobuf {

using google::protobuf::io::CodedInputStream;

Reader::Reader(std::span<const uint8_t> data) {
    // The size is checked before it is narrowed to int. Oversized data still gets a stream, over
    // no bytes, so in_ is never null.
    if (data.size() > kMaxMessageSize) {
        error_ = true;
        data = {};
    }
    in_ = std::make_unique<CodedInputStream>(data.data(), static_cast<int>(data.size()));
    // Without a limit BytesUntilLimit() returns -1, and hasMoreData() would be false from the
    // start.
    topLimit_ = in_->PushLimit(static_cast<int>(data.size()));
}

Reader::~Reader() = default;

bool Reader::hasMoreData() const { return !error_ && in_->BytesUntilLimit() > 0; }

size_t Reader::position() const { return static_cast<size_t>(in_->CurrentPosition()); }

bool Reader::readTag(uint32_t *field, WireType *type) {
    if (!hasMoreData()) return false;
    uint64_t tag = 0;
    // Read as 64 bits so that too large a field number is refused, not cut down to a valid one.
    if (!in_->ReadVarint64(&tag)) {
        error_ = true;
        return false;
    }
    // The low three bits are the wire type: 0x32 is 50, which gives field 6 and wire type 2.
    const uint64_t number = tag >> 3;
    const uint32_t wire = static_cast<uint32_t>(tag & 7);
    if (number == 0 || number > kMaxFieldNumber || wire > 5) {
        error_ = true;
        return false;
    }
    *field = static_cast<uint32_t>(number);
    *type = static_cast<WireType>(wire);
    return true;
}

uint64_t Reader::readVarint() {
    if (error_) return 0;
    uint64_t v = 0;
    if (!in_->ReadVarint64(&v)) {
        error_ = true;
        return 0;
    }
    return v;
}

int32_t Reader::readSInt32() {
    const uint32_t n = readUInt32();
    // Undoes zigzag: an odd n flips all bits of n >> 1. For n = 3 that is 1 ^ 0xffffffff, or -2;
    // for n = 4 it is 2 ^ 0, or 2.
    return static_cast<int32_t>((n >> 1) ^ (~(n & 1) + 1));
}

int64_t Reader::readSInt64() {
    const uint64_t n = readVarint();
    return static_cast<int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

uint32_t Reader::readFixed32() {
    if (error_) return 0;
    uint32_t v = 0;
    if (!in_->ReadLittleEndian32(&v)) {
        error_ = true;
        return 0;
    }
    return v;
}

uint64_t Reader::readFixed64() {
    if (error_) return 0;
    uint64_t v = 0;
    if (!in_->ReadLittleEndian64(&v)) {
        error_ = true;
        return 0;
    }
    return v;
}

float Reader::readFloat() {
    const uint32_t bits = readFixed32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double Reader::readDouble() {
    const uint64_t bits = readFixed64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool Reader::takeLength(uint64_t *length) {
    if (error_) return false;
    uint64_t n = 0;
    // Since the length cannot exceed the bytes left, which are an int, the callers' casts to int
    // cannot overflow.
    if (!in_->ReadVarint64(&n) || n > static_cast<uint64_t>(std::max(in_->BytesUntilLimit(), 0))) {
        error_ = true;
        return false;
    }
    *length = n;
    return true;
}

std::string Reader::readString() {
    uint64_t n = 0;
    if (!takeLength(&n)) return {};
    std::string s;
    if (!in_->ReadString(&s, static_cast<int>(n))) {
        error_ = true;
        return {};
    }
    return s;
}

Bytes Reader::readData() {
    uint64_t n = 0;
    if (!takeLength(&n)) return {};
    Bytes b(static_cast<size_t>(n));
    if (n > 0 && !in_->ReadRaw(b.data(), static_cast<int>(n))) {
        error_ = true;
        return {};
    }
    return b;
}

bool Reader::readEmbedded(const std::function<bool(Reader &)> &body) {
    uint64_t n = 0;
    if (!takeLength(&n)) return false;
    if (depth_ >= kMaxDepth) {
        error_ = true;
        return false;
    }
    const auto limit = in_->PushLimit(static_cast<int>(n));
    ++depth_;
    // The body must use up its bytes exactly. The limit stops it from reading beyond them, and a
    // loop ended early by an end-group tag with bytes left fails here.
    const bool ok = body(*this) && !error_ && in_->BytesUntilLimit() == 0;
    --depth_;
    // The outer limit and depth are restored on failure too.
    in_->PopLimit(limit);
    if (!ok) error_ = true;
    return ok;
}

bool Reader::skipField(uint32_t field, WireType type) {
    if (error_) return false;
    switch (type) {
        case WireType::Varint:
            readVarint();
            break;
        case WireType::Fixed64:
            readFixed64();
            break;
        case WireType::Fixed32:
            readFixed32();
            break;
        case WireType::LengthDelimited: {
            uint64_t n = 0;
            if (takeLength(&n) && !in_->Skip(static_cast<int>(n))) error_ = true;
            break;
        }
        case WireType::StartGroup: {
            if (depth_ >= kMaxDepth) {
                error_ = true;
                break;
            }
            ++depth_;
            bool ended = false;
            uint32_t f = 0;
            WireType t{};
            while (readTag(&f, &t)) {
                if (t == WireType::EndGroup) {
                    // The end must carry the number of the group it closes: 0x6b opens group 13
                    // and 0x6c closes it, while 0x74 belongs to 14. If the data runs out first,
                    // ended stays false.
                    ended = f == field;
                    break;
                }
                if (!skipField(f, t)) break;
            }
            --depth_;
            if (!ended) error_ = true;
            break;
        }
        case WireType::EndGroup:
            error_ = true;  // an end without its start
            break;
    }
    return !error_;
}

bool readFields(Reader &reader, const std::function<bool(uint32_t field, WireType type)> &handle) {
    uint32_t field = 0;
    WireType type{};
    while (reader.readTag(&field, &type)) {
        // Ends the loop without an error, unlike an end-group tag passed to skipField().
        if (type == WireType::EndGroup) break;
        if (!handle(field, type) && !reader.skipField(field, type)) break;
    }
    return !reader.hasError();
}

}  // namespace platform::protobuf
