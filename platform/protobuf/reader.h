#pragma once
// Reading protocol-buffer bytes field by field, on libprotobuf's coded input
// stream. The bytes are outside input: every length is checked against what
// is left before anything is allocated, embedded messages and groups nest at
// most kMaxDepth deep, and a varint or length that runs past the end sets
// the reader's error instead of reading further. Once the error is set every
// read returns zero or empty, so a message's read loop simply ends.
//
// A message class reads itself with readFields():
//
//     bool FooReadFrom(Foo &m, Reader &r) {
//         return readFields(r, [&](uint32_t field, WireType) {
//             switch (field) {
//                 case 1: m.setVersion(r.readUInt32()); return true;
//                 case 2: m.setName(r.readString()); return true;
//                 default: return false;   // skipped by its wire type
//             }
//         });
//     }
//
// A known field is read as its declared type whatever its tag's wire type
// says, as the senders of these messages expect.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/protobuf/wire.h"
#include "platform/value/value.h"

namespace google::protobuf::io {
class CodedInputStream;
}

namespace platform::protobuf {

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> data);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Bytes are left (inside the current embedded message) and no error was seen.
    bool hasMoreData() const;
    bool hasError() const { return error_; }
    void setError() { error_ = true; }
    // Bytes read so far.
    size_t position() const;

    // The next tag. False at the end of the data (no error), or with the
    // error set for a malformed tag (field 0, a field number out of range,
    // wire type 6 or 7, a broken varint).
    bool readTag(uint32_t *field, WireType *type);

    uint64_t readVarint();
    uint32_t readUInt32() { return static_cast<uint32_t>(readVarint()); }  // the low 32 bits
    uint64_t readUInt64() { return readVarint(); }
    int32_t readInt32() { return static_cast<int32_t>(readVarint()); }
    int64_t readInt64() { return static_cast<int64_t>(readVarint()); }
    int32_t readSInt32();
    int64_t readSInt64();
    bool readBool() { return readVarint() != 0; }
    uint32_t readFixed32();
    uint64_t readFixed64();
    int32_t readSFixed32() { return static_cast<int32_t>(readFixed32()); }
    int64_t readSFixed64() { return static_cast<int64_t>(readFixed64()); }
    float readFloat();
    double readDouble();
    std::string readString();
    Bytes readData();

    // A length-delimited value read by body with the reader confined to it.
    // False (error set) when the length runs past the end, the nesting is too
    // deep, the body fails, or the body leaves bytes of it unread.
    bool readEmbedded(const std::function<bool(Reader &)> &body);

    // Skips one value of the wire type; a group is skipped up to its
    // matching end tag. False (error set) when that fails.
    bool skipField(uint32_t field, WireType type);

  private:
    bool takeLength(uint64_t *length);

    std::unique_ptr<google::protobuf::io::CodedInputStream> in_;
    int topLimit_ = 0;
    int depth_ = 0;
    bool error_ = false;
};

// The standard read loop: for every field, handle(field, wireType) reads it
// and returns true, or returns false to have it skipped. An end-group tag
// ends the loop. True when the data ended without a reader error.
bool readFields(Reader &reader, const std::function<bool(uint32_t field, WireType type)> &handle);

}  // namespace platform::protobuf
