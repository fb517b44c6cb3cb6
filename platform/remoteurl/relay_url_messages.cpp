/*
 * Hands messages to the relay link codec, adding only the 16 MiB (16777216 bytes) limit that
 * decoding passes along.
 */
#include "platform/remoteurl/relay_url_messages.h"

#include "platform/relay/link_codec.h"

namespace platform::remoteurl {

std::optional<Bytes> RLYRemoteURLEncodeMessage(const Value &message) { return relay::encodeLinkMessage(message); }

std::optional<Value> RLYRemoteURLDecodeMessage(const Bytes &data) {
    return relay::decodeLinkMessage(data, kRLYRemoteURLMaxMessageSize);
}

}  // namespace platform::remoteurl
