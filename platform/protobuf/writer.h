#pragma once
// Writing protocol-buffer fields, with libprotobuf's coded-stream encoders.
// Each write appends one field (tag and value) to the writer's bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/protobuf/wire.h"
#include "platform/value/value.h"

namespace platform::protobuf {

class Message;

class Writer {
  public:
    Writer() = default;

    void writeUInt32(uint32_t field, uint32_t value) { writeVarintField(field, value); }
    void writeUInt64(uint32_t field, uint64_t value) { writeVarintField(field, value); }
    // Negative values take ten bytes, as for int64.
    void writeInt32(uint32_t field, int32_t value) { writeVarintField(field, static_cast<uint64_t>(static_cast<int64_t>(value))); }
    void writeInt64(uint32_t field, int64_t value) { writeVarintField(field, static_cast<uint64_t>(value)); }
    void writeSInt32(uint32_t field, int32_t value);
    void writeSInt64(uint32_t field, int64_t value);
    void writeBool(uint32_t field, bool value) { writeVarintField(field, value ? 1 : 0); }
    void writeFixed32(uint32_t field, uint32_t value);
    void writeFixed64(uint32_t field, uint64_t value);
    void writeSFixed32(uint32_t field, int32_t value) { writeFixed32(field, static_cast<uint32_t>(value)); }
    void writeSFixed64(uint32_t field, int64_t value) { writeFixed64(field, static_cast<uint64_t>(value)); }
    void writeFloat(uint32_t field, float value);
    void writeDouble(uint32_t field, double value);
    void writeString(uint32_t field, std::string_view value);
    void writeData(uint32_t field, std::span<const uint8_t> value);
    // An embedded message, length-delimited.
    void writeMessage(uint32_t field, const Message &message);

    // Raw pieces, for packed fields and anything else the helpers above do not cover.
    void writeTag(uint32_t field, WireType type);
    void writeRawVarint(uint64_t value);
    void writeRawBytes(std::span<const uint8_t> bytes);

    const Bytes &data() const { return bytes_; }
    Bytes takeData() { return std::move(bytes_); }

  private:
    void writeVarintField(uint32_t field, uint64_t value);

    Bytes bytes_;
};

}  // namespace platform::protobuf
