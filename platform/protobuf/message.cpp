/*
 * Runs a message class's own readFrom() and writeTo() over plain bytes, through a Reader or Writer
 * made for that one call.
 */
#include "platform/protobuf/message.h"

namespace platform::protobuf {

std::string Message::description() const { return className() + " " + dictionaryRepresentation().description(); }

bool Message::readFromData(std::span<const uint8_t> data) {
    Reader reader(data);
    // The reader is asked as well, since a readFrom() can return true after a failed read.
    return readFrom(reader) && !reader.hasError();
}

Bytes Message::data() const {
    Writer writer;
    writeTo(writer);
    return writer.takeData();
}

}  // namespace platform::protobuf
