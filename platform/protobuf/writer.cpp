#include "platform/protobuf/writer.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>

#include "platform/protobuf/message.h"

namespace platform::protobuf {

using google::protobuf::io::CodedOutputStream;

namespace {
constexpr size_t kMaxVarintBytes = 10;
}

void Writer::writeRawVarint(uint64_t value) {
    const size_t at = bytes_.size();
    bytes_.resize(at + kMaxVarintBytes);
    uint8_t *end = CodedOutputStream::WriteVarint64ToArray(value, bytes_.data() + at);
    bytes_.resize(static_cast<size_t>(end - bytes_.data()));
}

void Writer::writeTag(uint32_t field, WireType type) { writeRawVarint(makeTag(field, type)); }

void Writer::writeRawBytes(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void Writer::writeVarintField(uint32_t field, uint64_t value) {
    writeTag(field, WireType::Varint);
    writeRawVarint(value);
}

void Writer::writeSInt32(uint32_t field, int32_t value) {
    writeVarintField(field, (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31));
}

void Writer::writeSInt64(uint32_t field, int64_t value) {
    writeVarintField(field, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}

void Writer::writeFixed32(uint32_t field, uint32_t value) {
    writeTag(field, WireType::Fixed32);
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    CodedOutputStream::WriteLittleEndian32ToArray(value, bytes_.data() + at);
}

void Writer::writeFixed64(uint32_t field, uint64_t value) {
    writeTag(field, WireType::Fixed64);
    const size_t at = bytes_.size();
    bytes_.resize(at + 8);
    CodedOutputStream::WriteLittleEndian64ToArray(value, bytes_.data() + at);
}

void Writer::writeFloat(uint32_t field, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeFixed32(field, bits);
}

void Writer::writeDouble(uint32_t field, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeFixed64(field, bits);
}

void Writer::writeString(uint32_t field, std::string_view value) {
    writeData(field, std::span(reinterpret_cast<const uint8_t *>(value.data()), value.size()));
}

void Writer::writeData(uint32_t field, std::span<const uint8_t> value) {
    writeTag(field, WireType::LengthDelimited);
    writeRawVarint(value.size());
    writeRawBytes(value);
}

void Writer::writeMessage(uint32_t field, const Message &message) {
    Writer inner;
    message.writeTo(inner);
    writeData(field, inner.data());
}

}  // namespace platform::protobuf
