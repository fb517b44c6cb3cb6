#pragma once
// The paired device link's message bodies: a dictionary as a binary property
// list, gzip-compressed. The credentials and URL agents speak it alike.

#include <cstddef>
#include <optional>

#include "platform/value/value.h"

namespace platform::relay {

// Empty when the message cannot be encoded or compressed.
std::optional<Bytes> encodeLinkMessage(const Value &message);
// Gunzips when compressed, stopping past `limit` bytes, then decodes; empty
// for anything longer than `limit` or not a dictionary.
std::optional<Value> decodeLinkMessage(const Bytes &data, size_t limit);

}  // namespace platform::relay
