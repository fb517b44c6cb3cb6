// The phone's messages app's five messages, read from any bytes, written
// again and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "messaging/mirror/tiko_messages_proto.h"

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> data) {
    T message;
    if (!message.readFromData(data)) return;
    (void)message.dictionaryRepresentation();
    (void)message.hash();
    T again;
    if (!again.readFromData(message.data()) || !again.isEqual(message)) {
        // NaN payloads compare unequal by value; anything else must survive.
        if (message.description() == again.description()) return;
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    roundTrip<messaging::TikoMessagesProtoSyncDeviceSalt>(bytes);
    roundTrip<messaging::TikoMessagesProtoChatMuteDidChange>(bytes);
    roundTrip<messaging::TikoMessagesProtoFetchCurrentLocation>(bytes);
    roundTrip<messaging::TikoMessagesProtoDidFetchCurrentLocation>(bytes);
    roundTrip<messaging::TikoMessagesProtoRemoveDynamicDictionaries>(bytes);
    return 0;
}
