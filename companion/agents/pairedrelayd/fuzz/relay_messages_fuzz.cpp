// A relay message from the phone, any bytes, through pairedrelayd's reader:
// a connect request it takes always names a port from 1 to 65535 and a
// stream name the relay accepts.

#include <cstdint>
#include <cstdlib>

#include "companion/agents/pairedrelayd/cpx_relay_messages.h"
#include "platform/relay/link/link_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const platform::Bytes bytes(data, data + size);
    auto message = companion::CPXParseRelayMessage(bytes);
    if (message.kind != companion::CPXRelayMessage::Kind::ConnectRequest) return 0;
    if (message.request.port == 0) std::abort();
    if (!platform::relay::link::isValidIdentifier(message.request.uuid)) std::abort();
    (void)companion::CPXConnectResponseDictionary(message.request.uuid);
    return 0;
}
