#pragma once
// The base classes of protocol-buffer message classes. Each message class is
// written by hand on Reader and Writer: it keeps its fields with has-flags,
// reads itself in readFrom() and writes its present fields in writeTo().
// RequestMessage marks the messages a peer answers; it behaves like Message.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/protobuf/reader.h"
#include "platform/protobuf/writer.h"
#include "platform/value/value.h"

namespace platform::protobuf {

class Message {
  public:
    virtual ~Message() = default;

    // True when the bytes decoded without a reader error.
    virtual bool readFrom(Reader &reader) = 0;
    virtual void writeTo(Writer &writer) const = 0;

    // One entry per present field, for logs.
    virtual Value dictionaryRepresentation() const { return Value::dictionary(); }
    virtual std::string className() const { return "Message"; }
    // The class name and the dictionary.
    std::string description() const;

    // Reads the bytes into this message; false when they fail to decode
    // (the fields read before the failure stay set).
    bool readFromData(std::span<const uint8_t> data);
    // The encoded message.
    Bytes data() const;

    // A new message of class T read from the bytes, or null when they fail
    // to decode.
    template <class T>
    static std::shared_ptr<T> createWithData(std::span<const uint8_t> data) {
        auto m = std::make_shared<T>();
        if (!m->readFromData(data)) return nullptr;
        return m;
    }
};

class RequestMessage : public Message {};

// A scalar field's share of a message hash: the value times 2654435761,
// wrapping; callers keep the bits their hash is wide.
constexpr uint64_t hashScalar(uint64_t value) { return value * 2654435761u; }

}  // namespace platform::protobuf
